# tximport(type = "salmon") reads talvo-export's salmon layout of two real talvo runs of the
# bundled example: its counts and lengths are quant.sf's, and its inferential replicates are the
# kept states of the samples files, read here on their own, in read counts.
# Arguments: talvo, talvo-export, the example hits file.
args <- commandArgs(trailingOnly = TRUE)
talvo <- args[1]
talvo_export <- args[2]
hits <- args[3]
replicates <- 7

suppressPackageStartupMessages(library(tximport))
# Inside the session's temporary folder, which R removes when it ends.
work <- tempfile("talvo-tximport-")
dir.create(work)

run <- function(program, arguments, env = character(0)) {
  status <- system2(program, arguments, env = env, stdout = FALSE)
  if (status != 0) stop(program, " failed with status ", status)
}

# Two runs with other thread counts: two different chains of the same transcripts.
samples <- c(a = 2, b = 3)
for (s in names(samples)) {
  base <- file.path(work, s)
  run(talvo, c("--samples", paste0(base, ".smp"), hits, base),
      env = paste0("OMP_NUM_THREADS=", samples[[s]]))
  run(talvo_export, c("--samples", paste0(base, ".smp"), "--replicates", replicates, hits, base))
}

files <- setNames(file.path(work, paste0(names(samples), ".salmon"), "quant.sf"), names(samples))
txi <- suppressMessages(tximport(files, type = "salmon", txOut = TRUE))

read_talvo <- function(path) {
  read.delim(text = sub("\t$", "", readLines(path)), quote = "", na.strings = character(0),
             colClasses = c("character", "numeric", "numeric", "numeric"))
}

# The states of a samples file: a 40-byte header, then state after state of little-endian doubles.
read_states <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  stopifnot(identical(readChar(con, 8, useBytes = TRUE), "TALVOSMP"))
  words <- readBin(con, "integer", n = 8, size = 4, endian = "little")
  n_transcripts <- words[3]
  n_states <- words[5]
  stopifnot(words[1] == 1, n_states == 1024)
  values <- readBin(con, "double", n = n_transcripts * n_states + 1, endian = "little")
  stopifnot(length(values) == n_transcripts * n_states)
  matrix(values, nrow = n_transcripts)  # one column per state
}

reads <- sum(startsWith(readLines(hits), ">"))
stopifnot(identical(names(txi$infReps), names(samples)))
for (s in names(samples)) {
  quant <- read.delim(files[[s]], quote = "", na.strings = character(0),
                      colClasses = c("character", "integer", "integer", "numeric", "numeric"))
  stopifnot(identical(rownames(txi$counts), quant$Name))
  stopifnot(identical(unname(txi$counts[, s]), quant$NumReads))
  stopifnot(all(txi$length[, s] == quant$EffectiveLength))

  reps <- txi$infReps[[s]]
  stopifnot(identical(dim(reps), c(nrow(quant), as.integer(replicates))))
  states <- read_states(file.path(work, paste0(s, ".smp")))
  transcript <- match(quant$Name, read_talvo(file.path(work, paste0(s, ".talvo")))$transcript_id)
  stopifnot(sum(is.na(transcript)) == 1)  # ENST0011.1 has no reads
  for (i in seq_len(replicates)) {
    state <- states[, floor((i - 1) * 1024 / replicates) + 1]
    expected <- ifelse(is.na(transcript), 0, state[transcript] * (quant$Length * reads / 1e9))
    if (!identical(reps[, i], expected)) {
      stop("sample ", s, " replicate ", i, ": ", paste(reps[, i], collapse = " "), " instead of ",
           paste(expected, collapse = " "))
    }
  }
}
# The two runs are different chains, so their replicates differ.
stopifnot(!identical(txi$infReps$a, txi$infReps$b))
cat("tximport read", length(samples), "samples with", replicates, "replicates each\n")
