// Kept samples: the samples file on its own, then talvo --samples and talvo-export --samples on
// the bundled example, checked against talvo's own tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "export/export.hpp"
#include "export/intervals.hpp"
#include "formats/number_format.hpp"
#include "formats/samples_file.hpp"
#include "platform/atomic_file.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::inputErrorMessage;
using testing::listDir;
using testing::number;
using testing::readFile;
using testing::runProgram;
using testing::RunResult;
using testing::runTalvo;
using testing::TempDir;
using testing::tsvRows;
using testing::writeFile;

/// The doubles of a gzip file of native doubles.
std::vector<double> gunzipDoubles(const std::string& path) {
  std::vector<double> values;
  // A file that cannot be opened gives an empty vector, so callers check the size before they
  // index into it.
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return values;
  double chunk[512];
  int got;
  // gzread returns the number of decompressed bytes, 0 at the end and -1 on an error, and both of
  // these end the loop. The chunk is 4096 bytes, a whole number of doubles, so a full read never
  // splits a value.
  while ((got = gzread(file, chunk, sizeof chunk)) > 0)
    values.insert(values.end(), chunk, chunk + got / static_cast<int>(sizeof(double)));
  gzclose(file);
  return values;
}

// Reads a gzip file in pieces and appends each by its length, so NUL bytes are kept. A file that
// cannot be opened gives an empty string, which then fails the caller's comparison.
std::string gunzipText(const std::string& path) {
  std::string text;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char chunk[4096];
  int got;
  while ((got = gzread(file, chunk, sizeof chunk)) > 0) text.append(chunk, got);
  gzclose(file);
  return text;
}

/// Writes a samples file of `nT` transcripts and `states` states whose value t of state s is
/// 100 s + t.
void writeCountingSamples(const std::string& path, std::uint64_t nT, std::uint64_t states,
                          std::uint64_t checksum) {
  AtomicFile file(path, "the samples file");
  const SamplesHeader header{nT, states, checksum};
  // The callback gets the descriptor to write to and returns an error number, here the one
  // writeStates hands back. A later test returns ENOSPC from the same place to force a failure.
  writeSamples(file, header, [&header](int fd) {
    return writeStates(fd, header, [](std::size_t s, std::span<double> out) {
      // With up to 100 transcripts no two values are equal, so a swapped state or transcript shows
      // up. State 1, transcript 2 holds 102.
      for (std::size_t t = 0; t < out.size(); ++t) out[t] = 100.0 * s + t;
    });
  });
  // Without the commit nothing would appear under `path`, so it comes last, after the header and
  // all states are written.
  file.commit();
}

