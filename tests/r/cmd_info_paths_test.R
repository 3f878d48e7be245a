# A file name is any bytes, not always UTF-8: talvo-export's cmd_info.json must still be JSON that
# jsonlite reads, as tximport does before it takes the inferential replicates. The run goes on in
# a folder whose name holds the bytes e9, ff and fe, made by the shell since R keeps its strings
# in UTF-8 and cannot open such a name; R reads a copy of the salmon layout under a plain name.
# Arguments: talvo, talvo-export, the example hits file.
args <- commandArgs(trailingOnly = TRUE)
talvo <- args[1]
talvo_export <- args[2]
hits <- args[3]

suppressPackageStartupMessages(library(tximport))
work <- tempfile("talvo-paths-")
dir.create(work)

script <- paste(
  'odd="$1/$(printf "caf\\351 \\377\\376")"',
  'mkdir "$odd" && cp "$2" "$odd/in.hits"',
  'OMP_NUM_THREADS=2 "$3" --samples "$odd/in.smp" "$odd/in.hits" "$odd/out" > /dev/null',
  '"$4" --samples "$odd/in.smp" --replicates 5 "$odd/in.hits" "$odd/out" > /dev/null',
  'cp -R "$odd/out.salmon" "$1/plain.salmon"',
  sep = " && ")
status <- system2("/bin/sh", c("-c", shQuote(script), "sh", shQuote(c(work, hits, talvo,
                                                                     talvo_export))))
if (status != 0) stop("the runs in the folder of odd bytes failed with status ", status)

# Each byte that is not UTF-8 reads as the character of its value (\u00XX).
info <- jsonlite::fromJSON(file.path(work, "plain.salmon", "cmd_info.json"))
odd <- paste0(work, "/caf\u00e9 \u00ff\u00fe")
expected <- list(hits_file = paste0(odd, "/in.hits"), output_base = paste0(odd, "/out"),
                 samples = paste0(odd, "/in.smp"))
for (key in names(expected)) {
  if (!identical(enc2utf8(info[[key]]), enc2utf8(expected[[key]])))
    stop(key, " reads as '", info[[key]], "', not '", expected[[key]], "'")
}
stopifnot(identical(info$replicates, 5L), identical(info$auxDir, "aux_info"))

txi <- suppressMessages(tximport(file.path(work, "plain.salmon", "quant.sf"), type = "salmon",
                                 txOut = TRUE))
stopifnot(!is.null(txi$infReps), identical(ncol(txi$infReps[[1]]), 5L))
cat("jsonlite and tximport read cmd_info.json of a folder whose name is not UTF-8\n")
