/*
 * Turns the kept states of a samples file into one row of read-count statistics per transcript of
 * the hits index. writeIntervals first sorts the export rows by transcript number, then takes the
 * transcripts in blocks and gathers each block's values from all states into one chain per
 * transcript. A chain is used twice: scaled to read counts for countInterval, and as it was read
 * for the effective sample size. Rows are only appended here; committing the file is left to the
 * caller.
 */
#include "export/intervals.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "formats/number_format.hpp"
#include "input/combinations.hpp"
#include "summary/autocorrelation.hpp"

namespace talvo {
namespace {

// Needs at least one value, since size() - 1 would wrap on an empty span. For 1024 values and p =
// 0.025 the position is 25.575, so the result lies 57.5 % of the way from sorted[25] to
// sorted[26].
double quantile(std::span<const double> sorted, double p) {
  const double position = p * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  // At p = 1 `below` is already the last index; the clamp keeps `above` inside the span.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double fraction = position - static_cast<double>(below);
  return sorted[below] + fraction * (sorted[above] - sorted[below]);
}

void appendNumber(AtomicFile& file, double value) {
  char number[kGeneral6MaxChars];
  file.append("\t");
  file.append(std::string_view(number, formatGeneral6(number, value) - number));
}

}  // namespace

std::string intervalsName(const std::string& outputBase) { return outputBase + ".intervals.tsv"; }

CountInterval countInterval(std::span<double> counts) {
  const double n = static_cast<double>(counts.size());
  double sum = 0.0;
  for (const double c : counts) sum += c;
  CountInterval interval;
  interval.mean = sum / n;
  double squares = 0.0;
  for (const double c : counts) squares += (c - interval.mean) * (c - interval.mean);
  interval.sd = std::sqrt(squares / (n - 1));
  std::sort(counts.begin(), counts.end());
  interval.low = quantile(counts, 0.025);
  interval.high = quantile(counts, 0.975);
  return interval;
}

void writeIntervals(AtomicFile& file, const SamplesFileReader& samples, const HitsCounts& hits,
                    const std::vector<TranscriptExport>& exported, std::size_t blockTranscripts) {
  const std::size_t nT = hits.index.size();
  // Transcripts without an export row keep a count of 0 and are not marked as given by the prior
  // alone.
  std::vector<double> posteriorCounts(nT);
  std::vector<char> priorAlone(nT);
  for (const TranscriptExport& row : exported) {
    if (const std::int32_t t = hits.index.find(row.id); t >= 0) {
      posteriorCounts[static_cast<std::size_t>(t)] = row.posteriorCounts;
      priorAlone[static_cast<std::size_t>(t)] = row.priorAlone;
    }
  }
  const std::size_t states = samples.header().states;
  const std::vector<double> scaled =
      scaledLengths(hits.header.catalogue, hits.index, static_cast<std::int32_t>(hits.totalReads));
  const std::vector<std::string>& ids = hits.index.ids();
  file.append("target_id\tmean_count\tsd_count\tq2.5\tq97.5\tess\n");
  // A block of at least 1 makes the loop advance even when the caller passes 0.
  const std::size_t block = std::min(std::max<std::size_t>(blockTranscripts, 1), nT);
  std::vector<double> values(block), chains(block * states), counts(states);
  for (std::size_t first = 0; first < nT; first += block) {
    const std::size_t count = std::min(block, nT - first);
    for (std::size_t s = 0; s < states; ++s) {
      samples.readStateValues(s, first, std::span<double>(values.data(), count));
      checkStateValues(samples, s, first, std::span<const double>(values.data(), count), ids);
      // Transposes: the values arrive state by state, but the statistics need the states of one
      // transcript side by side, from i * states on.
      for (std::size_t i = 0; i < count; ++i) chains[i * states + s] = values[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::span<const double> chain(chains.data() + i * states, states);
      // Scales into a separate buffer because countInterval sorts its input, while the
      // autocorrelation needs the chain in state order.
      for (std::size_t s = 0; s < states; ++s) counts[s] = chain[s] * scaled[first + i];
      // The interval of a posterior that the prior alone gives is 0, as its mean and replicates.
      CountInterval interval = priorAlone[first + i] ? CountInterval{} : countInterval(counts);
      // Replaces only the printed mean; the standard deviation was taken around countInterval's
      // own.
      interval.mean = posteriorCounts[first + i];
      file.append(ids[first + i]);
      for (const double v : {interval.mean, interval.sd, interval.low, interval.high,
                             effectiveSampleSize(logChainTau(chain))})
        appendNumber(file, v);
      file.append("\n");
    }
  }
}

}  // namespace talvo
