/*
 * Builds the files of a salmon output folder from talvo's export tables and samples file. A caller
 * runs checkSamplesMatch, stages the folder with stageSalmonFolder, fills it with
 * writeSalmonLayout and commits it itself. Inside, one pass over the samples writes the replicates
 * and sums the states; the sums are then compared with the transcript table before the remaining
 * files are written. The replicates, the names and quant.sf are all laid out from the same vector
 * of export rows, and that shared order is what ties them together. Failures surface as
 * InputError.
 */
#include "export/salmon_layout.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/version.hpp"
#include "formats/json_string.hpp"
#include "formats/number_format.hpp"
#include "formats/result_table.hpp"
#include "formats/run_constants.hpp"
#include "platform/atomic_file.hpp"

namespace talvo {
namespace {

// `path` may lie in the staging folder; writeSalmonLayout swaps in the final name before the
// message leaves this code.
[[noreturn]] void throwCannotWrite(const std::string& path, const std::string& reason) {
  throw InputError("Error: cannot write " + std::string(kLayoutWhat) + " '" + path +
                   "': " + reason + ".\n");
}

/// A gzip file written with zlib; every failure throws with the file's name.
class GzipWriter {
 public:
  explicit GzipWriter(std::string path) : path_(std::move(path)) {
    file_ = gzopen(path_.c_str(), "wb");
    // gzopen can fail for lack of memory without setting errno, and strerror(0) would then report
    // a success as the reason.
    if (file_ == nullptr) throwCannotWrite(path_, std::strerror(errno ? errno : ENOMEM));
  }
  // Closes the handle when an exception skips close(). The result is dropped because a destructor
  // must not throw, so the normal path has to call close() to learn of a failure.
  ~GzipWriter() {
    if (file_ != nullptr) gzclose(file_);
  }
  // The handle has one owner; a copy would close it a second time.
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // gzwrite takes an unsigned length but returns an int, so a piece must fit both. With pieces
      // of at most 2^30 bytes, 3 GiB go out in three calls.
      const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
      if (gzwrite(file_, p, chunk) != static_cast<int>(chunk)) fail();
      p += chunk;
      size -= chunk;
    }
  }

  // gzclose flushes what zlib still buffers, so an error such as a full disk may show only here.
  // It frees the handle even when it fails, hence file_ is cleared before the throw and the
  // destructor does not close it again. Do not call write() or close() afterwards.
  void close() {
    const int code = gzclose(file_);
    file_ = nullptr;
    if (code != Z_OK)
      throwCannotWrite(path_, code == Z_ERRNO ? std::strerror(errno) : "zlib error");
  }

 private:
  // Z_ERRNO means that the file system failed and errno holds the reason; for other codes zlib's
  // own message is the useful one.
  [[noreturn]] void fail() {
    int code = Z_OK;
    const char* message = gzerror(file_, &code);
    throwCannotWrite(path_, code == Z_ERRNO ? std::strerror(errno) : message);
  }

  std::string path_;
  // Null once close() has run, which tells the destructor that nothing is left to do.
  gzFile file_ = nullptr;
};

void writeTextFile(const std::string& path, const std::string& text) {
  AtomicFile file(path, kLayoutWhat);
  file.append(text);
  file.commit();
}

// Length and EffectiveLength get the same value, the full transcript length, which is also the
// length that rowSources scales the replicates by.
void writeQuant(const std::string& path, const std::vector<TranscriptExport>& rows) {
  AtomicFile file(path, kLayoutWhat);
  file.append("Name\tLength\tEffectiveLength\tTPM\tNumReads\n");
  char number[kGeneral6MaxChars];
  for (const TranscriptExport& row : rows) {
    const std::string length = std::to_string(row.length);
    file.append(row.id);
    file.append("\t" + length + "\t" + length + "\t");
    // formatGeneral6 writes no terminator, so the text is bounded by the pointer it returns. The
    // buffer is reused only after append has been given the previous number.
    file.append(std::string_view(number, formatGeneral6(number, row.posteriorTpm) - number));
    file.append("\t");
    file.append(std::string_view(number, formatGeneral6(number, row.posteriorCounts) - number));
    file.append("\n");
  }
  file.commit();
}

