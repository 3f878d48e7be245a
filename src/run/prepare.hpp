#pragma once

// The input phase of a run, from the hits file to the estimators' input, as calls that take what
// they read and return what they make. It holds no estimator code, but it is built into
// talvo_core, which links GSL and OpenMP for the estimators: every program that reads through
// it links both.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "estimation/estimation_input.hpp"
#include "input/combinations.hpp"
#include "input/hits_header.hpp"
#include "input/hits_reader.hpp"
#include "input/transcript_index.hpp"

namespace talvo {

/// The header's tables and the line the records start with.
struct HeaderRead {
  HitsHeader header;
  std::string firstReadLine;
};

/// Reads the header lines (readHitsHeader).
HeaderRead readHeader(HitsFile& file);

/// The records counted: the transcript numbering, the combinations, and the heap bytes the
/// counter's index held at the end of reading (freed since).
struct RecordsRead {
  TranscriptIndex index;
  ReadCombinations combinations;
  std::size_t combinationIndexBytes = 0;
};

/// Counts every record after `firstReadLine`, writing the counter's progress lines to
/// `progress`, closes the file, then trims the combinations (finishReading). With `threads`
/// above 1 the records are parsed on that many threads (countHitRecords), with the same result.
RecordsRead readRecords(std::unique_ptr<HitsFile> file, std::string_view firstReadLine,
                        std::ostream& progress, unsigned threads = 1);

/// MT, under the line "Transposing M (this may take a while)..." and its timing on `console`.
CsrMatrix transposeAnnounced(const CsrMatrix& M, std::ostream& console);

/// The estimators' input: M, the counts and the total from `combinations`, `MT`, the
/// combination sizes and the scaled lengths. Throws InputError for a transcript with hits but
/// no usable length (scaledLengths).
EstimationInput estimationInput(ReadCombinations combinations, CsrMatrix MT,
                                const TranscriptCatalogue& catalogue, const TranscriptIndex& index);

/// A run read from its hits file, ready for the estimators.
struct PreparedRun {
  HitsHeader header;
  TranscriptIndex index;
  EstimationInput input;
};

/// The input phase: header, records (their progress, then a line end, on `progress`), MT
/// announced on `console`, and the estimators' input. The records are read on `threads`
/// threads (readRecords).
PreparedRun prepareRun(std::unique_ptr<HitsFile> file, std::ostream& console,
                       std::ostream& progress, unsigned threads = 1);
/// prepareRun with the records' progress on `console` too.
PreparedRun prepareRun(std::unique_ptr<HitsFile> file, std::ostream& console);

}  // namespace talvo
