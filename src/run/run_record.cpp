/*
 * Writes the record of a finished run as one JSON text and supplies some of its values: the
 * summary of effective sample sizes, the start time's format and the peak memory. runRecordJson
 * joins fixed pieces of JSON with values that small helpers have turned into valid JSON first.
 */
#include "run/run_record.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "common/version.hpp"
#include "formats/json_string.hpp"
#include "formats/run_constants.hpp"
#include "summary/summaries.hpp"

namespace talvo {
namespace {

/// The shortest text that reads back as `value`; null when it is not finite.
std::string jsonNumber(double value) {
  // JSON has no notation for NaN or infinity, which to_chars would write as bare words.
  if (!std::isfinite(value)) return "null";
  char text[32];
  // The longest shortest form of a double has 24 characters, such as -2.2250738585072014e-308, so
  // the buffer always suffices. to_chars adds no terminating zero, hence the string made from two
  // pointers.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

/// Seconds rounded to milliseconds.
std::string jsonSeconds(double seconds) { return jsonNumber(std::round(seconds * 1000) / 1000); }

std::string jsonStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + jsonString(items[i]);
  return out + "]";
}

// Lists one seed per thread, the base plus the thread's number: 3 threads give base, base + 1 and
// base + 2, and 0 threads give "[]".
std::string seeds(int threads) {
  std::string out = "[";
  for (int j = 0; j < threads; ++j)
    out += (j ? ", " : "") + std::to_string(kGibbsSeedBase + static_cast<unsigned long>(j));
  return out + "]";
}

}  // namespace

// With no values the summary keeps its defaults. Otherwise sizes 400, 50, 120 and 80 give a
// minimum of 50, a median of (80 + 120) / 2 = 100 and a below100 of 2.
EssSummary essSummary(const std::vector<double>& tau) {
  EssSummary summary;
  if (tau.empty()) return summary;
  std::vector<double> ess(tau.size());
  for (std::size_t t = 0; t < tau.size(); ++t) {
    ess[t] = effectiveSampleSize(tau[t]);
    // Adds 1 or 0; a size of exactly 100 is not counted.
    summary.below100 += ess[t] < 100;
  }
  std::sort(ess.begin(), ess.end());
  const std::size_t middle = ess.size() / 2;
  summary.min = ess.front();
  summary.median = ess.size() % 2 ? ess[middle] : (ess[middle - 1] + ess[middle]) / 2;
  return summary;
}

std::string runRecordJson(const RunRecord& r) {
  const PhaseSeconds& s = r.seconds;
  // Each literal closes the value before it and opens the next key, so a new field has to bring
  // its own comma. The iterations, thinning and kept states come from the constants, not from `r`.
  return "{\n  \"program\": \"talvo\",\n  \"version\": " + jsonString(TALVO_VERSION) +
         ",\n  \"command\": " + jsonStrings(r.command) +
         ",\n  \"start_time\": " + jsonString(r.startTime) +
         ",\n  \"threads\": " + std::to_string(r.threads) +
         ",\n  \"blocks\": " + std::to_string(r.blocks) +
         ",\n  \"hits_file\": " + jsonString(r.hitsFile) +
         ",\n  \"reads\": " + std::to_string(r.reads) +
         ",\n  \"transcripts\": " + std::to_string(r.transcripts) +
         ",\n  \"prior_dominated\": " + std::to_string(r.priorDominated) +
         ",\n  \"combinations\": " + std::to_string(r.combinations) +
         ",\n  \"em\": {\"iterations\": " + std::to_string(r.emIterations) +
         ", \"log_likelihood_ratio\": " + jsonNumber(r.emLastRatio) +
         "},\n  \"gibbs\": {\"iterations\": " + std::to_string(kGibbsIterations) +
         ", \"thinning\": " + std::to_string(kGibbsThinning) +
         ", \"kept_states\": " + std::to_string(kKeptStates) +
         ", \"seeds\": " + seeds(r.gibbsThreads) +
         "},\n  \"ess\": {\"min\": " + jsonNumber(r.ess.min) +
         ", \"median\": " + jsonNumber(r.ess.median) +
         ", \"below_100\": " + std::to_string(r.ess.below100) +
         "},\n  \"seconds\": {\"read\": " + jsonSeconds(s.read) + ", \"em\": " + jsonSeconds(s.em) +
         ", \"gibbs\": " + jsonSeconds(s.gibbs) + ", \"summaries\": " + jsonSeconds(s.summaries) +
         ", \"total\": " + jsonSeconds(s.total) +
         "},\n  \"peak_memory_mib\": " + jsonNumber(std::round(r.peakMemoryMib * 10) / 10) +
         "\n}\n";
}

std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  // gmtime_r fills this local struct rather than a buffer shared between threads.
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

double peakMemoryMib() {
  // Zeroed first, so a failed getrusage yields 0. The value is the highest so far, so a later call
  // can return more.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

}  // namespace talvo
