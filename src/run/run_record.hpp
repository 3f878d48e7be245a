#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

/// Effective sample sizes of the transcripts: kept states / integrated autocorrelation time.
struct EssSummary {
  double min = 0;
  double median = 0;  // of an even count, the mean of the two middle values
  std::int64_t below100 = 0;
};

/// The summary of the sizes kKeptStates / tau for the integrated autocorrelation times `tau`
/// (an infinite tau, of a failed estimate, gives 0). All zero for no transcripts.
EssSummary essSummary(const std::vector<double>& tau);

/// Seconds of wall-clock time of the phases of a run.
struct PhaseSeconds {
  double read = 0;  // the hits file, the combinations and the transposition
  double em = 0;
  double gibbs = 0;  // the sampler and the copy of its states into a samples file
  double summaries = 0;
  double total = 0;  // from the start to the writing of the record
};

/// What `talvo --run-info FILE` records of a run.
struct RunRecord {
  std::vector<std::string> command;  // the argument list, program name first
  std::string startTime;             // ISO 8601, UTC
  int threads = 0;
  int blocks = 0;  // the blocks of the sampler's (and EM's) work
  std::string hitsFile;
  std::int64_t reads = 0;
  std::int64_t transcripts = 0;
  std::int64_t combinations = 0;
  std::int32_t emIterations = 0;
  double emLastRatio = 0;
  int gibbsThreads = 0;             // one seed per block of the sampler
  std::int64_t priorDominated = 0;  // transcripts whose mu the prior dominates
  EssSummary ess;
  PhaseSeconds seconds;
  double peakMemoryMib = 0;
};

/// The record as a JSON object with the fields program, version, command, start_time,
/// threads, blocks, hits_file, reads, transcripts, prior_dominated (priorDominatedTranscripts),
/// combinations, em {iterations, log_likelihood_ratio}, gibbs {iterations, thinning,
/// kept_states, seeds}, ess {min, median, below_100}, seconds {read, em, gibbs, summaries,
/// total} and peak_memory_mib. A number that
/// is not finite is written as null.
std::string runRecordJson(const RunRecord& record);

/// The current time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utcTimestamp();

/// The largest resident set of the process so far, in MiB.
double peakMemoryMib();

}  // namespace talvo