// The ids must stay in the order of `rows`, as the replicates hold bare numbers that are matched
// to names by position. Ids a, b and c give "a\tb\tc\n", and no rows give a lone line end.
void writeNames(const std::string& path, const std::vector<TranscriptExport>& rows) {
  std::string names;
  for (const TranscriptExport& row : rows) {
    if (!names.empty()) names += '\t';
    names += row.id;
  }
  names += '\n';
  GzipWriter file(path);
  file.write(names.data(), names.size());
  file.close();
}

// Optional fields carry their own leading comma, so leaving one out keeps the JSON valid. A
// negative `converted` means that there are no separate talvo-hits counts, and both of those
// fields are then dropped.
std::string metaInfo(const MappingCounts& reads, std::size_t targets, int replicates) {
  // Without processed reads the share is reported as 0, since 0 / 0 would print as nan, which JSON
  // does not allow.
  const double percent =
      reads.processed > 0 ? 100.0 * static_cast<double>(reads.mapped) / reads.processed : 0.0;
  std::string fragments;
  if (reads.fragLengthMean)
    fragments += ",\n  \"frag_length_mean\": " + formatGeneral6(*reads.fragLengthMean);
  if (reads.fragLengthSd)
    fragments += ",\n  \"frag_length_sd\": " + formatGeneral6(*reads.fragLengthSd);
  return "{\n  \"tool\": \"talvo-export\",\n  \"talvo_version\": " + jsonString(TALVO_VERSION) +
         ",\n  \"samp_type\": \"gibbs\",\n  \"num_targets\": " + std::to_string(targets) +
         ",\n  \"num_bootstraps\": " + std::to_string(replicates) +
         ",\n  \"num_processed\": " + std::to_string(reads.processed) +
         ",\n  \"num_mapped\": " + std::to_string(reads.mapped) +
         ",\n  \"percent_mapped\": " + formatGeneral6(percent) +
         (reads.converted < 0 ? std::string()
                              : ",\n  \"talvo_hits_reads\": " + std::to_string(reads.converted) +
                                    ",\n  \"talvo_hits_reads_with_alignment\": " +
                                    std::to_string(reads.convertedMapped)) +
         fragments + "\n}\n";
}

/// The text of the value after `"key":` in the JSON text, up to the ',', '}' or white space
/// that ends it, if the key is there; "" for a key without a value.
std::optional<std::string_view> jsonValueText(std::string_view json, std::string_view key) {
  // Searching with both quotes keeps "reads" from matching inside "mapper_reads". This is a text
  // search and not a parser: the first match followed by a colon wins, at whatever depth it
  // stands. A match without a colon, such as a string value equal to the key, is passed over.
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (std::size_t at = json.find(quoted); at != json.npos; at = json.find(quoted, at + 1)) {
    std::size_t next = json.find_first_not_of(" \t\r\n", at + quoted.size());
    if (next == json.npos || json[next] != ':') continue;
    // A search that finds nothing gives npos, which min turns into the end of the text. A key with
    // nothing after its colon thus yields an empty value, which the number readers reject.
    next = std::min(json.find_first_not_of(" \t\r\n", next + 1), json.size());
    const std::size_t end = std::min(json.find_first_of(",}] \t\r\n", next), json.size());
    return json.substr(next, end - next);
  }
  return std::nullopt;
}

[[noreturn]] void throwBadValue(const std::string& path, std::string_view key,
                                std::string_view text, const char* what) {
  throw InputError("Error: the mapping stats file '" + path + "' gives \"" + std::string(key) +
                   "\" as '" + std::string(text) + "', which is not " + what + ".\n");
}

/// The count of `key`: decimal digits alone, the whole value, within 64 bits. Throws InputError
/// naming the file for any other value, so that 1.5e3 or 1e400 is never read as its first digit.
std::optional<std::int64_t> jsonCount(std::string_view json, std::string_view key,
                                      const std::string& path) {
  const std::optional<std::string_view> text = jsonValueText(json, key);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  // from_chars stops at the first character that it cannot use: for 1.5e3 it gives 1 and stops at
  // the point, so `stop != end` refuses the value. It would accept a minus sign, hence the
  // separate test, and it reports a count above 2^63 - 1 through `ec`.
  const auto [stop, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || (*text)[0] == '-' || ec != std::errc() || stop != end)
    throwBadValue(path, key, *text, "a count (a whole number of decimal digits)");
  return value;
}

