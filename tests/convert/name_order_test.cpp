// Reads in name order: the sorter gives its records back in byte order whatever its memory, and
// talvo-hits --name-order writes one hits file whatever order the reads come in, passes a file
// in that order through unchanged and leaves no sort file behind on any exit.
#include "convert/name_order.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "run_hits.hpp"
#include "test_support.hpp"

namespace {

using talvo::convert::NameOrder;
using talvo::convert::parseMemorySize;
using talvo::testing::BackgroundProgram;
using talvo::testing::listDir;
using talvo::testing::readFile;
using talvo::testing::runHits;
using talvo::testing::RunResult;
using talvo::testing::TempDir;
using talvo::testing::writeFile;

// Units are powers of 1024 in either case of the letter, and a bare number is bytes. The largest
// size here, 16777215T, is (2^24 - 1) * 2^40, just below 2^64.
TEST(NameOrder, ParsesMemorySizes) {
  const std::pair<const char*, std::uint64_t> good[] = {
      {"1", 1},           {"4096", 4096},         {"4K", 4096},
      {"4k", 4096},       {"512M", 512ull << 20}, {"2G", 2ull << 30},
      {"1g", 1ull << 30}, {"3T", 3ull << 40},     {"16777215T", 16777215ull << 40}};
  for (const auto& [text, bytes] : good) EXPECT_EQ(parseMemorySize(text), bytes) << text;
  // 16777217T is (2^24 + 1) * 2^40 bytes: multiplied in 64 bits it would wrap round to 1T, so the
  // overflow has to be noticed and not just the syntax. The last text exceeds 64 bits by its
  // digits alone.
  for (const char* bad :
       {"", "0", "0K", "K", "1.5G", "-1", "1KB", "1 G", "2X", "16777217T", "99999999999999999999"})
    EXPECT_EQ(parseMemorySize(bad), std::nullopt) << bad;
}

/// Hit records whose names share beginnings (one name the start of another, names alike for
/// their first 8 bytes, repeated names with other transcripts and a repeated record), shuffled.
std::vector<std::string> trickyRecords(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  // "read_000" is exactly 8 bytes, so the two longer stems agree with it for as many bytes and
  // only a later one tells them apart. "!" sorts below the digits and "~" above the letters, but
  // the newline that ends a name sorts below both: "a\n" comes before "a!\n".
  const char* stems[] = {"a", "a!", "a~", "read_000", "read_0000", "read_00001", "B", "z"};
  std::vector<std::string> records;
  for (std::size_t i = 0; i < count; ++i) {
    std::string record = ">" + std::string(stems[random() % std::size(stems)]);
    // Numbers come from half the count (0 to 2499 for 5000 records) and a quarter of the names
    // have none, so names repeat. `count` must be at least 2, or the modulus is zero.
    if (random() % 4 != 0) record += std::to_string(random() % (count / 2));
    record += "\n";
    // Zero to three transcripts; with none, the record is its name line alone.
    for (unsigned t = random() % 4; t > 0; --t) record += "T" + std::to_string(random() % 9) + "\n";
    records.push_back(record);
  }
  // The copy makes sure of one pair of identical records whatever the seed draws, and makes the
  // result one longer than `count`.
  records.push_back(records.front());
  std::shuffle(records.begin(), records.end(), random);
  return records;
}

// The expected text comes from sorting whole records, so records of one name are ordered by their
// transcripts. Each case then only varies how the sorter has to work: its memory, segments,
// threads and pieces.
TEST(NameOrder, GivesTheRecordsInByteOrderWhateverItsMemory) {
  const std::vector<std::string> records = trickyRecords(5000, 7);
  std::vector<std::string> sorted = records;
  // std::string compares its chars as unsigned bytes, which is the order asked of the sorter.
  std::sort(sorted.begin(), sorted.end());
  std::string expected;
  for (const std::string& r : sorted) expected += r;

  struct Case {
    std::uint64_t memory;
    std::size_t segment;  // entries sorted together as they come
    // Bounds on the runs written, both included. 0 and 0 demand that nothing is spilled; the wider
    // ranges leave room for what the sorter's own bookkeeping takes of the budget.
    std::size_t fewestRuns, mostRuns;
    unsigned threads = 0;   // that sort the last records held, in pieces
    std::size_t piece = 1;  // the least entries of a piece
  };
  // Held in memory only, in one segment and in many; a few runs; more runs than are merged at
  // once; a budget smaller than most records, which makes each a run of its own. The last
  // records held sorted on threads: all of them, in pieces of unequal size; those after many
  // segments; those after runs; too few of them for more than one piece.
  const Case cases[] = {{1 << 20, NameOrder::kSegmentEntries, 0, 0},
                        {1 << 20, 97, 0, 0},
                        {32 << 10, 50, 2, 10},
                        {1 << 10, NameOrder::kSegmentEntries, NameOrder::kMaxRuns + 1, 1000},
                        {24, 1, 4000, 6000},
                        {1 << 20, NameOrder::kSegmentEntries, 0, 0, 6, 7},
                        {1 << 20, 1500, 0, 0, 3, 100},
                        {32 << 10, 2000, 2, 10, 2, 1},
                        {1 << 20, NameOrder::kSegmentEntries, 0, 0, 4, 4000}};
  for (const Case& c : cases) {
    TempDir folder;
    std::string given;
    std::size_t runs = 0;
    {
      NameOrder order(c.memory, folder.path().string(), true, c.segment, c.threads, c.piece);
      // In pieces of whole records of every size, as the conversion hands them over.
      std::mt19937 random(11);
      // The inner loop moves `i` on, by 1 to 40 records a piece, and stops early at the end of the
      // records.
      for (std::size_t i = 0; i < records.size();) {
        std::string piece;
        for (std::size_t n = 1 + random() % 40; n > 0 && i < records.size(); --n)
          piece += records[i++];
        order.add(piece);
      }
      // Looked at while the sorter is alive and, in the small budgets, has spilled runs: a file
      // without a name is gone once its last descriptor closes, however the process ends.
      EXPECT_TRUE(listDir(folder.path()).empty()) << "a sort file has a name";
      order.finish([&given](std::string_view record) { given.append(record); });
      // Copied out before the brace below destroys the sorter, so that the folder can be looked at
      // once more after its destructor.
      runs = order.runsWritten();
    }
    EXPECT_EQ(given, expected) << "memory " << c.memory << ", segments of " << c.segment << ", "
                               << c.threads << " threads";
    EXPECT_GE(runs, c.fewestRuns) << "memory " << c.memory;
    EXPECT_LE(runs, c.mostRuns) << "memory " << c.memory;
    EXPECT_TRUE(listDir(folder.path()).empty());
  }
}

// With sorting off, runs must be given back in the order they were written, followed by what is
// still in memory. The 2 KiB budget forces runs; the 1 MiB one needs none.
TEST(NameOrder, UnsortedGivesTheRecordsInTheOrderTheyCame) {
  const std::vector<std::string> records = trickyRecords(3000, 8);
  std::string expected;
  for (const std::string& r : records) expected += r;
  for (const std::uint64_t memory : {std::uint64_t{1} << 20, std::uint64_t{2} << 10}) {
    TempDir folder;
    std::string given;
    NameOrder order(memory, folder.path().string(), false);
    // There are 3001 records, the 3000 asked for and the repeated one, so the last piece holds a
    // single record.
    for (std::size_t i = 0; i < records.size(); i += 3) {
      std::string piece;
      for (std::size_t j = i; j < std::min(i + 3, records.size()); ++j) piece += records[j];
      order.add(piece);
    }
    order.finish([&given](std::string_view record) { given.append(record); });
    EXPECT_EQ(given, expected) << "memory " << memory;
    EXPECT_EQ(order.runsWritten() > 0, memory < (1 << 20)) << "memory " << memory;
  }
}

// The constructor alone must throw: no record is added here. A conversion thus learns of an
// unusable folder before it has read its input, not at the first spill.
TEST(NameOrder, AFolderThatTakesNoFileFailsAtOnce) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  EXPECT_EQ(talvo::testing::inputErrorMessage([&] { NameOrder order(1 << 20, missing); }),
            "talvo-hits: cannot create a sort file in " + missing +
                " (TMPDIR): No such file or directory\n");
}

