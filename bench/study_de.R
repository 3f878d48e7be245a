# Differential expression of one tool's quantifications of a simulated study
# (bench/simulate_study.py), by DESeq2 on the counts through tximport and by fishpond's swish on
# the inferential replicates, scored against the study's changed transcripts.
#
#   Rscript bench/study_de.R TOOL SAMPLE_SHEET QUANT_FOLDER CHANGED_TSV GENES_TSV
#
# TOOL and where its files are, per sample NAME of the sheet:
#   talvo     QUANT_FOLDER/NAME.salmon/quant.sf (talvo-export's folder, with replicates)
#   salmon    QUANT_FOLDER/NAME/quant.sf (salmon quant --numGibbsSamples)
#   kallisto  QUANT_FOLDER/NAME/abundance.tsv and bs_abundance_*.tsv (kallisto quant -b
#             --plaintext; tximport reads kallisto's replicates from HDF5 only, so they are read
#             here from the plain tables)
# Prints one tab-separated line per method: tool, method, changed transcripts called at FDR
# 0.05, false positives, observed FDR (false over all calls), changed transcripts in all, and
# the method's elapsed and CPU seconds in R, and the false positives in a gene of a changed
# transcript (GENES_TSV: transcript and gene, bench/simulate_reads.py's genes.tsv). Each
# method's calls also go to QUANT_FOLDER/../TOOL.METHOD.calls.tsv.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 5) {
  stop("usage: Rscript study_de.R TOOL SAMPLE_SHEET QUANT_FOLDER CHANGED_TSV GENES_TSV")
}
tool <- args[1]
sheet_path <- args[2]
quant_folder <- args[3]
changed_path <- args[4]
gene_of <- read.delim(args[5], header = FALSE, colClasses = "character")
gene_of <- setNames(gene_of[[2]], gene_of[[1]])
fdr <- 0.05

suppressPackageStartupMessages({
  library(tximport)
  library(SummarizedExperiment)
  library(DESeq2)
  library(fishpond)
})

samples <- read.delim(sheet_path, comment.char = "#", colClasses = "character")
changed <- read.delim(changed_path, colClasses = c("character", "numeric", "numeric"))$transcript_id
condition <- factor(samples$condition, levels = unique(samples$condition))

# Kallisto's bootstraps as tximport keeps replicates: per sample, transcripts x replicates.
kallisto_replicates <- function(folder, names) {
  files <- list.files(folder, pattern = "^bs_abundance_[0-9]+[.]tsv$", full.names = TRUE)
  if (length(files) == 0) stop("no bootstraps in ", folder, " (kallisto quant -b N --plaintext)")
  files <- files[order(as.integer(gsub("\\D", "", basename(files))))]
  reps <- vapply(files, function(f) {
    table <- read.delim(f, colClasses = c("character", "numeric", "numeric", "numeric", "numeric"))
    table$est_counts[match(names, table$target_id)]
  }, numeric(length(names)))
  dimnames(reps) <- list(names, NULL)
  reps
}

quantifications <- function() {
  if (tool == "talvo") {
    files <- file.path(quant_folder, paste0(samples$sample, ".salmon"), "quant.sf")
  } else if (tool == "salmon") {
    files <- file.path(quant_folder, samples$sample, "quant.sf")
  } else if (tool == "kallisto") {
    files <- file.path(quant_folder, samples$sample, "abundance.tsv")
  } else {
    stop("unknown tool ", tool)
  }
  names(files) <- samples$sample
  type <- if (tool == "kallisto") "kallisto" else "salmon"
  txi <- tximport(files, type = type, txOut = TRUE, dropInfReps = tool == "kallisto")
  if (tool == "kallisto") {
    txi$infReps <- lapply(setNames(dirname(files), samples$sample), kallisto_replicates,
                          names = rownames(txi$counts))
  }
  txi
}

score <- function(method, called, timing) {
  found <- sum(called %in% changed)
  false_calls <- setdiff(called, changed)
  observed <- if (length(called) > 0) length(false_calls) / length(called) else 0
  near <- sum(gene_of[false_calls] %in% gene_of[changed])
  writeLines(called, file.path(dirname(quant_folder), paste0(tool, ".", method, ".calls.tsv")))
  cat(sprintf("%s\t%s\t%d\t%d\t%.3f\t%d\t%.1f\t%.1f\t%d\n", tool, method, found,
              length(false_calls), observed, length(changed), timing[["elapsed"]],
              timing[["user.self"]] + timing[["sys.self"]], near))
}

txi <- quantifications()
col_data <- data.frame(condition = condition, row.names = samples$sample)

start <- proc.time()
dds <- suppressMessages(DESeqDataSetFromTximport(txi, col_data, ~ condition))
dds <- suppressMessages(DESeq(dds, quiet = TRUE))
res <- results(dds, alpha = fdr)
score("DESeq2", rownames(res)[!is.na(res$padj) & res$padj < fdr], proc.time() - start)

start <- proc.time()
replicates <- seq_len(ncol(txi$infReps[[1]]))
inf_reps <- lapply(replicates, function(r) {
  m <- vapply(txi$infReps, function(reps) reps[, r], numeric(nrow(txi$counts)))
  dimnames(m) <- dimnames(txi$counts)
  m
})
names(inf_reps) <- paste0("infRep", replicates)
y <- SummarizedExperiment(assays = c(list(counts = txi$counts, length = txi$length), inf_reps),
                          colData = col_data)
y <- scaleInfReps(y, quiet = TRUE)
y <- labelKeep(y)
y <- y[mcols(y)$keep, ]
set.seed(1)
y <- swish(y, x = "condition", quiet = TRUE)
score("swish", rownames(y)[mcols(y)$qvalue < fdr], proc.time() - start)