// Reads eight bytes as a little-endian word whatever the byte order of the host: it starts at the
// highest byte, offset + 7, and shifts the lower ones in below it. The bytes 08 07 06 05 04 03 02
// 01 give 0x0102030405060708. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the bits already read. All eight bytes must lie inside the string.
std::uint64_t wordAt(const std::string& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

TEST(SamplesFile, HeaderIsLittleEndianAndStatesComeBackInOrder) {
  TempDir dir;
  const std::string path = dir.file("s.smp");
  // The eight bytes of the checksum all differ, so any wrong byte order in the header changes the
  // word read back.
  writeCountingSamples(path, 3, 5, 0x0102030405060708ULL);
  const std::string bytes = readFile(path);
  // This stops the test on a short file, since the lines below index into the bytes.
  ASSERT_EQ(bytes.size(), kSamplesHeaderBytes + 3 * 5 * 8);
  EXPECT_EQ(bytes.substr(0, 8), "TALVOSMP");
  EXPECT_EQ(wordAt(bytes, 8), 1u);  // version 1 and four zero bytes
  EXPECT_EQ(wordAt(bytes, 16), 3u);
  EXPECT_EQ(wordAt(bytes, 24), 5u);
  EXPECT_EQ(wordAt(bytes, 32), 0x0102030405060708ULL);
  // State 1, transcript 2, is the sixth double after the header.
  EXPECT_EQ(std::bit_cast<double>(wordAt(bytes, kSamplesHeaderBytes + 5 * 8)), 102.0);

  const SamplesFileReader reader(path);
  EXPECT_EQ(reader.header().transcripts, 3u);
  EXPECT_EQ(reader.header().states, 5u);
  EXPECT_EQ(reader.header().idChecksum, 0x0102030405060708ULL);
  std::vector<double> state(3);
  // State 4 is the last of the five, so the reader has to skip the header and four states of three
  // doubles. The vector is sized to the number of transcripts beforehand.
  reader.readState(4, state);
  EXPECT_EQ(state, (std::vector<double>{400, 401, 402}));
}

TEST(SamplesFile, DamagedFilesAreRefusedWithTheirName) {
  TempDir dir;
  const std::string good = dir.file("good.smp");
  writeCountingSamples(good, 2, 3, 7);
  const std::string bytes = readFile(good);
  std::string otherVersion = bytes;
  // Byte 8 is the lowest byte of the version word that follows the eight magic bytes, so this
  // turns version 1 into version 2 and leaves the rest intact.
  otherVersion[8] = 2;
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  // The good file has 2 x 3 doubles, 48 bytes, after a header of 40, so 88 in all. Taking one
  // double off gives the 80 bytes of the truncated case and adding eight zero bytes the 96 of the
  // longer one. Each message begins with the quote that closes the file name.
  const std::vector<Case> cases = {
      {"empty", "", "' is not a talvo samples file.\n"},
      {"text", "transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n",
       "' is not a talvo samples file.\n"},
      {"version", otherVersion, "' has format version 2; this talvo reads version 1.\n"},
      {"truncated", bytes.substr(0, bytes.size() - 8),
       "' is damaged: its header gives 2 transcripts and 3 states, its size is 80 bytes.\n"},
      {"longer", bytes + std::string(8, '\0'),
       "' is damaged: its header gives 2 transcripts and 3 states, its size is 96 bytes.\n"},
  };
  for (const Case& c : cases) {
    const std::string path = writeFile(dir.file(c.name), c.content);
    const std::string message = inputErrorMessage([&] { SamplesFileReader reader(path); });
    // Only the part from the file name on is compared. The name must be in the message, so that a
    // user with several samples files knows which one is refused.
    EXPECT_NE(message.find("'" + path + c.message), std::string::npos) << c.name << ": " << message;
  }
  EXPECT_EQ(inputErrorMessage([&] { SamplesFileReader reader(dir.file("missing")); }),
            "Error: cannot read the samples file '" + dir.file("missing") +
                "': No such file or directory.\n");
}

TEST(SamplesFile, AFailedCopyOfTheStatesIsAnErrorAndLeavesNothing) {
  TempDir dir;
  const std::string path = dir.file("s.smp");
  const std::string message = inputErrorMessage([&] {
    // The AtomicFile lives inside the lambda, so it is destroyed before the folder is listed
    // below. That listing therefore shows what a failed write leaves behind, temporary files
    // included.
    AtomicFile file(path, std::string("the samples file"));
    // The callback writes nothing and reports a full disk. writeSamples has to turn that number
    // into the error, or the commit on the next line would put an incomplete file in place.
    writeSamples(file, {1, 1, 0}, [](int) { return ENOSPC; });
    file.commit();
  });
  EXPECT_EQ(message, "Error: cannot write the samples file '" + path +
                         "': " + std::strerror(ENOSPC) + ".\n");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

TEST(SamplesFile, ChecksumTellsIdListsApart) {
  // The other lists are near misses of this one: the same letters split elsewhere, another order,
  // both ids joined, an extra empty id, and a trailing NUL. The last is built with an explicit
  // length of 2, because a C string would drop the NUL and equal "c".
  const std::uint64_t base = transcriptIdChecksum({"ab", "c"});
  EXPECT_EQ(base, transcriptIdChecksum({"ab", "c"}));
  for (const std::vector<std::string>& other : std::vector<std::vector<std::string>>{
           {"a", "bc"}, {"c", "ab"}, {"abc"}, {"ab", "c", ""}, {"ab", std::string("c\0", 2)}})
    EXPECT_NE(transcriptIdChecksum(other), base);
}

/// The bundled example run with --samples, exported with its salmon layout.
class KeptSamples : public testing::SharedFolderTest<KeptSamples> {
  // prepare() is private, so the base template needs this friendship to call it.
  friend class testing::SharedFolderTest<KeptSamples>;

 protected:
  // Runs talvo-export with the options first, then the shared a.hits, then `base`. Only the base
  // varies, so a test can export into its own folder while it reads the shared hits file.
  static RunResult exportWith(const std::vector<std::string>& options, const std::string& base) {
    std::vector<std::string> args = options;
    args.push_back(file("a.hits"));
    args.push_back(base);
    return runProgram(TALVO_EXPORT_EXE, args);
  }

 private:
  // Builds what the tests share and returns the reason for a failure, or an empty string on
  // success. The order matters: talvo writes the tables and a.smp from a.hits, and talvo-export
  // then needs all of them.
  static std::string prepare() {
    const std::string demo = readFile(TALVO_DEMO_HITS);
    if (demo.empty()) return "cannot read the bundled example";
    writeFile(file("a.hits"), demo);
    // The number of threads is fixed because the chain depends on it; a test below uses three
    // threads to get a different one.
    const RunResult talvo =
        runTalvo({"--samples", file("a.smp"), file("a.hits"), file("a")}, {"OMP_NUM_THREADS=2"});
    if (talvo.status != 0) return "talvo failed: " + talvo.err;
    // 1024 replicates are all the states of the run, so the bootstrap file can be compared with
    // the posterior means without a sampling error.
    const RunResult exported =
        exportWith({"--samples", file("a.smp"), "--replicates", "1024"}, file("a"));
    // Anything on standard error counts as a failure too, even with status 0.
    if (exported.status != 0 || !exported.err.empty())
      return "talvo-export failed: " + exported.err;
    return "";
  }
};

TEST_F(KeptSamples, MeanOfEachTranscriptsStatesIsItsPosteriorMean) {
  const auto table = tsvRows(readFile(file("a.talvo")));
  const SamplesFileReader samples(file("a.smp"));
  ASSERT_EQ(samples.header().transcripts, table.size() - 1);
  ASSERT_EQ(samples.header().states, 1024u);
  std::vector<std::string> ids;
  for (std::size_t row = 1; row < table.size(); ++row) ids.push_back(table[row][0]);
  // The checksum covers the ids in the order of the table's rows, so this also ties column t of
  // the samples to row t + 1 of the table.
  EXPECT_EQ(samples.header().idChecksum, transcriptIdChecksum(ids));

  // The mean is taken over the states themselves and the logarithm afterwards, as the mean of the
  // logs would be another number. The result is compared as text with log_mu_gibbs, column 2, in
  // the same six-digit format.
  std::vector<double> sums(ids.size(), 0.0), state(ids.size());
  for (std::uint64_t s = 0; s < 1024; ++s) {
    samples.readState(s, state);
    for (std::size_t t = 0; t < ids.size(); ++t) sums[t] += state[t];
  }
  for (std::size_t t = 0; t < ids.size(); ++t)
    EXPECT_EQ(formatGeneral6(std::log(sums[t] / 1024)), table[t + 1][2]) << ids[t];
}

TEST_F(KeptSamples, ReplicatesAreTheStatesInReadCountsAndAverageToThePosteriorCounts) {
  const auto quant = tsvRows(readFile(file("a.salmon/quant.sf")));
  const auto posterior = tsvRows(readFile(file("a.posterior.tsv")));
  ASSERT_EQ(quant[0],
            (std::vector<std::string>{"Name", "Length", "EffectiveLength", "TPM", "NumReads"}));
  ASSERT_EQ(quant.size(), posterior.size());
  const std::size_t rows = quant.size() - 1;
  const std::vector<double> replicates =
      gunzipDoubles(file("a.salmon/aux_info/bootstrap/bootstraps.gz"));
  // The file holds one replicate after another, each with a value per row of quant.sf, so
  // replicate i of row r is at i x rows + r. A wrong size would make that index run past the end.
  ASSERT_EQ(replicates.size(), rows * 1024);

  const auto talvo = tsvRows(readFile(file("a.talvo")));
  int withoutHits = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    // The same transcripts as the posterior table, with its counts and TPM.
    ASSERT_EQ(quant[r + 1][0], posterior[r + 1][0]);
    EXPECT_EQ(quant[r + 1][2], posterior[r + 1][2]);
    // The two tables hold these columns in opposite order: TPM is column 3 and the count column 4
    // in quant.sf, the reverse in the posterior table.
    EXPECT_EQ(quant[r + 1][3], posterior[r + 1][4]);
    EXPECT_EQ(quant[r + 1][4], posterior[r + 1][3]);
    double sum = 0;
    for (std::size_t i = 0; i < 1024; ++i) sum += replicates[i * rows + r];
    const double estCounts = number(posterior[r + 1][3]);
    // A count of 0 has no finite logarithm, so it is checked apart: every replicate has to add up
    // to exactly 0.
    if (estCounts == 0) {
      EXPECT_EQ(sum, 0) << quant[r + 1][0];
      ++withoutHits;
      continue;
    }
    // est_counts comes from log_mu_gibbs, six significant digits of the log of the mean.
    double logMu = 0;
    for (const auto& row : talvo)
      if (row[0] == quant[r + 1][0]) logMu = number(row[2]);
    // Half a unit of the sixth significant digit of logMu: for 5.12345 it is 0.000005, for 12.3456
    // it is 0.00005. An error in the log is a relative error in the count, so logs are compared.
    // The added 5e-6 covers the rounding of est_counts itself to six digits, and the factor 1.001
    // a little floating-point noise.
    const double tolerance = 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(logMu))) - 5);
    EXPECT_LE(std::fabs(std::log(sum / 1024) - std::log(estCounts)), tolerance * 1.001 + 5e-6)
        << quant[r + 1][0];
  }
  EXPECT_EQ(withoutHits, 1);  // ENST0011.1 has no reads in the example
}