/// The threads that ran a test's rewrites.
struct ThreadsSeen {
  // Guards `ids`, as rewrites on several threads insert at the same time. The test reads the set
  // without it, after the sorter is destroyed.
  std::mutex lock;
  std::set<std::thread::id> ids;
};

/// A marked record, ">name\n\x01" and its transcripts after commas, becomes ">name" and those
/// transcripts, one a line; "-" instead leaves it out. An error on the record named in `fails`.
NameOrder::Rewrite markedRewrite(ThreadsSeen* threads = nullptr, std::string fails = "") {
  // `fails` is captured by value, so the rewrite can outlive this call; what `threads` points to
  // must outlive the rewrite.
  return [threads, fails](std::string_view record, std::string& text) {
    if (threads != nullptr) {
      const std::lock_guard<std::mutex> hold(threads->lock);
      threads->ids.insert(std::this_thread::get_id());
    }
    const std::size_t nameEnd = record.find('\n');
    // The name without its ">". The default, an empty `fails`, matches only an empty name, so no
    // record of these tests fails by accident.
    if (record.substr(1, nameEnd - 1) == fails)
      throw talvo::InputError("cannot rewrite " + fails + "\n");
    // Skips the newline and the marker, and drops the last newline. For ">r1_3\n\x01T3,U\n"
    // nameEnd is 5 and the size 12: 4 bytes from index 7, "T3,U". The record must have both the
    // marker and the final newline, or the unsigned length wraps.
    std::string_view rest = record.substr(nameEnd + 2, record.size() - nameEnd - 3);
    // Has to come before the name is appended: a record left out must add nothing to `text`, which
    // may already hold others.
    if (rest == "-") return;
    text.append(record.substr(0, nameEnd + 1));
    // The bound is inclusive, and the last item ends it by setting `at` to one past the size. For
    // "T3,U" `at` goes 0, 3, 5 and the loop stops, 5 being more than 4.
    for (std::size_t at = 0; at <= rest.size();) {
      const std::size_t comma = std::min(rest.find(',', at), rest.size());
      text.append(rest.substr(at, comma - at)) += '\n';
      at = comma + 1;
    }
  };
}