/// The finite, non-negative number of `key`, if the key is there with a value other than null.
/// Throws InputError naming the file for any other value.
std::optional<double> jsonLength(std::string_view json, std::string_view key,
                                 const std::string& path) {
  const std::optional<std::string_view> text = jsonValueText(json, key);
  // null counts as absent here, whereas jsonCount refuses it as not being a number.
  if (!text || *text == "null") return std::nullopt;
  double value = 0;
  const char* end = text->data() + text->size();
  // Unlike a count, a length may have a fraction or an exponent, so 1.5e3 is read as 1500.
  // from_chars also accepts "inf" and "nan", which is why the value is tested with isfinite.
  const auto [stop, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc() || stop != end || !std::isfinite(value) || value < 0)
    throwBadValue(path, key, *text, "a finite length of zero or more");
  return value;
}

// The paths go through jsonString because a file name may hold quotes, backslashes or bytes that
// are not UTF-8. auxDir must name the folder that writeLayoutFiles creates, so change the two
// together.
std::string cmdInfo(const SalmonRequest& request, const std::string& hitsPath,
                    const std::string& outputBase) {
  return "{\n  \"tool\": \"talvo-export\",\n  \"hits_file\": " + jsonString(hitsPath) +
         ",\n  \"output_base\": " + jsonString(outputBase) +
         ",\n  \"samples\": " + jsonString(request.samplesPath) +
         ",\n  \"replicates\": " + std::to_string(request.replicates) +
         ",\n  \"auxDir\": \"aux_info\"\n}\n";
}

/// Per row of quant.sf: the transcript number and the factor from mu to read counts, or -1.
struct RowSources {
  // Index into a state of the samples file; a negative one makes writeReplicates put 0 in this row
  // of each replicate.
  std::vector<std::int32_t> transcript;
  // Length x total reads / 1e9. A transcript of 2000 bases in a run of 5,000,000 reads has the
  // factor 10, so a mu of 3 becomes 30 reads.
  std::vector<double> scaledLength;
};

RowSources rowSources(const HitsCounts& hits, const std::vector<TranscriptExport>& rows) {
  RowSources sources{std::vector<std::int32_t>(rows.size()), std::vector<double>(rows.size())};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // A posterior mean that the prior alone gives is exported as 0, and so are its replicates.
    sources.transcript[r] = rows[r].priorAlone ? -1 : hits.index.find(rows[r].id);
    // The factor of the posterior est_counts, so that the replicates average to them.
    sources.scaledLength[r] =
        static_cast<double>(rows[r].length) * static_cast<double>(hits.totalReads) / 1e9;
  }
  return sources;
}

/// Reads every state once: writes the chosen ones as replicates and sums all of them per
/// transcript, in state order as talvo's summaries do. Throws InputError naming the transcript
/// at the first value that is not a finite positive mu.
std::vector<double> writeReplicates(const std::string& path, const SamplesFileReader& samples,
                                    const HitsCounts& hits, const RowSources& sources,
                                    int replicates) {
  // Holds one state at a time, so memory grows with the number of transcripts and not with the
  // number of states.
  const SamplesHeader& header = samples.header();
  std::vector<double> state(header.transcripts), sums(header.transcripts, 0.0);
  std::vector<double> counts(sources.transcript.size());
  GzipWriter file(path);
  int next = 0;
  for (std::uint64_t s = 0; s < header.states; ++s) {
    samples.readState(s, state);
    // Runs on each state, chosen as a replicate or not, because all of them enter the sums whose
    // logarithm checkMeans takes.
    checkStateValues(samples, s, 0, state, hits.index.ids());
    // Floating-point sums depend on the order of addition. Adding in another order could change
    // the last digits and, near a rounding border, the six-digit text that checkMeans compares.
    for (std::size_t t = 0; t < state.size(); ++t) sums[t] += state[t];
    // replicateState never falls as `next` rises, so one forward pass meets the replicates in
    // order. A loop rather than a test lets several replicates share a state, as they would if
    // more were asked for than there are states.
    for (; next < replicates && replicateState(next, replicates, header.states) == s; ++next) {
      for (std::size_t r = 0; r < counts.size(); ++r) {
        const std::int32_t t = sources.transcript[r];
        counts[r] = t >= 0 ? state[static_cast<std::size_t>(t)] * sources.scaledLength[r] : 0.0;
      }
      // The stream has no header or separators: row r of replicate k is double number k * rows +
      // r. A change in the number or order of rows must therefore reach names.tsv.gz and quant.sf
      // too.
      file.write(counts.data(), counts.size() * sizeof(double));
    }
  }
  file.close();
  return sums;
}

