# Differential expression of transcripts with fishpond's swish, from the salmon layouts that
# `talvo-export --samples` writes (OUTPUT_BASE.salmon/ per sample).
#
#   Rscript swish.R SAMPLE_SHEET SAMPLES_FOLDER OUTPUT_TSV
#
# SAMPLE_SHEET is tab-separated with the columns `sample` and `condition` (others are ignored);
# the first condition in sheet order is the reference, so log2FC is the other against it.
# SAMPLES_FOLDER holds SAMPLE.salmon/ of every sample. OUTPUT_TSV gets one row per transcript
# that labelKeep keeps, with swish's statistics and q-values.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3) stop("usage: Rscript swish.R SAMPLE_SHEET SAMPLES_FOLDER OUTPUT_TSV")
sheet_path <- args[1]
samples_folder <- args[2]
output_path <- args[3]

suppressPackageStartupMessages({
  library(tximport)
  library(SummarizedExperiment)
  library(fishpond)
})

samples <- read.delim(sheet_path, comment.char = "#", colClasses = "character")
files <- setNames(file.path(samples_folder, paste0(samples$sample, ".salmon"), "quant.sf"),
                  samples$sample)
txi <- tximport(files, type = "salmon", txOut = TRUE)

# One assay per replicate: transcripts x samples.
replicates <- seq_len(ncol(txi$infReps[[1]]))
infReps <- lapply(replicates, function(r) {
  m <- vapply(txi$infReps, function(reps) reps[, r], numeric(nrow(txi$counts)))
  dimnames(m) <- dimnames(txi$counts)
  m
})
names(infReps) <- paste0("infRep", replicates)

condition <- factor(samples$condition, levels = unique(samples$condition))
y <- SummarizedExperiment(
  assays = c(list(counts = txi$counts, length = txi$length), infReps),
  colData = data.frame(condition = condition, row.names = samples$sample))
y <- scaleInfReps(y, quiet = TRUE)
y <- labelKeep(y)
y <- y[mcols(y)$keep, ]
set.seed(1)
y <- swish(y, x = "condition", quiet = TRUE)

result <- data.frame(transcript_id = rownames(y),
                     as.data.frame(mcols(y))[, c("log10mean", "stat", "log2FC", "pvalue",
                                                 "locfdr", "qvalue")])
write.table(result, output_path, sep = "\t", quote = FALSE, row.names = FALSE)