/// `count` records, every third one marked and every seventh of those left out by
/// markedRewrite, in an order of their own.
std::vector<std::string> withMarkedRecords(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> records;
  for (std::size_t i = 0; i < count; ++i) {
    // The index at the end keeps names distinct even where the random number repeats, so the
    // sorted order depends on names alone.
    std::string record = ">r" + std::to_string(random() % 100000) + "_" + std::to_string(i) + "\n";
    // 21 is 3 times 7, which makes it every seventh marked record, record 0 included: the case of
    // a single record therefore expects an empty text. The escapes end where they should because
    // neither "-" nor "T" is a hex digit; a transcript starting with A to F would be read as part
    // of the marker.
    if (i % 3 == 0)
      record += i % 21 == 0 ? "\x01-\n" : "\x01T" + std::to_string(i % 5) + ",U" + "\n";
    else
      record += "T" + std::to_string(i % 7) + "\n";
    records.push_back(record);
  }
  return records;
}

// Each case converts the same records twice: once with no rewriter given to finish, the callback
// rewriting each marked record as it comes out, and once with rewriters that the sorter may run on
// threads. Both must give the same text.
TEST(NameOrder, RewritesTheMarkedRecordsOnThreadsAsOneThreadWould) {
  struct Case {
    const char* name;
    std::size_t records;
    unsigned threads;
    std::size_t piece;     // the least records a thread rewrites
    std::uint64_t memory;  // below the records' size: runs, whose records come out marked
    bool sorted = true;
    bool onThreads = false;  // more than one thread rewrites
  };
  // Only marked records count towards a thread's share. 5 records hold two of them (0 and 3),
  // enough for two threads at a least piece of 1; 3000 hold 1000, which is just one piece of 1000.
  const Case cases[] = {
      {"one record, more threads than records", 1, 4, 1, 1 << 20},
      {"more threads than records", 5, 8, 1, 1 << 20, true, true},
      {"one thread", 3000, 0, 1, 1 << 20},
      {"pieces of unequal size", 3000, 3, 7, 1 << 20, true, true},
      {"too few for two pieces", 3000, 5, 1000, 1 << 20},
      {"after runs", 3000, 3, 7, 16 << 10, true, true},
      {"in the order they came", 3000, 6, 1, 1 << 20, false, true},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> records = withMarkedRecords(c.records, 5);
    TempDir folder;
    const auto given = [&](bool rewriting, ThreadsSeen* threads) {
      NameOrder order(c.memory, folder.path().string(), c.sorted, NameOrder::kSegmentEntries,
                      c.threads, 1);
      // This piece is the least for rewriting; the 1 passed to the constructor above is the least
      // for sorting.
      order.markRewrites('\x01', c.piece);
      for (const std::string& record : records) order.add(record);
      std::string text;
      std::size_t made = 0, stillMarked = 0;
      // What is still marked is rewritten on the way out, as HitsOutput does.
      const NameOrder::Rewrite onTheWay = markedRewrite();
      order.finish(
          [&](std::string_view record) {
            if (record[record.find('\n') + 1] == '\x01') {
              ++stillMarked;
              onTheWay(record, text);
            } else {
              text.append(record);
            }
          },
          rewriting ? std::function<NameOrder::Rewrite()>([&] {
            ++made;
            return markedRewrite(threads);
          })
                    : nullptr);
      // One rewriter at most for each thread and one for the caller of finish, so a rewriter with
      // state of its own need not be shared. With 0 threads that allows one.
      EXPECT_LE(made, c.threads + 1) << c.name;
      // Only the records of runs come out marked when they are rewritten.
      if (rewriting) {
        EXPECT_EQ(stillMarked > 0, order.runsWritten() > 0) << c.name;
      }
      return text;
    };
    ThreadsSeen threads;
    const std::string oneByOne = given(false, nullptr), atOnce = given(true, &threads);
    EXPECT_EQ(atOnce, oneByOne) << c.name;
    // A set of ids counts a thread once however many records it rewrites, so this tells whether
    // the work was really shared out, which equal texts cannot show.
    EXPECT_EQ(threads.ids.size() > 1, c.onThreads) << c.name;
    // A line of "-" alone would be the leave-out sign taken for a transcript.
    EXPECT_EQ(oneByOne.find("\n-\n"), std::string::npos) << c.name;
    EXPECT_EQ(oneByOne.find('\x01'), std::string::npos) << c.name;
  }
}