TEST_F(KeptSamples, FewerReplicatesAreEvenlySpacedStatesAndTheFolderIsReplaced) {
  // This exports over the same base, so a.salmon now holds 7 replicates in place of the 1024 that
  // prepare() asked for.
  ASSERT_EQ(exportWith({"--samples", file("a.smp"), "--replicates", "7"}, file("a")).status, 0);
  const std::vector<double> seven =
      gunzipDoubles(file("a.salmon/aux_info/bootstrap/bootstraps.gz"));
  const auto quant = tsvRows(readFile(file("a.salmon/quant.sf")));
  const std::size_t rows = quant.size() - 1;
  ASSERT_EQ(seven.size(), rows * 7);

  // Replicate i is state floor(i x 1024 / 7) times length x reads / 10^9.
  const auto talvo = tsvRows(readFile(file("a.talvo")));
  const SamplesFileReader samples(file("a.smp"));
  std::vector<double> state(samples.header().transcripts);
  const double reads = 1835;  // records of the example
  for (std::size_t i = 0; i < 7; ++i) {
    // Multiplying before dividing spreads the states over the whole chain: 0, 146, 292, 438, 585,
    // 731 and 877. With 1024 / 7 rounded down first, the last would be 876.
    samples.readState(i * 1024 / 7, state);
    for (std::size_t t = 0; t + 1 < talvo.size(); ++t) {
      // quant.sf need not list the transcripts in the order of talvo's table, which is the order
      // of the samples, so the row is looked up by name.
      std::size_t r = 0;
      while (r < rows && quant[r + 1][0] != talvo[t + 1][0]) ++r;
      ASSERT_LT(r, rows);
      // The doubles are compared exactly, so the grouping matters: length x reads / 1e9 is formed
      // first and then multiplied by the state. Another grouping could round differently in the
      // last bit.
      EXPECT_EQ(seven[i * rows + r], state[t] * (number(quant[r + 1][1]) * reads / 1e9))
          << i << " " << talvo[t + 1][0];
    }
  }
  const std::string meta = readFile(file("a.salmon/aux_info/meta_info.json"));
  EXPECT_NE(meta.find("\"num_bootstraps\": 7,"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"num_targets\": " + std::to_string(rows) + ","), std::string::npos);
  EXPECT_NE(meta.find("\"samp_type\": \"gibbs\""), std::string::npos);
  std::string names;
  for (std::size_t r = 0; r < rows; ++r) names += (r ? "\t" : "") + quant[r + 1][0];
  // The names form a single tab-separated line in the order of the rows of quant.sf, which is also
  // the order of the values inside each replicate.
  EXPECT_EQ(gunzipText(file("a.salmon/aux_info/bootstrap/names.tsv.gz")), names + "\n");
  EXPECT_NE(readFile(file("a.salmon/cmd_info.json")).find("\"replicates\": 7,"), std::string::npos);
  // Only the swapped-in folder is left: no hidden temporary or earlier one beside it.
  for (const std::string& name : listDir(folder())) EXPECT_NE(name[0], '.') << name;
}