// Pairs sums[t] with rows[t] by position, so the table must have a row for each transcript of the
// samples, in the same order. It compares the formatted texts and not the doubles, because the
// table holds only rounded numbers.
void checkMeans(const std::vector<double>& sums, const std::vector<ResultRow>& rows,
                const std::string& samplesPath, const std::string& table) {
  char fromSamples[kGeneral6MaxChars], fromTable[kGeneral6MaxChars];
  for (std::size_t t = 0; t < sums.size(); ++t) {
    // Dividing by kKeptStates is right only when the file holds exactly that many states, which
    // checkSamplesMatch enforces. With 1024 states, a sum of 2048 gives the mean 2 and the text
    // 0.693147.
    const std::string_view mean(
        fromSamples,
        formatGeneral6(fromSamples, std::log(sums[t] * (1.0 / kKeptStates))) - fromSamples);
    const std::string_view logged(fromTable,
                                  formatGeneral6(fromTable, rows[t].logMuGibbs) - fromTable);
    if (mean != logged) {
      throw InputError("Error: the samples file '" + samplesPath +
                       "' is not of the run that wrote '" + table + "': the mean of transcript '" +
                       rows[t].name + "' gives log_mu_gibbs " + std::string(mean) +
                       ", the table has " + std::string(logged) + ".\n");
    }
  }
}

}  // namespace

std::string salmonFolderName(const std::string& outputBase) { return outputBase + ".salmon"; }

// Both pairs of counts follow the same rule: each count is present and the mapped one is no
// greater than its total. The first pair is required, while the mapper's pair may be missing, but
// only as a whole.
MappingCounts readMappingStats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    throw InputError("Error: cannot read the mapping stats file '" + path +
                     "': " + std::strerror(errno) + ".\n");
  }
  const std::string json = text.str();
  const std::optional<std::int64_t> processed = jsonCount(json, "reads", path);
  const std::optional<std::int64_t> mapped = jsonCount(json, "reads_with_alignment", path);
  if (!processed || !mapped || *mapped > *processed) {
    throw InputError("Error: the mapping stats file '" + path +
                     "' is not one of talvo-hits --stats: it needs the counts \"reads\" and "
                     "\"reads_with_alignment\".\n");
  }
  MappingCounts counts;
  counts.processed = *processed;
  counts.mapped = *mapped;
  counts.fragLengthMean = jsonLength(json, "frag_length_mean", path);
  counts.fragLengthSd = jsonLength(json, "frag_length_sd", path);
  const std::optional<std::int64_t> mapperReads = jsonCount(json, "mapper_reads", path);
  const std::optional<std::int64_t> mapperMapped = jsonCount(json, "mapper_reads_mapped", path);
  // With neither mapper count, the file's own counts stand and `converted` stays -1, so metaInfo
  // leaves out the talvo_hits fields.
  if (!mapperReads && !mapperMapped) return counts;
  if (!mapperReads || !mapperMapped || *mapperMapped > *mapperReads) {
    throw InputError("Error: the mapping stats file '" + path +
                     "' needs both \"mapper_reads\" and \"mapper_reads_mapped\", the second "
                     "no greater than the first.\n");
  }
  // The file's own counts must move aside before the mapper's overwrite them. With 900 reads, 800
  // of them aligned, and 1000 mapper reads, 850 of them mapped, the result is processed 1000,
  // mapped 850, converted 900 and convertedMapped 800.
  counts.converted = counts.processed;
  counts.convertedMapped = counts.mapped;
  counts.processed = *mapperReads;
  counts.mapped = *mapperMapped;
  return counts;
}

// Multiplies before dividing, so the replicates spread over the whole chain: 100 of 1024 states
// gives 0, 10, 20, 30, 40, 51 and so on up to 1013. `replicates` must not be 0. For i below
// `replicates` the result is below `states`, and no state repeats while `replicates` is at most
// `states`.
std::uint64_t replicateState(int i, int replicates, std::uint64_t states) {
  return static_cast<std::uint64_t>(i) * states / static_cast<std::uint64_t>(replicates);
}