TEST(NameOrder, AnErrorOfARewriteComesOutOfFinishBeforeAnyRecord) {
  const std::vector<std::string> records = withMarkedRecords(2000, 6);
  // Record 999 is marked, as 999 is divisible by 3, and not one of those left out, as 999 % 21 is
  // 12. Its rewrite therefore gets to the name and throws.
  const std::string failing = records[999].substr(1, records[999].find('\n') - 1);
  // The name starts at index 1, its newline is at size + 1 and the marker at size + 2.
  ASSERT_EQ(records[999][failing.size() + 2], '\x01');
  // With 0 threads the rewrite throws on the calling thread; with 4 the error may arise on another
  // one, where it would end the program unless it is carried over to finish.
  for (const unsigned threads : {0u, 4u}) {
    TempDir folder;
    NameOrder order(1 << 20, folder.path().string(), true, NameOrder::kSegmentEntries, threads);
    order.markRewrites('\x01', 10);
    for (const std::string& record : records) order.add(record);
    std::size_t written = 0;
    EXPECT_EQ(talvo::testing::inputErrorMessage([&] {
                order.finish([&written](std::string_view) { ++written; },
                             [&failing] { return markedRewrite(nullptr, failing); });
              }),
              "cannot rewrite " + failing + "\n")
        << threads << " threads";
    // Records that sort before the failing one must be held back as well, so that no part of the
    // output is written ahead of an error.
    EXPECT_EQ(written, 0u) << threads << " threads";
  }
}