TEST_F(KeptSamples, AFailedRenameLeavesTheEarlierTablesAndFolderAsTheyWere) {
  TALVO_STRACE_OR_SKIP(strace);
  TempDir dir;
  for (const std::string suffix : {".hits", ".talvo", ".amalgamated.talvo", ".gene.talvo"})
    std::filesystem::copy(file("a" + suffix), dir.file("a" + suffix));
  const std::string base = dir.file("a");
  for (const std::string suffix : {".abundance.tsv", ".posterior.tsv", ".gene.tsv"})
    writeFile(base + suffix, "earlier\n");
  std::filesystem::create_directory(base + ".salmon");
  writeFile(base + ".salmon/quant.sf", "earlier\n");
  const std::vector<std::string> before = listDir(dir.path());
  // Renames: three files inside the new folder, the earlier folder away, the new one in, then
  // the three tables. Failing the new folder's or the second table's leaves the earlier set.
  for (const char* failing : {"5", "7"}) {
    const RunResult r = runProgram(
        strace, {"-o", "/dev/null", "-e", std::string("inject=rename:error=EIO:when=") + failing,
                 TALVO_EXPORT_EXE, "--samples", file("a.smp"), base + ".hits", base});
    EXPECT_EQ(r.status, 1) << failing;
    EXPECT_NE(r.err.find("': Input/output error.\n"), std::string::npos) << r.err;
    EXPECT_EQ(listDir(dir.path()), before) << failing;
    EXPECT_EQ(listDir(base + ".salmon"), std::vector<std::string>{"quant.sf"}) << failing;
    EXPECT_EQ(readFile(base + ".salmon/quant.sf"), "earlier\n") << failing;
    for (const std::string suffix : {".abundance.tsv", ".posterior.tsv", ".gene.tsv"})
      EXPECT_EQ(readFile(base + suffix), "earlier\n") << failing << suffix;
  }
}

// One row per transcript of talvo's table, in its order: the mean is the posterior export's
// est_counts, the spread and the quantiles (R's type 7) those of all 1024 states in read counts.
TEST_F(KeptSamples, IntervalsAreThoseOfAllStatesInReadCounts) {
  const auto intervals = tsvRows(readFile(file("a.intervals.tsv")));
  const auto talvo = tsvRows(readFile(file("a.talvo")));
  const auto posterior = tsvRows(readFile(file("a.posterior.tsv")));
  ASSERT_EQ(intervals.size(), talvo.size());
  EXPECT_EQ(intervals[0], (std::vector<std::string>{"target_id", "mean_count", "sd_count", "q2.5",
                                                    "q97.5", "ess"}));
  const SamplesFileReader samples(file("a.smp"));
  // The file is read state by state, but the statistics are per transcript, so the values are
  // turned round here: chains[t][s] is state s of transcript t.
  std::vector<std::vector<double>> chains(talvo.size() - 1);
  std::vector<double> state(chains.size());
  for (std::uint64_t s = 0; s < 1024; ++s) {
    samples.readState(s, state);
    for (std::size_t t = 0; t < chains.size(); ++t) chains[t].push_back(state[t]);
  }
  for (std::size_t t = 0; t < chains.size(); ++t) {
    const std::vector<std::string>& row = intervals[t + 1];
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], talvo[t + 1][0]);
    // The posterior table may be in another order, so its row is found by id, starting after the
    // heading.
    std::size_t p = 1;
    while (p < posterior.size() && posterior[p][0] != row[0]) ++p;
    ASSERT_LT(p, posterior.size()) << row[0];
    EXPECT_EQ(row[1], posterior[p][3]) << row[0];
    const double mean = number(row[1]), low = number(row[3]), high = number(row[4]);
    EXPECT_LE(low, mean) << row[0];
    EXPECT_LE(mean, high) << row[0];
    // The counts of the replicates: mu x length x reads / 1e9.
    const double scale = number(posterior[p][1]) * 1835 / 1e9;
    std::vector<double> counts;
    double sum = 0;
    for (const double mu : chains[t]) counts.push_back(mu * scale);
    for (const double c : counts) sum += c;
    // The sum of squared deviations is divided by 1023, one less than the number of states, for
    // the sample standard deviation.
    double squares = 0;
    for (const double c : counts) squares += (c - sum / 1024) * (c - sum / 1024);
    // The quantiles below index into the counts by rank, so they need ascending order; the mean
    // and the spread do not.
    std::sort(counts.begin(), counts.end());
    // Positions 0.025 x 1023 = 25.575 and 0.975 x 1023 = 997.425.
    EXPECT_EQ(row[2], formatGeneral6(std::sqrt(squares / 1023))) << row[0];
    EXPECT_EQ(row[3], formatGeneral6(counts[25] + 0.575 * (counts[26] - counts[25]))) << row[0];
    EXPECT_EQ(row[4], formatGeneral6(counts[997] + 0.425 * (counts[998] - counts[997]))) << row[0];
    // The effective sample size is only bounded, not recomputed. The upper limit is 4 x 1024, so a
    // value above the number of states is accepted.
    EXPECT_GT(number(row[5]), 1) << row[0];
    EXPECT_LT(number(row[5]), 4096) << row[0];
  }
}

TEST_F(KeptSamples, IntervalsReadInBlocksOfAnySizeAreTheSame) {
  const HitsCounts hits = countHits(file("a.hits"));
  const TalvoResults results = readTalvoResults(file("a"));
  const ExportTables tables = computeExport(hits, results, file("a"));
  const SamplesFileReader samples(file("a.smp"));
  TempDir dir;
  for (const std::size_t block : {1, 3, 4096}) {
    const std::string path = dir.file("b" + std::to_string(block));
    AtomicFile out(path, "intervals");
    writeIntervals(out, samples, hits, tables.transcripts, block);
    out.commit();
    EXPECT_EQ(readFile(path), readFile(file("a.intervals.tsv"))) << block;
  }
}

