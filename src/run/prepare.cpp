/*
 * Turns an open hits file into the estimators' input. prepareRun reads the header, passes the
 * first record line on to the count of the records, transposes the counted matrix and gathers the
 * results in one PreparedRun. The steps hand their tables on with std::move, so whatever still
 * needs a table must run before the step that gives it away.
 */
#include "run/prepare.hpp"

#include <ctime>
#include <ostream>

#include "platform/progress_line.hpp"

namespace talvo {

HeaderRead readHeader(HitsFile& file) {
  HeaderRead read;
  read.firstReadLine = readHitsHeader(file, read.header);
  return read;
}

RecordsRead readRecords(std::unique_ptr<HitsFile> file, std::string_view firstReadLine,
                        std::ostream& progress, unsigned threads) {
  RecordsRead read;
  CombinationCounter counter(progress);
  progress::begin("Reading the hits file", "reads", 0);
  countHitRecords(*file, firstReadLine, read.index, counter, threads);
  progress::end();
  // Asked before finishReading, because the index it measures is freed by the time this function
  // returns.
  read.combinationIndexBytes = counter.indexBytes();
  file.reset();  // the read buffer goes before the combinations are trimmed
  read.combinations = counter.finishReading(read.index.size());
  return read;
}

CsrMatrix transposeAnnounced(const CsrMatrix& M, std::ostream& console) {
  console << "Transposing M (this may take a while)..." << std::flush;
  // std::time counts whole seconds, so a short transposition can be reported as 0 seconds.
  const std::time_t start = std::time(nullptr);
  CsrMatrix MT = transpose(M);
  const std::time_t end = std::time(nullptr);
  console << "done (" << std::difftime(end, start) << " seconds).\n";
  return MT;
}

EstimationInput estimationInput(ReadCombinations combinations, CsrMatrix MT,
                                const TranscriptCatalogue& catalogue,
                                const TranscriptIndex& index) {
  EstimationInput input;
  input.MT = std::move(MT);
  input.M = std::move(combinations.M);
  input.counts = std::move(combinations.counts);
  input.totalReads = combinations.totalReads;
  // Reads input.M, not combinations.M, which has been moved from by now.
  input.sizes = combinationSizes(input.M);
  input.scaledLengths = scaledLengths(catalogue, index, input.totalReads);
  return input;
}

PreparedRun prepareRun(std::unique_ptr<HitsFile> file, std::ostream& console) {
  return prepareRun(std::move(file), console, console);
}

PreparedRun prepareRun(std::unique_ptr<HitsFile> file, std::ostream& console,
                       std::ostream& progress, unsigned threads) {
  PreparedRun run;
  HeaderRead header = readHeader(*file);
  run.header = std::move(header.header);
  // The line is passed as a view into `header`, which therefore has to outlive this call; only its
  // tables were moved out above.
  RecordsRead records = readRecords(std::move(file), header.firstReadLine, progress, threads);
  progress << std::endl;
  run.index = std::move(records.index);
  // Needs M in place, so it comes before the next statement moves the combinations away.
  CsrMatrix MT = transposeAnnounced(records.combinations.M, console);
  run.input = estimationInput(std::move(records.combinations), std::move(MT), run.header.catalogue,
                              run.index);
  return run;
}

}  // namespace talvo