// finishInPieces gives the bytes finish gives, in pieces of whole records: sorted or in the
// order they came, rewritten or not, in one piece or in many (more than a wave of threads, and
// more than one per record), merged on threads or on this one, and after runs.
TEST(NameOrder, PiecesHoldTheRecordsThatFinishGivesOneByOne) {
  std::vector<std::string> records = trickyRecords(4000, 5);
  const std::vector<std::string> marked = withMarkedRecords(1500, 9);
  records.insert(records.end(), marked.begin(), marked.end());
  std::shuffle(records.begin(), records.end(), std::mt19937(3));
  struct Case {
    bool sorted;
    bool rewriting;
    std::uint64_t memory;
    unsigned threads;
    std::size_t pieceBytes;
    bool manyPieces;   // more than one piece is given
    bool fewerPieces;  // than records: the records held go in pieces, not those of runs
  };
  const Case cases[] = {{true, true, 1 << 20, 0, NameOrder::kOutputPiece, false, true},
                        {true, true, 1 << 20, 3, 1000, true, true},
                        {true, false, 1 << 20, 7, 64, true, true},
                        {true, true, 1 << 20, 15, 1, true, false},
                        {true, true, 16 << 10, 3, 1000, true, false},
                        {false, true, 1 << 20, 3, 1000, true, true},
                        {false, false, 16 << 10, 0, 1, true, false}};
  for (const Case& c : cases) {
    TempDir folder;
    const auto run = [&](bool inPieces, std::size_t& calls) {
      NameOrder order(c.memory, folder.path().string(), c.sorted, 700, c.threads, 1);
      // The marker is set even in the cases without a rewriter; there the marked records must pass
      // through both calls unchanged.
      order.markRewrites('\x01', 10);
      for (const std::string& record : records) order.add(record);
      std::string text;
      const auto write = [&](std::string_view piece) {
        ++calls;
        // A record that its rewrite leaves out comes as an empty one, one at a time.
        if (!piece.empty()) {
          // Holds for a piece of one record or of many: a record cut in two would leave a piece
          // that lacks one of the two ends.
          EXPECT_TRUE(piece.starts_with('>') && piece.ends_with('\n')) << piece;
        }
        text.append(piece);
      };
      const std::function<NameOrder::Rewrite()> rewrite =
          c.rewriting ? std::function<NameOrder::Rewrite()>([] { return markedRewrite(); })
                      : nullptr;
      if (inPieces) {
        // The thread count is given twice: the constructor's is for sorting what is held, this one
        // for making the pieces.
        order.finishInPieces(write, rewrite, c.threads, c.pieceBytes);
      } else {
        order.finish(write, rewrite);
      }
      return text;
    };
    // From here on `records` is the number of calls that finish made and hides the vector of that
    // name; the lambda above still reads the vector.
    std::size_t records = 0, pieces = 0;
    const std::string oneByOne = run(false, records), inPieces = run(true, pieces);
    const std::string what = std::string(c.sorted ? "sorted" : "unsorted") + ", " +
                             std::to_string(c.threads) + " threads, pieces of " +
                             std::to_string(c.pieceBytes) + " bytes";
    EXPECT_EQ(inPieces, oneByOne) << what;
    // The first case has a single piece because kOutputPiece is larger than all its records
    // together; a piece size of 1 byte instead closes a piece after every record.
    EXPECT_EQ(pieces > 1, c.manyPieces) << what;
    if (c.fewerPieces) {
      EXPECT_LT(pieces, records) << what;
    } else {
      EXPECT_LE(pieces, records) << what;
    }
  }
}

/// The lines of one read of a SAM file.
struct Read {
  // All lines of a read are kept in one string, so sorting or shuffling reads never separates its
  // mates or alignments.
  std::string name;
  std::string lines;
};

constexpr int kTranscripts = 40;

std::string samHeader() {
  // GO:query declares that the lines of a read stand together, while SO:unsorted promises no order
  // among the reads.
  std::string header = "@HD\tVN:1.6\tSO:unsorted\tGO:query\n";
  // 400 bases hold every alignment drawn below: the furthest fragment starts at 50 and is 320
  // long, so it ends at 369.
  for (int t = 0; t < kTranscripts; ++t) header += "@SQ\tSN:T" + std::to_string(t) + "\tLN:400\n";
  return header;
}