// meta_info.json takes the read counts of talvo-hits --stats; without them, the hits file's.
TEST_F(KeptSamples, MetaInfoNamesTheVersionAndTheMappingRate) {
  const std::string meta = readFile(file("a.salmon/aux_info/meta_info.json"));
  EXPECT_NE(meta.find("\"talvo_version\": \"" TALVO_VERSION "\","), std::string::npos) << meta;
  EXPECT_NE(
      meta.find("\"num_processed\": 1835,\n  \"num_mapped\": 1835,\n  \"percent_mapped\": 100\n"),
      std::string::npos)
      << meta;
  // No fragment lengths where none are known.
  EXPECT_EQ(meta.find("frag_length"), std::string::npos) << meta;
  TempDir dir;
  const std::string stats = writeFile(
      dir.file("stats.json"),
      "{\n  \"program\": \"talvo-hits\",\n  \"alignment_records\": 5120,\n  \"reads\": 2400,\n"
      "  \"reads_with_alignment\": 1835,\n  \"records_written\": 1835,\n"
      "  \"frag_length_mean\": 201.5,\n  \"frag_length_sd\": 29.25,\n  \"frag_length_pairs\": "
      "1700,\n"
      "  \"frag_length_source\": \"learnt\"\n}\n");
  const std::string base = dir.file("m");
  for (const char* suffix : {".talvo", ".amalgamated.talvo", ".gene.talvo"})
    writeFile(base + suffix, readFile(file("a") + suffix));
  const RunResult r = exportWith({"--samples", file("a.smp"), "--mapping-stats", stats}, base);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string mapped = readFile(base + ".salmon/aux_info/meta_info.json");
  EXPECT_NE(
      mapped.find("\"num_processed\": 2400,\n  \"num_mapped\": 1835,\n  \"percent_mapped\": "
                  "76.4583,\n  \"frag_length_mean\": 201.5,\n  \"frag_length_sd\": 29.25\n}\n"),
      std::string::npos)
      << mapped;
  // With the mapper's counts of the sample's reads (salmon's stream leaves the unmapped out, so
  // talvo-hits saw only mapped reads): those, and talvo-hits' own counts beside them.
  writeFile(stats,
            "{\n  \"program\": \"talvo-hits\",\n  \"reads\": 1835,\n"
            "  \"reads_with_alignment\": 1835,\n  \"mapper\": \"salmon\",\n"
            "  \"mapper_reads\": 2500,\n  \"mapper_reads_mapped\": 1999\n}\n");
  const RunResult withMapper =
      exportWith({"--samples", file("a.smp"), "--mapping-stats", stats}, base);
  ASSERT_EQ(withMapper.status, 0) << withMapper.err;
  const std::string both = readFile(base + ".salmon/aux_info/meta_info.json");
  EXPECT_NE(both.find("\"num_processed\": 2500,\n  \"num_mapped\": 1999,\n  \"percent_mapped\": "
                      "79.96,\n  \"talvo_hits_reads\": 1835,\n"
                      "  \"talvo_hits_reads_with_alignment\": 1835\n}\n"),
            std::string::npos)
      << both;
}

/// The files of `dir` other than the ones a fixture made.
std::vector<std::string> newFiles(const TempDir& dir, const std::vector<std::string>& before) {
  // Reports only names that were added; a file that vanished or changed its content does not show
  // up here.
  std::vector<std::string> added;
  for (const std::string& name : listDir(dir.path()))
    if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
  return added;
}

