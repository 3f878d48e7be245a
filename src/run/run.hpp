#pragma once

// The phases of a run, each a call that takes what it reads and returns what it makes.
// src/talvo.cpp calls them in order; the benches and the fuzz target call the same ones.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "estimation/em.hpp"
#include "estimation/estimation_input.hpp"
#include "estimation/sample_trace.hpp"
#include "input/combinations.hpp"
#include "input/hits_header.hpp"
#include "input/hits_reader.hpp"
#include "input/transcript_index.hpp"
#include "platform/atomic_file.hpp"
#include "summary/summaries.hpp"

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
/// `progress`, closes the file, then trims the combinations (finishReading).
RecordsRead readRecords(std::unique_ptr<HitsFile> file, std::string_view firstReadLine,
                        std::ostream& progress);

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
/// announced on `console`, and the estimators' input.
PreparedRun prepareRun(std::unique_ptr<HitsFile> file, std::ostream& console,
                       std::ostream& progress);
/// prepareRun with the records' progress on `console` too.
PreparedRun prepareRun(std::unique_ptr<HitsFile> file, std::ostream& console);

/// The EM estimate mu_em (runEm from a zero start, its lines on `console`); its steps and last
/// gain into `result` when given.
std::vector<double> estimateEm(const EstimationInput& input, std::ostream& console,
                               EmResult* result = nullptr);

/// Runs the sampler from `start` into `trace` (runGibbs, its lines on `console`) and finishes
/// the trace. The input is freed before the trace is returned.
SampleTrace sampleGibbs(EstimationInput input, std::vector<double> start, SampleTrace trace,
                        std::ostream& console);

/// The kept states copied from the finished trace into the samples file `path`, complete under
/// a temporary name beside it and not yet committed.
std::unique_ptr<AtomicFile> keepSamples(const std::string& path, const SampleTrace& trace,
                                        const TranscriptIndex& index);

/// The summaries of the finished trace, for the header's groups and genes, under the line
/// "Amalgamating transcripts and calculating Monte Carlo standard errors..." on `console`.
Summaries summariseRun(const SampleTrace& trace, const std::vector<double>& mu_em,
                       const HitsHeader& header, const TranscriptIndex& index,
                       std::ostream& console);

}  // namespace talvo