void checkSamplesMatch(const SamplesHeader& header, const HitsCounts& hits,
                       const std::string& samplesPath, const std::string& hitsPath) {
  const std::string start = "Error: the samples file '" + samplesPath +
                            "' does not belong to the hits file '" + hitsPath + "': ";
  // Equal counts also matter later: transcript numbers from the hits index are used as positions
  // in a state of the samples file.
  if (header.transcripts != static_cast<std::uint64_t>(hits.index.size())) {
    throw InputError(start + "it holds " + std::to_string(header.transcripts) +
                     " transcripts, the hits file's reads name " +
                     std::to_string(hits.index.size()) + ".\n");
  }
  // Two runs can have the same number of transcripts and still name different ones, so the ids are
  // compared as well.
  if (header.idChecksum != transcriptIdChecksum(hits.index.ids()))
    throw InputError(start + "its transcript ids are not those of the hits file's reads.\n");
  if (header.states != static_cast<std::uint64_t>(kKeptStates)) {
    throw InputError("Error: the samples file '" + samplesPath + "' holds " +
                     std::to_string(header.states) + " states, talvo keeps " +
                     std::to_string(static_cast<std::uint64_t>(kKeptStates)) + ".\n");
  }
}

// Neither this function nor writeSalmonLayout commits the folder; the caller owns it and decides
// when to.
std::unique_ptr<AtomicFolder> stageSalmonFolder(const std::string& outputBase) {
  return std::make_unique<AtomicFolder>(salmonFolderName(outputBase), kLayoutWhat);
}

namespace {

void writeLayoutFiles(AtomicFolder& folder, const HitsCounts& hits, const TalvoResults& results,
                      const ExportTables& tables, const SamplesFileReader& samples,
                      const SalmonRequest& request, const std::string& hitsPath,
                      const std::string& outputBase) {
  const std::string& root = folder.path();
  const std::string bootstrap = folder.makeFolder("aux_info/bootstrap");
  // Lists each file that the calls below write. A new file in the layout needs its path here as
  // well as in its writer.
  for (const std::string& file :
       {bootstrap + "/bootstraps.gz", bootstrap + "/names.tsv.gz", root + "/quant.sf",
        root + "/aux_info/meta_info.json", root + "/cmd_info.json"}) {
    folder.track(file);
  }

  // Without talvo-hits' counts, the reads of the hits file: every record, and those with hits.
  MappingCounts mapping;
  if (request.mappingStatsPath.empty()) {
    mapping.processed = hits.totalReads;
    mapping.mapped = hits.hitReads;
  } else {
    // Read before the pass over the samples, so a bad stats file is reported without waiting for
    // the replicates.
    mapping = readMappingStats(request.mappingStatsPath);
  }
  const std::vector<double> sums =
      writeReplicates(bootstrap + "/bootstraps.gz", samples, hits,
                      rowSources(hits, tables.transcripts), request.replicates);
  // Can run only after the replicates are written, because the same pass yields the sums. On a
  // mismatch the exception leaves the folder uncommitted.
  checkMeans(sums, results.transcripts, request.samplesPath, tableNames(outputBase)[0]);
  writeNames(bootstrap + "/names.tsv.gz", tables.transcripts);
  writeQuant(root + "/quant.sf", tables.transcripts);
  writeTextFile(root + "/aux_info/meta_info.json",
                metaInfo(mapping, tables.transcripts.size(), request.replicates));
  writeTextFile(root + "/cmd_info.json", cmdInfo(request, hitsPath, outputBase));
}

}  // namespace

void writeSalmonLayout(AtomicFolder& folder, const HitsCounts& hits, const TalvoResults& results,
                       const ExportTables& tables, const SamplesFileReader& samples,
                       const SalmonRequest& request, const std::string& hitsPath,
                       const std::string& outputBase) {
  // Only InputError is caught, as its text may name staged paths; other exceptions pass through
  // unchanged.
  try {
    writeLayoutFiles(folder, hits, results, tables, samples, request, hitsPath, outputBase);
  } catch (const InputError& error) {
    // The files are built in a hidden folder beside the final one: a message names each where
    // it was to be.
    std::string message = error.message();
    // The search goes on behind the inserted final name and not at its start, so the loop ends
    // even if that name contained the staging path. A message that names several files has each of
    // them replaced.
    for (std::size_t at = message.find(folder.path()); at != std::string::npos;
         at = message.find(folder.path(), at + folder.finalName().size()))
      message.replace(at, folder.path().size(), folder.finalName());
    throw InputError(message);
  }
}

}  // namespace talvo