TEST_F(KeptSamples, SamplesOfAnotherHitsFileOrRunAndBadCountsAreRefused) {
  TempDir dir;
  const std::string demo = readFile(TALVO_DEMO_HITS);
  // Same transcripts seen in another order: same count, other checksum.
  const std::size_t firstRecord = demo.find("\n>") + 1;
  std::vector<std::string> records;
  for (std::size_t at = firstRecord; at < demo.size();) {
    std::size_t next = demo.find("\n>", at);
    next = next == std::string::npos ? demo.size() : next + 1;
    records.push_back(demo.substr(at, next - at));
    at = next;
  }
  std::string reversed = demo.substr(0, firstRecord);
  for (auto r = records.rbegin(); r != records.rend(); ++r) reversed += *r;
  std::string fewer = demo.substr(0, firstRecord) + records[0];
  writeFile(dir.file("reversed.hits"), reversed);
  writeFile(dir.file("fewer.hits"), fewer);
  for (const char* sample : {"reversed", "fewer"}) {
    const std::string base = dir.file(sample);
    ASSERT_EQ(
        runTalvo({"--samples", base + ".smp", base + ".hits", base}, {"OMP_NUM_THREADS=2"}).status,
        0);
  }
  // The same hits file run again with three threads: another chain.
  ASSERT_EQ(runTalvo({"--samples", dir.file("other.smp"), file("a.hits"), dir.file("other")},
                     {"OMP_NUM_THREADS=3"})
                .status,
            0);
  const std::string copy = dir.file("a");
  for (const char* suffix : {".talvo", ".amalgamated.talvo", ".gene.talvo"})
    writeFile(copy + suffix, readFile(file("a") + suffix));
  const std::string noCounts = writeFile(dir.file("nocounts.json"), "{\"reads\": 10}\n");
  const std::string tooMany =
      writeFile(dir.file("toomany.json"), "{\"reads\": 10, \"reads_with_alignment\": 11}\n");
  const std::string halfMapper =
      writeFile(dir.file("halfmapper.json"),
                "{\"reads\": 10, \"reads_with_alignment\": 10, \"mapper_reads\": 12}\n");
  const std::string mapperTooMany =
      writeFile(dir.file("mappertoomany.json"),
                "{\"reads\": 10, \"reads_with_alignment\": 10, "
                "\"mapper_reads\": 12, \"mapper_reads_mapped\": 13}\n");
  // Values whose leading digits alone would read as a count, and lengths that are no lengths.
  struct BadStats {
    const char* name;
    const char* json;
    const char* key;
    const char* value;
  };
  const BadStats badStats[] = {
      {"exponent", "{\"reads\": 1.5e3, \"reads_with_alignment\": 1}", "reads", "1.5e3"},
      {"overflow", "{\"reads\": 10, \"reads_with_alignment\": 1e400}", "reads_with_alignment",
       "1e400"},
      {"fraction", "{\"reads\": 12.0, \"reads_with_alignment\": 1}", "reads", "12.0"},
      {"text", "{\"reads\": \"12\", \"reads_with_alignment\": 1}", "reads", "\"12\""},
      {"negative", "{\"reads\": -4, \"reads_with_alignment\": 1}", "reads", "-4"},
      {"too large", "{\"reads\": 99999999999999999999, \"reads_with_alignment\": 1}", "reads",
       "99999999999999999999"},
      {"infinite mean", "{\"reads\": 10, \"reads_with_alignment\": 1, \"frag_length_mean\": inf}",
       "frag_length_mean", "inf"},
      {"negative sd", "{\"reads\": 10, \"reads_with_alignment\": 1, \"frag_length_sd\": -3}",
       "frag_length_sd", "-3"},
      {"mapper exponent",
       "{\"reads\": 10, \"reads_with_alignment\": 1, \"mapper_reads\": 2e3, "
       "\"mapper_reads_mapped\": 1}",
       "mapper_reads", "2e3"},
  };
  // The demo's states with one value made negative, the next state's value of that transcript
  // raised by as much, so that their mean is the table's still; and one value not a number: the
  // third transcript of state 1, the tenth of state 5.
  const auto talvoRows = tsvRows(readFile(file("a.talvo")));
  const std::string states = readFile(file("a.smp"));
  const std::size_t nT = talvoRows.size() - 1;
  const auto at = [&](std::size_t s, std::size_t t) {
    return kSamplesHeaderBytes + (s * nT + t) * sizeof(double);
  };
  const auto craft = [&](const char* name, std::size_t s, std::size_t t, double value) {
    std::string bytes = states;
    double old = 0, next = 0;
    std::memcpy(&old, bytes.data() + at(s, t), sizeof old);
    std::memcpy(&next, bytes.data() + at(s + 1, t), sizeof next);
    next += old - value;
    std::memcpy(bytes.data() + at(s, t), &value, sizeof value);
    std::memcpy(bytes.data() + at(s + 1, t), &next, sizeof next);
    return writeFile(dir.file(name), bytes);
  };
  const std::string negative = craft("negative.smp", 0, 2, -65.6);
  const std::string notANumber = craft("nan.smp", 4, 9, std::nan(""));
  std::vector<std::pair<std::string, std::string>> statsCases;  // the file, the message's start
  for (const BadStats& bad : badStats) {
    const std::string path = writeFile(dir.file(std::string(bad.name) + ".json"), bad.json);
    statsCases.push_back({path, "Error: the mapping stats file '" + path + "' gives \"" + bad.key +
                                    "\" as '" + bad.value + "', which is not "});
  }
  const std::vector<std::string> before = listDir(dir.path());

  const std::string hits = file("a.hits");
  const std::string notStats = "' is not one of talvo-hits --stats: it needs the counts ";
  const std::string otherHits =
      "Error: the samples file '%s' does not belong to the hits file '" + hits + "': ";
  struct Case {
    std::vector<std::string> options;
    std::string message;  // %s stands for the samples file
  };
  const std::vector<Case> cases = {
      {{"--samples", dir.file("reversed.smp")},
       otherHits + "its transcript ids are not those of the hits file's reads.\n"},
      {{"--samples", dir.file("fewer.smp")}, otherHits + "it holds "},
      {{"--samples", dir.file("other.smp")},
       "Error: the samples file '%s' is not of the run that wrote '" + copy + ".talvo': "},
      {{"--samples", file("a.smp"), "--replicates", "0"},
       "Error: --replicates takes a whole number from 1 to 1024, not '0'.\n"},
      {{"--samples", file("a.smp"), "--replicates", "1025"},
       "Error: --replicates takes a whole number from 1 to 1024, not '1025'.\n"},
      {{"--replicates", "5"}, "Error: --replicates needs --samples FILE.\n"},
      {{"--samples", dir.file("none.smp")}, "Error: cannot read the samples file '%s': "},
      {{"--mapping-stats", noCounts}, "Error: --mapping-stats needs --samples FILE.\n"},
      {{"--samples", file("a.smp"), "--mapping-stats", dir.file("none.json")},
       "Error: cannot read the mapping stats file '" + dir.file("none.json") + "': "},
      {{"--samples", file("a.smp"), "--mapping-stats", noCounts},
       "Error: the mapping stats file '" + noCounts + notStats},
      {{"--samples", file("a.smp"), "--mapping-stats", tooMany},
       "Error: the mapping stats file '" + tooMany + notStats},
      {{"--samples", file("a.smp"), "--mapping-stats", halfMapper},
       "Error: the mapping stats file '" + halfMapper + "' needs both \"mapper_reads\" and "},
      {{"--samples", file("a.smp"), "--mapping-stats", mapperTooMany},
       "Error: the mapping stats file '" + mapperTooMany + "' needs both \"mapper_reads\" and "},
      {{"--samples", file("a.smp"), "--mapping-stats="},
       "Error: --mapping-stats needs a file name.\n"},
      {{"--samples", negative},
       "Error: the samples file '%s' is damaged: state 1 gives transcript '" + talvoRows[3][0] +
           "' the value -65.6, where talvo keeps a finite positive mu.\n"},
      {{"--samples", notANumber},
       "Error: the samples file '%s' is damaged: state 5 gives transcript '" + talvoRows[10][0] +
           "' the value nan, where talvo keeps a finite positive mu.\n"},
  };
  for (const auto& [stats, message] : statsCases) {
    const RunResult r = runProgram(
        TALVO_EXPORT_EXE, {"--samples", file("a.smp"), "--mapping-stats", stats, hits, copy});
    EXPECT_EQ(r.status, 1) << stats;
    EXPECT_EQ(r.err.rfind(message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(newFiles(dir, before), std::vector<std::string>{}) << stats;
  }
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back(hits);
    args.push_back(copy);
    const RunResult r = runProgram(TALVO_EXPORT_EXE, args);
    std::string expected = c.message;
    if (const auto at = expected.find("%s"); at != std::string::npos)
      expected.replace(at, 2, c.options[1]);
    EXPECT_EQ(r.status, 1) << c.options[1];
    EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(newFiles(dir, before), std::vector<std::string>{}) << c.options[1];
  }
}

// Worked by hand: L = 1 gives the prior's share 1 / 1.001 of 1.2 + 3 x sqrt(1.2 / 1024) =
// 1.3026981 reads, 1.3013967; L = 0.001 gives half of it, 0.6513490.
TEST(ZeroRule, NegligibleEmEstimatesAndPosteriorsOfThePriorAlone) {
  struct Case {
    double reads, scaledLength;
    bool em, priorAlone;
  };
  const Case cases[] = {
      {0, 1, true, true},
      {0.0099, 1, true, true},
      {0.01, 1, false, true},
      {1.3013, 1, false, true},
      {1.3015, 1, false, false},
      {0.6513, 0.001, false, true},
      {0.6514, 0.001, false, false},
      {5, 1e-6, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(emNegligible(c.reads), c.em) << c.reads;
    EXPECT_EQ(posteriorIsPriorAlone(c.reads, c.scaledLength), c.priorAlone)
        << c.reads << " " << c.scaledLength;
  }
}

// A hits file where talvo's EM leaves a transcript at a negligible size: B shares its 10 reads
// with A, which has 1000 of its own, while D and E keep the EM going. Reads per transcript
// (A, B, C, D, E unique; then the pairs): 1000, 0, 300, 500, 5; A+B 10, D+E 500. `aReads` gives
// A another number of reads of its own.
std::string negligibleHits(int aReads = 1000) {
  std::string text;
  for (const char* id : {"A", "B", "C", "D", "E"})
    text += std::string("@TranscriptMetaData ") + id + " 1000 true\n";
  text += "@GeneIsoforms G1 A B\n@GeneIsoforms G2 C\n@GeneIsoforms G3 D E\n";
  int read = 0;
  for (const auto& [count, transcripts] : std::vector<std::pair<int, std::string>>{{aReads, "A\n"},
                                                                                   {10, "A\nB\n"},
                                                                                   {300, "C\n"},
                                                                                   {500, "D\nE\n"},
                                                                                   {500, "D\n"},
                                                                                   {5, "E\n"}}) {
    for (int i = 0; i < count; ++i) text += ">r" + std::to_string(++read) + "\n" + transcripts;
  }
  return text;
}

// The reads of a `log_mu_em` or `log_mu_gibbs` field of talvo's table: mu times the scaled length.
double readsOf(const std::string& logMu, double scaledLength) {
  return std::exp(number(logMu)) * scaledLength;
}

TEST(ZeroRule, TheExportsReportNegligibleEstimatesAsZeroAndTalvosTablesKeepThem) {
  TempDir dir;
  const std::string hits = writeFile(dir.file("n.hits"), negligibleHits());
  const std::string base = dir.file("n");
  ASSERT_EQ(runTalvo({"--samples", base + ".smp", hits, base}, {"OMP_NUM_THREADS=2"}).status, 0);
  const RunResult r =
      runProgram(TALVO_EXPORT_EXE, {"--samples", base + ".smp", "--replicates", "50", hits, base});
  ASSERT_EQ(r.status, 0) << r.err;

  // talvo's table keeps B's estimates: a tiny EM estimate, a posterior mean of the prior alone.
  const double scaled = 1000.0 * 2315 / 1e9;
  const auto talvo = tsvRows(readFile(base + ".talvo"));
  ASSERT_EQ(talvo[2][0], "B");
  const double emReads = readsOf(talvo[2][1], scaled);
  const double posteriorReads = readsOf(talvo[2][2], scaled);
  ASSERT_GT(emReads, 0);
  ASSERT_LT(emReads, 1e-8);
  ASSERT_GT(posteriorReads, 0.5);
  ASSERT_TRUE(posteriorIsPriorAlone(posteriorReads, scaled)) << posteriorReads;

  // Rows A to E; the exports give B 0 everywhere, and every other transcript its own value.
  const auto abundance = tsvRows(readFile(base + ".abundance.tsv"));
  const auto posterior = tsvRows(readFile(base + ".posterior.tsv"));
  const auto quant = tsvRows(readFile(base + ".salmon/quant.sf"));
  const auto intervals = tsvRows(readFile(base + ".intervals.tsv"));
  ASSERT_EQ(abundance.size(), 6u);
  ASSERT_EQ(abundance[2][0], "B");
  EXPECT_EQ(abundance[2][3], "0");
  EXPECT_EQ(abundance[2][4], "0");
  EXPECT_EQ(posterior[2][3], "0");
  EXPECT_EQ(posterior[2][4], "0");
  EXPECT_EQ(quant[2][3], "0");
  EXPECT_EQ(quant[2][4], "0");
  ASSERT_EQ(intervals[2][0], "B");
  for (int column = 1; column <= 4; ++column) EXPECT_EQ(intervals[2][column], "0") << column;
  double emTpm = 0, posteriorTpm = 0;
  for (std::size_t row = 1; row < abundance.size(); ++row) {
    if (row == 2) continue;
    // E, with 5 reads of its own, keeps its estimates; the TPM of the rest add up to a million.
    EXPECT_GT(number(abundance[row][3]), 1) << abundance[row][0];
    EXPECT_GT(number(posterior[row][3]), 1) << posterior[row][0];
    EXPECT_NEAR(number(abundance[row][3]), readsOf(talvo[row][1], scaled),
                1e-5 * number(abundance[row][3]));
    emTpm += number(abundance[row][4]);
    posteriorTpm += number(posterior[row][4]);
  }
  EXPECT_NEAR(emTpm, 1e6, 5);
  EXPECT_NEAR(posteriorTpm, 1e6, 5);
  // The gene of A and B has A's counts.
  const auto genes = tsvRows(readFile(base + ".gene.tsv"));
  ASSERT_EQ(genes[1][0], "G1");
  EXPECT_EQ(genes[1][1], abundance[1][3]);
  EXPECT_EQ(genes[1][3], posterior[1][3]);

  // B's replicates are 0, every other transcript's positive.
  const std::vector<double> replicates =
      gunzipDoubles(base + ".salmon/aux_info/bootstrap/bootstraps.gz");
  ASSERT_EQ(replicates.size(), 5u * 50);
  for (std::size_t i = 0; i < replicates.size(); ++i) {
    if (i % 5 == 1)
      EXPECT_EQ(replicates[i], 0) << i;
    else
      EXPECT_GT(replicates[i], 0) << i;
  }
}

// With 20 reads of its own for A, B's 10 shared reads still pull it a little when the EM stops:
// it leaves B at about 0.0008 reads, far above where it leaves an absent transcript of the
// first fixture but below a hundredth of a read, and the abundance table reports 0 for it. The
// posterior mean, which the data took beyond the prior's share, keeps its value.
TEST(ZeroRule, AnEmEstimateBelowAHundredthOfAReadIsExportedAsZero) {
  TempDir dir;
  const std::string hits = writeFile(dir.file("s.hits"), negligibleHits(20));
  const std::string base = dir.file("s");
  ASSERT_EQ(runTalvo({hits, base}, {"OMP_NUM_THREADS=2"}).status, 0);
  const RunResult r = runProgram(TALVO_EXPORT_EXE, {hits, base});
  ASSERT_EQ(r.status, 0) << r.err;

  const double scaled = 1000.0 * 1335 / 1e9;
  const auto talvo = tsvRows(readFile(base + ".talvo"));
  ASSERT_EQ(talvo[2][0], "B");
  const double emReads = readsOf(talvo[2][1], scaled);
  const double posteriorReads = readsOf(talvo[2][2], scaled);
  ASSERT_GT(emReads, 1e-5);
  ASSERT_LT(emReads, 0.01);
  ASSERT_FALSE(posteriorIsPriorAlone(posteriorReads, scaled)) << posteriorReads;

  const auto abundance = tsvRows(readFile(base + ".abundance.tsv"));
  const auto posterior = tsvRows(readFile(base + ".posterior.tsv"));
  ASSERT_EQ(abundance.size(), 6u);
  ASSERT_EQ(abundance[2][0], "B");
  EXPECT_EQ(abundance[2][3], "0");
  EXPECT_EQ(abundance[2][4], "0");
  EXPECT_NEAR(number(posterior[2][3]), posteriorReads, 1e-4 * posteriorReads);
  double emTpm = 0;
  for (std::size_t row = 1; row < abundance.size(); ++row) emTpm += number(abundance[row][4]);
  EXPECT_NEAR(emTpm, 1e6, 5);
  // The gene of A and B has A's counts alone.
  const auto genes = tsvRows(readFile(base + ".gene.tsv"));
  ASSERT_EQ(genes[1][0], "G1");
  EXPECT_EQ(genes[1][1], abundance[1][3]);
}

// On a full disk each file of the salmon layout is named where it was to be, not in the hidden
// folder the layout is built in, and nothing is left. The disk is a small tmpfs, filled up but
// for `pages` pages of 4 KiB: one replicate of the example's 12 transcripts takes a page per file.
TEST_F(KeptSamples, AFullDiskNamesTheLayoutsFileWhereItWasToBe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  const std::string disk = dir.file("disk");
  std::filesystem::create_directory(disk);
  if (std::system(("mount -t tmpfs -o size=256k tmpfs '" + disk + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string base = disk + "/out";
  for (const char* suffix : {".talvo", ".amalgamated.talvo", ".gene.talvo"})
    writeFile(base + suffix, readFile(file("a") + suffix));
  const std::vector<std::string> before = listDir(disk);
  const std::string filler = disk + "/filler";
  std::vector<std::string> named;
  for (int pages = 0; pages <= 5; ++pages) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string page(4096, 'x');
    off_t size = 0;
    while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size()))
      size += static_cast<off_t>(page.size());
    EXPECT_EQ(::ftruncate(fd, size - pages * 4096), 0);
    ::close(fd);
    const RunResult r = exportWith({"--samples", file("a.smp"), "--replicates", "1"}, base);
    ::unlink(filler.c_str());
    EXPECT_EQ(r.status, 1) << pages;
    const std::string start = "Error: cannot write the salmon layout '" + base + ".salmon/";
    const std::string end = "': " + std::string(std::strerror(ENOSPC)) + ".\n";
    if (r.err.rfind(start, 0) == 0 && r.err.size() > start.size() + end.size() &&
        r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
      named.push_back(r.err.substr(start.size(), r.err.size() - start.size() - end.size()));
    else if (r.err.rfind("Error: cannot write the exported table '" + base, 0) != 0)
      ADD_FAILURE() << pages << " pages: " << r.err;
    EXPECT_EQ(listDir(disk), before) << pages;
  }
  std::system(("umount '" + disk + "'").c_str());
  // The layout's files in the order they are written, a page each.
  EXPECT_EQ(named, (std::vector<std::string>{"aux_info/bootstrap/bootstraps.gz",
                                             "aux_info/bootstrap/names.tsv.gz", "quant.sf",
                                             "aux_info/meta_info.json", "cmd_info.json"}));
}

TEST(KeptSamplesCli, SamplesInAMissingFolderStopBeforeTheWork) {
  TempDir dir;
  const RunResult r =
      runTalvo({"--samples", dir.file("none/s.smp"), TALVO_DEMO_HITS, dir.file("out")},
               {"OMP_NUM_THREADS=2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot write the samples file '" + dir.file("none/s.smp") +
                       "': folder '" + dir.file("none") + "' does not exist.\n");
  EXPECT_EQ(r.out.find("Transposing"), std::string::npos) << r.out;
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
  // Command lines of no usage: --samples needs its file and both arguments, and is spelt whole.
  const std::string usage =
      "Usage: talvo hits_file output_base\nTry 'talvo --help' for more information.\n";
  const std::pair<std::vector<std::string>, std::string> wrong[] = {
      {{"--samples", dir.file("s.smp"), TALVO_DEMO_HITS},
       "talvo: option '--samples' needs a value\n" + usage},
      {{"--sample", dir.file("s.smp"), TALVO_DEMO_HITS, dir.file("out")},
       "talvo: unknown option '--sample'\n" + usage}};
  for (const auto& [args, message] : wrong) {
    const RunResult r = runTalvo(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
  }
}

}  // namespace
}  // namespace talvo