/// Reads of random distinct names (whose byte order is not their numbers' order), single-end
/// reads with one to three alignments of equal or lower score, or proper pairs on one or two
/// transcripts at fragment lengths from 120 to 320; and some unaligned reads.
std::vector<Read> makeReads(int count, std::uint32_t seed, bool paired = false) {
  std::mt19937 random(seed);
  std::set<std::string> names;
  std::vector<Read> reads;
  const auto transcript = [&] { return "T" + std::to_string(random() % kTranscripts); };
  while (static_cast<int>(reads.size()) < count) {
    // Kinds 0 to 8 are aligned reads and 9 is unaligned. Kind 3 gets the suffix ".x", and "."
    // sorts below the digits: "r12.x" belongs between "r12" and "r123".
    const unsigned kind = random() % 10;
    const std::string name =
        (kind < 9 ? "r" : "u") + std::to_string(random() % (20 * count)) + (kind == 3 ? ".x" : "");
    // A name drawn before is dropped and another drawn, as two reads of one name would be taken
    // for one where they meet. With 20 times as many numbers as reads, repeats are few.
    if (!names.insert(name).second) continue;
    std::string lines;
    // Flag 4 is an unmapped single-end read; 77 and 141 are the first and second mate of a pair
    // with both unmapped.
    if (kind == 9) {
      lines = paired ? name + "\t77\t*\t0\t0\t*\t*\t0\t0\t*\t*\n" + name +
                           "\t141\t*\t0\t0\t*\t*\t0\t0\t*\t*\n"
                     : name + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n";
    } else if (!paired) {
      const unsigned alignments = 1 + random() % 3;
      for (unsigned a = 0; a < alignments; ++a) {
        // Flag 256 marks the alignments after the first as secondary. Each draws its score by
        // itself, from 0 to -2, so alignments of a read may tie or differ, and they may fall on
        // the same transcript.
        lines += name + (a == 0 ? "\t0\t" : "\t256\t") + transcript() + "\t" +
                 std::to_string(1 + random() % 300) + "\t1\t20M\t*\t0\t0\t*\t*\tAS:i:-" +
                 std::to_string(random() % 3) + "\n";
      }
    } else {
      const unsigned alignments = 1 + random() % 2;
      for (unsigned a = 0; a < alignments; ++a) {
        const std::string t = transcript();
        const int start = 1 + static_cast<int>(random() % 50);
        const int length = 120 + static_cast<int>(random() % 201);
        // The right mate's 20 bases end where the fragment ends: from start 1 and length 120 it
        // begins at 101 and covers 101 to 120. The least length of 120 keeps the mates from
        // overlapping.
        const std::string left = std::to_string(start), right = std::to_string(start + length - 20);
        const std::string size = std::to_string(length);
        // 99 is the forward first mate of a proper pair and 147 its reverse second mate; 355 and
        // 403 are the same with 256 added for a secondary alignment. The fragment length is
        // positive on the left mate and negative on the right one.
        lines += name + (a == 0 ? "\t99\t" : "\t355\t") + t + "\t" + left + "\t1\t20M\t=\t" +
                 right + "\t" + size + "\t*\t*\n";
        lines += name + (a == 0 ? "\t147\t" : "\t403\t") + t + "\t" + right + "\t1\t20M\t=\t" +
                 left + "\t-" + size + "\t*\t*\n";
      }
    }
    reads.push_back({name, lines});
  }
  return reads;
}

std::string samOf(const std::vector<Read>& reads) {
  std::string sam = samHeader();
  for (const Read& read : reads) sam += read.lines;
  return sam;
}

// Names are distinct, so the order is unique. It is also the byte order of the hit records, since
// the newline after a name sorts below every character used in names.
std::vector<Read> byName(std::vector<Read> reads) {
  std::sort(reads.begin(), reads.end(),
            [](const Read& a, const Read& b) { return a.name < b.name; });
  return reads;
}

std::vector<Read> shuffled(std::vector<Read> reads, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::shuffle(reads.begin(), reads.end(), random);
  return reads;
}

class NameOrderOfLayout : public ::testing::TestWithParam<bool> {};

