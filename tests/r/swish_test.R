# fishpond's swish on a simulated experiment, through the workflow and its R script: three control and
# three treated samples of 60 transcripts (30 genes of two isoforms, a third of each isoform's
# reads shared with its sibling), of which six change by a known factor. The workflow, with
# replicates and its swish rule on, runs talvo and talvo-export on every sample and then
# scripts/swish.R; swish must call the six at q < 0.1, in the right direction, and few others.
# docs/replicates.md shows the script's code; the test checks that it is the same.
# Arguments: talvo, talvo-export, workflow/Snakefile, docs/replicates.md.
args <- commandArgs(trailingOnly = TRUE)
talvo <- args[1]
talvo_export <- args[2]
snakefile <- args[3]
readme <- args[4]
swish_script <- file.path(dirname(snakefile), "scripts", "swish.R")

# Inside the session's temporary folder, which R removes when it ends.
work <- tempfile("talvo-swish-")
dir.create(work)

set.seed(16)
n_genes <- 30
ids <- sprintf("T%02d", seq_len(2 * n_genes))
sibling <- ids[c(rbind(seq(2, 2 * n_genes, 2), seq(1, 2 * n_genes, 2)))]
lengths <- sample(800:3000, length(ids), replace = TRUE)
base_mean <- exp(runif(length(ids), log(300), log(3000)))
fold <- setNames(rep(1, length(ids)), ids)
fold[c("T01", "T04", "T07", "T10")] <- 4
fold[c("T13", "T16")] <- 0.25
changed <- names(fold)[fold != 1]

header <- c(sprintf("@TranscriptMetaData %s %d true", ids, lengths),
            sprintf("@GeneIsoforms G%02d %s %s", seq_len(n_genes), ids[seq(1, 2 * n_genes, 2)],
                    ids[seq(2, 2 * n_genes, 2)]))

write_sample <- function(path, means) {
  # Biological variation (dispersion 0.01) around the means, then Poisson reads.
  counts <- rpois(length(means), rgamma(length(means), shape = 100, scale = means / 100))
  shared <- rbinom(length(counts), counts, 1 / 3)
  records <- unlist(mapply(function(id, other, n, k) {
    c(rep(id, n - k), rep(paste(id, other, sep = "\n"), k))
  }, ids, sibling, counts, shared, USE.NAMES = FALSE))
  records <- sample(records)
  writeLines(c(header, paste0(">r", seq_along(records), "\n", records)), path)
}

sheet <- data.frame(sample = c(paste0("ctrl_", 1:3), paste0("treat_", 1:3)),
                    condition = rep(c("ctrl", "treat"), each = 3))
sheet$input <- file.path(work, paste0(sheet$sample, ".hits"))
for (i in seq_len(nrow(sheet)))
  write_sample(sheet$input[i], base_mean * (if (sheet$condition[i] == "treat") fold else 1))
write.table(sheet[, c("sample", "input", "condition")], file.path(work, "samples.tsv"),
            sep = "\t", quote = FALSE, row.names = FALSE)

# The workflow with replicates and its swish rule.
writeLines(c("samples: samples.tsv", "output: results", "threads: 2", "replicates: 30",
             "swish: true", "transcripts: ''", "gene_map: ''", paste("talvo:", talvo),
             paste("talvo_export:", talvo_export)), file.path(work, "config.yaml"))
setwd(work)
status <- system2("snakemake", c("-s", snakefile, "--configfile", "config.yaml", "--cores", "2"),
                  stdout = "snakemake.log", stderr = "snakemake.log")
if (status != 0) {
  writeLines(readLines("snakemake.log"))
  stop("the workflow failed")
}
# The samples files go once their replicates are made (keep_samples: false, the default).
for (name in sheet$sample) {
  stopifnot(!file.exists(file.path(work, "results/samples", paste0(name, ".samples"))),
            file.exists(file.path(work, "results/samples", paste0(name, ".salmon"), "quant.sf")))
}
output <- file.path(work, "results/swish/transcripts.tsv")
result <- read.delim(output, colClasses = c(transcript_id = "character"))
print(result[order(result$qvalue), ][1:10, ], row.names = FALSE)

called <- result$transcript_id[result$qvalue < 0.1]
missed <- setdiff(changed, called)
if (length(missed) > 0) stop("not called at q < 0.1: ", paste(missed, collapse = " "))
others <- setdiff(called, changed)
if (length(others) > 2) stop("unchanged transcripts called: ", paste(others, collapse = " "))
direction <- sign(result$log2FC[match(changed, result$transcript_id)])
stopifnot(identical(direction, sign(log2(unname(fold[changed])))))

# The documentation's block is the script from its first line of code on.
code <- readLines(swish_script)
code <- code[seq(which(startsWith(code, "args <-"))[1], length(code))]
text <- readLines(readme)
start <- which(text == code[1])
stopifnot(length(start) == 1, identical(text[start + seq_along(code) - 1], code))
cat("swish called", length(called), "transcripts:", called, "\n")
