#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "input/byte_source.hpp"
#include "input/combinations.hpp"
#include "input/hits_reader.hpp"

namespace talvo {
namespace {

/// Gives out `text` in pieces of at most `piece` bytes; then, when `failure` is not empty, throws
/// it as an InputError instead of ending.
class TextSource : public ByteSource {
 public:
  TextSource(std::string text, std::size_t piece, std::string failure)
      : text_(std::move(text)), piece_(piece), failure_(std::move(failure)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, text_.size() - at_});
    if (n == 0 && !failure_.empty()) throw InputError(failure_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0, piece_;
  std::string failure_;
};

/// Everything the input phase shows of a stream: the transcript numbering, the combinations, the
/// counts and the progress lines, or the error and the progress lines before it.
struct Counted {
  std::vector<std::string> ids;
  std::vector<std::vector<std::int32_t>> rows;
  std::vector<std::int32_t> counts;
  std::string progress;
  std::string error;

  bool operator==(const Counted&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counted& c) {
  const std::size_t shown = std::min<std::size_t>(c.progress.size(), 120);
  out << "error '" << c.error << "', progress of " << c.progress.size() << " bytes ending '"
      << c.progress.substr(c.progress.size() - shown) << "', ids";
  for (const std::string& id : c.ids) out << " " << id;
  out << ", rows";
  for (std::size_t k = 0; k < c.rows.size(); ++k) {
    out << " {";
    for (const std::int32_t t : c.rows[k]) out << " " << t;
    out << " }x" << c.counts[k];
  }
  return out;
}

Counted count(const std::string& text, std::size_t blockSize, std::size_t piece, unsigned threads,
              const std::string& failure = "") {
  Counted c;
  std::ostringstream progress;
  try {
    HitsFile file(std::make_unique<TextSource>(text, piece, failure), blockSize);
    HitsHeader header;
    const std::string firstLine = readHitsHeader(file, header);
    TranscriptIndex index;
    CombinationCounter counter(progress);
    countHitRecords(file, firstLine, index, counter, threads);
    const ReadCombinations read = counter.finishReading(index.size());
    c.ids = index.ids();
    for (std::int64_t k = 0; k < read.M.rows; ++k)
      c.rows.emplace_back(read.M.row(k).begin(), read.M.row(k).end());
    c.counts = read.counts;
  } catch (const InputError& e) {
    c.error = e.what();
  }
  c.progress = progress.str();
  return c;
}

/// Many short records with repeats, a long id and a long read name, some empty records, a record
/// of many transcripts and ids with '>' inside them.
std::string mixedRecords(const char* lineEnd) {
  const std::string end = lineEnd;
  std::string text = "@TranscriptMetaData T1 1500 true" + end + ">r0 T99 ignored" + end;
  text += "T1" + end + "T1" + end;
  for (int read = 1; read < 120; ++read) {
    text += ">r" + std::to_string(read) + (read % 11 == 0 ? std::string(70, 'n') : "") + end;
    if (read % 13 == 0) continue;  // an empty record
    for (int hit = 0; hit <= read % 4; ++hit)
      text += "T" + std::to_string((read * 7 + hit * 5) % 23) + (hit % 2 ? "\t" : end);
    if (read % 29 == 0) text += std::string(90, 'L') + " a>b" + end;
    if (read % 37 == 0)
      for (int t = 0; t < 80; ++t) text += "W" + std::to_string(t % 50) + " ";
  }
  return text;
}

const char* const kAnnounced = "@EndRecord\n@TranscriptMetaData T1 1500 true\n>r1\nT1\n>r2\nT2\n";

TEST(ThreadedRecords, GiveWhatOneThreadGives) {
  // Stretches are cut at about a block: at small blocks every boundary falls somewhere inside
  // a read name, a transcript id, a line end or a run of white space.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"mixed records", mixedRecords("\n")},
      {"CR LF line ends", mixedRecords("\r\n")},
      {"first record only", "@TranscriptMetaData T1 1 true\n>r1\nT1 T2 T1\n"},
      {"no records after the first line", "@TranscriptMetaData T1 1 true\n>r1\n"},
      {"empty records", "@TranscriptMetaData T1 1 true\n>a\n>b\nT1\n>c\n>d\n"},
      {"announced end", std::string(kAnnounced) + ">@EndRecord 2\n"},
      {"end line, then white space", std::string(kAnnounced) + ">@EndRecord 2\r\n  \n"},
      {"wrong count at the end", std::string(kAnnounced) + ">@EndRecord 3\n"},
      {"no count at the end", std::string(kAnnounced) + ">@EndRecord\n"},
      {"words after the end", std::string(kAnnounced) + ">@EndRecord 2\n>r3\nT3\n"},
      {"end line missing", std::string(kAnnounced) + ">r3\nT3\n"},
      {"end word as a read name without an announcement",
       "@TranscriptMetaData T1 1 true\n>r1\nT1\n>@EndRecord 1\nT2\n"},
  };
  for (const auto& c : cases) {
    const Counted want = count(c.text, HitsFile::kDefaultBlockSize, 1 << 20, 1);
    if (std::string(c.what) == "mixed records") {
      ASSERT_TRUE(want.error.empty()) << want.error;
      ASSERT_GT(want.rows.size(), 30u);
    }
    for (const std::size_t blockSize : {1, 2, 3, 5, 8, 17, 64, 100, 1000})
      for (const unsigned threads : {2u, 3u, 9u})
        EXPECT_EQ(count(c.text, blockSize, 7, threads), want)
            << c.what << ", block size " << blockSize << ", threads " << threads;
  }
}

TEST(ThreadedRecords, ExpectedErrorsAndCounts) {
  // The one-thread reader's answers, which the case table above holds the threads to.
  const Counted end = count(std::string(kAnnounced) + ">@EndRecord 2\n", 3, 7, 4);
  EXPECT_EQ(end.error, "");
  EXPECT_EQ(end.counts, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(count(std::string(kAnnounced) + ">@EndRecord 3\n", 3, 7, 4).error,
            "Error reading hits file: its end line gives '3' as the number of records, but 2 "
            "come before it.\n");
  // On an error the progress lines of the last 32 reads, which wait to be counted, are lost;
  // the threads hold theirs back as long.
  std::string forty = "@EndRecord\n@TranscriptMetaData T1 1 true\n";
  std::string lines;
  for (int read = 1; read <= 40; ++read) {
    forty += ">r" + std::to_string(read) + "\nT" + std::to_string(read) + "\n";
    if (read <= 8)
      lines += "Found " + std::to_string(read) + " transcripts in " + std::to_string(read) +
               " transcript combinations.\r";
  }
  for (const unsigned threads : {1u, 4u}) {
    const Counted wrong = count(forty + ">@EndRecord 41\n", 16, 7, threads);
    EXPECT_EQ(wrong.error,
              "Error reading hits file: its end line gives '41' as the number of records, but 40 "
              "come before it.\n");
    EXPECT_EQ(wrong.progress, lines) << threads;
    EXPECT_EQ(count(forty + ">@EndRecord 40\n", 16, 7, threads).counts.size(), 40u);
  }
}

TEST(ThreadedRecords, AFailingSourceIsReportedAfterTheRecordsBeforeIt) {
  // The source fails after the text: the records ended before the failure are counted, with
  // their progress lines, the one in progress is not, and the error comes out as it was thrown.
  const std::string failure = "Error reading hits file: Input/output error.\n";
  for (const std::string& text :
       {mixedRecords("\n"), mixedRecords("\n") + ">cut", mixedRecords("\n") + "T7",
        std::string(kAnnounced) + ">@EndRecord 2\n", std::string(kAnnounced) + ">@EndRecord 2"}) {
    for (const std::size_t blockSize : {1, 4, 16, 100, 4096}) {
      const Counted want = count(text, blockSize, 5, 1, failure);
      ASSERT_EQ(want.error, failure);
      for (const unsigned threads : {2u, 5u})
        EXPECT_EQ(count(text, blockSize, 5, threads, failure), want)
            << "block size " << blockSize << ", threads " << threads;
    }
  }
}

}  // namespace
}  // namespace talvo