// The reference is a file sorted beforehand and converted without --name-order, so the sorter is
// compared with a path that does not use it.
TEST_P(NameOrderOfLayout, WritesOneHitsFileWhateverTheReadOrder) {
  TempDir dir;
  const std::vector<Read> reads = makeReads(3000, 5, GetParam());
  const std::string sorted = writeFile(dir.file("sorted.sam"), samOf(byName(reads)));
  const std::string first = writeFile(dir.file("first.sam"), samOf(shuffled(reads, 1)));
  const std::string second = writeFile(dir.file("second.sam"), samOf(shuffled(reads, 2)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string standardInput;
  };
  const Case cases[] = {
      {"in memory", {"--name-order", first}, ""},
      {"through sort files", {"--name-order", "--sort-memory", "4K", second}, ""},
      {"parsed on threads, through sort files",
       {"--name-order", "--sort-memory", "4K", "-@", "3", first},
       ""},
      {"from a pipe", {"--name-order", "--sort-memory", "64K", "-"}, second},
      {"already in name order", {"--name-order", "--sort-memory", "4K", sorted}, ""},
  };
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--keep-unaligned"}}) {
    // A file in name order, converted as it comes: what every case writes.
    std::vector<std::string> args = options;
    args.push_back(sorted);
    const RunResult plain = runHits(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The input is the last argument, so this swaps the sorted file for a shuffled one under the
    // same options. If the outputs were equal, the cases below would pass without any sorting.
    args.back() = first;
    EXPECT_NE(runHits(args).out, plain.out) << "the shuffled reads give the same file unsorted";
    for (const Case& c : cases) {
      TempDir tmp;
      args = options;
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::string command = "TMPDIR=" + talvo::testing::quoted(tmp.path().string()) + " ";
      if (!c.standardInput.empty())
        command += "cat " + talvo::testing::quoted(c.standardInput) + " | ";
      command += talvo::testing::quoted(TALVO_HITS_EXE);
      for (const std::string& a : args) command += " " + talvo::testing::quoted(a);
      const RunResult run = talvo::testing::runProgram("/bin/sh", {"-c", command});
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
      EXPECT_EQ(run.out, plain.out) << c.name;
      EXPECT_EQ(run.err, plain.err) << c.name << ": the counts differ";
      EXPECT_TRUE(listDir(tmp.path()).empty()) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, NameOrderOfLayout, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PairedEnd" : "SingleEnd");
                         });

// The compressed bytes themselves are compared, not their contents: where the compressor cuts its
// input must not depend on sorting or threads, and the header must not carry the file's name,
// which differs here.
TEST(TalvoHitsNameOrder, CompressedOutputIsTheFileOfTheReadsInNameOrder) {
  TempDir dir;
  const std::vector<Read> reads = makeReads(3000, 9, true);
  const std::string sorted = writeFile(dir.file("sorted.sam"), samOf(byName(reads)));
  const std::string mixed = writeFile(dir.file("mixed.sam"), samOf(shuffled(reads, 3)));
  const RunResult plain = runHits({"-o", dir.file("plain.hits.gz"), sorted});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const RunResult ordered = runHits(
      {"--name-order", "--sort-memory", "8K", "-@", "2", "-o", dir.file("ordered.hits.gz"), mixed});
  ASSERT_EQ(ordered.status, 0) << ordered.err;
  const std::string expected = readFile(dir.file("plain.hits.gz"));
  // Keeps the comparison below from passing on two nearly empty files.
  EXPECT_GT(expected.size(), 1000u);
  EXPECT_EQ(readFile(dir.file("ordered.hits.gz")), expected);
}

/// Every file that process `pid` has open in `folder`.
std::vector<std::string> openFilesIn(int pid, const std::filesystem::path& folder) {
  // On Linux each entry of /proc/<pid>/fd links to the path of an open file, and still does for a
  // file with no name, which a listing of the folder cannot show. If the process is gone, the
  // iterator starts at its end and the list is empty.
  std::vector<std::string> files;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    // The links hold resolved paths, hence canonical, which needs the folder to exist. The added
    // "/" keeps a folder whose name merely begins alike from matching.
    if (!error && target.rfind(std::filesystem::canonical(folder).string() + "/", 0) == 0)
      files.push_back(target);
  }
  return files;
}

TEST(TalvoHitsNameOrder, AnErrorAfterSpilledRunsLeavesNoFile) {
  TempDir dir, tmp;
  const std::string sam = samOf(shuffled(makeReads(6000, 4), 6));
  // The header is cut off the second batch, so good reads follow the bad line directly. The 6000
  // reads ahead of it are far more than 2K holds, so runs exist when the error comes.
  const std::string bad =
      writeFile(dir.file("bad.sam"),
                sam + "broken\tline\n" + samOf(makeReads(10, 3)).substr(samHeader().size()));
  const std::string environment = "TMPDIR=" + tmp.path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;  // a piece of the message
  };
  const Case cases[] = {
      {"a bad line after spilled runs",
       {"--name-order", "--sort-memory", "2K", "-o", dir.file("out.hits"), bad},
       {environment},
       "bad.sam, line "},
      {"a TMPDIR that takes no file",
       {"--name-order", "-o", dir.file("out.hits"), bad},
       {"TMPDIR=" + dir.file("missing")},
       "talvo-hits: cannot create a sort file in " + dir.file("missing") +
           " (TMPDIR): No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = talvo::testing::runProgram(TALVO_HITS_EXE, c.args, c.env);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    // One newline means one message: the failure is reported once, with no second error from the
    // clean-up.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    // Only the input is left, so neither a finished nor a partial output stays beside it.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"bad.sam"}) << c.name;
    EXPECT_TRUE(listDir(tmp.path()).empty()) << c.name;
  }
}

TEST(TalvoHitsNameOrder, UsageErrors) {
  // 1023 is a valid size but one byte short of 1K, while 0 and 2X are no sizes at all; the user
  // gets the same message for all three.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--name-order", "--sort-memory", "0"}, "--sort-memory needs a size of at least 1K"},
      {{"--name-order", "--sort-memory", "1023"}, "--sort-memory needs a size of at least 1K"},
      {{"--name-order", "--sort-memory", "2X"}, "--sort-memory needs a size of at least 1K"},
  };
  for (const auto& [args, message] : cases) {
    const RunResult run = runHits(args);
    EXPECT_EQ(run.status, 1) << message;
    EXPECT_EQ(run.err.rfind(std::string("talvo-hits: ") + message, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

class SignalWhileSorting : public ::testing::TestWithParam<int> {};

// The signal must arrive while sort files are open and input is still expected, so the test feeds
// a named pipe, waits until a sort file shows among the program's descriptors and only then sends
// it.
TEST_P(SignalWhileSorting, LeavesNoFileBehind) {
  const int signal = GetParam();
  TempDir dir, tmp;
  const std::string fifo = dir.file("alignments.sam");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  BackgroundProgram run(TALVO_HITS_EXE,
                        {"--name-order", "--sort-memory", "4K", "-o", dir.file("out.hits"), fifo},
                        {"TMPDIR=" + tmp.path().string()});
  // The input comes in part; the stream stays open while the signal arrives.
  int writer = -1;
  // Opening a named pipe for writing without blocking fails until someone has it open for reading.
  // Retrying for up to 6000 times 10 ms, a minute, gives a failed test where a blocking open would
  // hang if the program had died.
  for (int i = 0; i < 6000 && writer < 0; ++i) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "talvo-hits did not open its input";
  // Back to blocking writes: the reads are more than a pipe holds, and a non-blocking write would
  // stop at a part of them.
  ASSERT_EQ(::fcntl(writer, F_SETFL, 0), 0);
  const std::string sam = samOf(makeReads(20000, 8));
  ASSERT_EQ(::write(writer, sam.data(), sam.size()), static_cast<ssize_t>(sam.size()));
  bool spilled = false;
  for (int i = 0; i < 6000 && !spilled; ++i) {
    // `writer` is still open, so the program has not seen the end of its input and cannot have
    // finished by itself.
    spilled = !openFilesIn(run.pid(), tmp.path()).empty();
    if (!spilled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(spilled) << "no sort file was opened";
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "a sort file has a name";

  run.sendSignal(signal);
  const RunResult r = run.wait();
  ::close(writer);
  // The program has to die of the signal itself, so that its parent can tell this from an ordinary
  // exit. The status follows the shells' convention: 130 for SIGINT, which is 2.
  EXPECT_EQ(r.signal, signal) << r.err;
  EXPECT_EQ(r.status, 128 + signal);
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "a sort file was left behind";
  // Only the pipe made by the test remains; no part of out.hits does.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"alignments.sam"});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileSorting,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // sigabbrev_np, a GNU extension, gives the name without "SIG", such as
                           // "INT", which is fit for a test name.
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
