// SAM text read on threads: the hits file of any thread count is the one of a single thread,
// with the reads in the order of their lines, and errors name the line they are on.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "run_hits.hpp"
#include "test_support.hpp"

namespace {

using talvo::testing::asWritten;
using talvo::testing::readFile;
using talvo::testing::runHits;
using talvo::testing::RunResult;
using talvo::testing::TempDir;
using talvo::testing::writeFile;

constexpr int kReferences = 40;
constexpr int kReads = 30000;  // some 9 MB of SAM: several blocks for every thread

std::string referenceName(int r) { return "T" + std::to_string(r + 1); }

/// A SAM file of reads with one to three alignments of equal score, one read in five without
/// a score, and the hits file that it gives: each read's distinct references in order of
/// their first record. `headerLines` is set to the number of header lines.
struct ManyReads {
  std::string sam;
  std::string hits;
  int headerLines = 0;
};

/// The SAM header of the references, all `length` bases long, and their lines in the hits file.
ManyReads headerOf(int length) {
  ManyReads made;
  made.sam = "@HD\tVN:1.6\tSO:unsorted\n";
  for (int r = 0; r < kReferences; ++r) {
    made.sam += "@SQ\tSN:" + referenceName(r) + "\tLN:" + std::to_string(length) + "\n";
    made.hits +=
        "@TranscriptMetaData " + referenceName(r) + " " + std::to_string(length) + " true\n";
  }
  made.headerLines = kReferences + 1;
  return made;
}

ManyReads manyReads() {
  ManyReads made = headerOf(500);
  made.sam += "@PG\tID:test\tPN:test\n";
  made.headerLines = kReferences + 2;
  const std::string sequence(100, 'A');
  const std::string quality(100, 'I');
  std::uint32_t state = 12345;
  auto draw = [&state](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  for (int read = 0; read < kReads; ++read) {
    const std::string name = "read" + std::to_string(read);
    const std::uint32_t alignments = 1 + draw(3);
    const bool scored = draw(5) != 0;
    std::vector<std::uint32_t> seen;
    made.hits += ">" + name + "\n";
    for (std::uint32_t a = 0; a < alignments; ++a) {
      const std::uint32_t reference = draw(kReferences);
      made.sam += name + "\t" + (a == 0 ? "0" : "256") + "\t" + referenceName(reference) + "\t" +
                  std::to_string(1 + draw(400)) + "\t3\t100M\t*\t0\t0\t" + sequence + "\t" +
                  quality + (scored ? "\tAS:i:-4" : "") + "\n";
      if (std::find(seen.begin(), seen.end(), reference) == seen.end()) {
        seen.push_back(reference);
        made.hits += referenceName(reference) + "\n";
      }
    }
  }
  return made;
}

/// The SAM text compressed as BGZF, as `bgzip` writes it.
void writeBgzf(const std::string& path, const std::string& text) {
  BGZF* out = bgzf_open(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(bgzf_write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(bgzf_close(out), 0);
}

std::string withCarriageReturns(const std::string& text) {
  std::string result;
  for (char c : text) result += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return result;
}

/// The text with its line `number` (from 1) replaced by `line`.
std::string replaceLine(const std::string& text, int number, const std::string& line) {
  std::size_t start = 0;
  for (int n = 1; n < number; ++n) start = text.find('\n', start) + 1;
  return text.substr(0, start) + line + text.substr(text.find('\n', start));
}

const std::vector<std::string> kThreads = {"0", "1", "3", "8"};

TEST(ThreadedSam, EveryThreadCountWritesTheSingleThreadHitsFile) {
  TempDir dir;
  const ManyReads reads = manyReads();
  writeFile(dir.file("reads.sam"), reads.sam);
  writeFile(dir.file("crlf.sam"), withCarriageReturns(reads.sam));
  writeFile(dir.file("no-last-feed.sam"), reads.sam.substr(0, reads.sam.size() - 1));
  writeBgzf(dir.file("reads.sam.gz"), reads.sam);
  struct Case {
    const char* name;
    std::string input;
    bool pipe;
  };
  const Case cases[] = {
      {"SAM file", dir.file("reads.sam"), false},
      {"SAM through a pipe", dir.file("reads.sam"), true},
      {"SAM with CR LF line ends", dir.file("crlf.sam"), false},
      {"SAM whose last line has no line feed", dir.file("no-last-feed.sam"), true},
      {"BGZF-compressed SAM", dir.file("reads.sam.gz"), false},
      {"BGZF-compressed SAM through a pipe", dir.file("reads.sam.gz"), true},
  };
  for (const Case& c : cases) {
    for (const std::string& threads : kThreads) {
      const std::string out = dir.file("out.hits");
      std::vector<std::string> args = {"-@", threads, "-o", out};
      if (!c.pipe) args.push_back(c.input);
      const RunResult run = runHits(args, c.pipe ? c.input : "");
      ASSERT_EQ(run.status, 0) << c.name << ", -@ " << threads << ": " << run.err;
      EXPECT_TRUE(readFile(out) == asWritten(reads.hits)) << c.name << ", -@ " << threads;
      EXPECT_NE(run.err.find(": 30000 reads in "), std::string::npos) << run.err;
    }
  }
}

TEST(ThreadedSam, ErrorsNameTheirLineOnAnyThreadCount) {
  TempDir dir;
  const ManyReads reads = manyReads();
  const int first = reads.headerLines + 1;
  const int lines = static_cast<int>(std::count(reads.sam.begin(), reads.sam.end(), '\n'));
  const std::string bad = "broken\t0\tT1\tnot-a-position\t3\t100M\t*\t0\t0\t*\t*";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"bad first record", replaceLine(reads.sam, first, bad),
       "line " + std::to_string(first) + ": not a valid SAM record"},
      {"bad record in a late block", replaceLine(reads.sam, 51234, bad),
       "line 51234: not a valid SAM record"},
      {"bad last record", replaceLine(reads.sam, lines, bad),
       "line " + std::to_string(lines) + ": not a valid SAM record"},
      {"blank line", replaceLine(reads.sam, 30001, ""), "line 30001: not a valid SAM record"},
      {"read that appears again", reads.sam + "read7\t0\tT1\t1\t3\t100M\t*\t0\t0\t*\t*\n",
       "line " + std::to_string(lines + 1) + ": read 'read7' appears again after other reads"},
      // htslib reads such a name as no reference at all, which would leave the read out.
      {"alignment to a reference that the header lacks",
       replaceLine(reads.sam, 51234, "lost\t0\tT99\t1\t3\t100M\t*\t0\t0\t*\t*"),
       "line 51234: the alignment names the reference 'T99', which no @SQ line of the header "
       "gives"},
      {"mate on a reference that the header lacks",
       replaceLine(reads.sam, first, "lost\t1\tT1\t1\t3\t100M\tT0\t9\t0\t*\t*"),
       "line " + std::to_string(first) + ": the alignment names the reference 'T0', which"},
  };
  for (const Case& c : cases) {
    writeFile(dir.file("bad.sam"), c.text);
    for (const std::string& threads : kThreads) {
      for (const bool pipe : {false, true}) {
        const std::string out = dir.file("out.hits");
        std::vector<std::string> args = {"-@", threads, "-o", out};
        if (!pipe) args.push_back(dir.file("bad.sam"));
        const RunResult run = runHits(args, pipe ? dir.file("bad.sam") : "");
        const std::string where = std::string(c.name) + ", -@ " + threads + (pipe ? ", pipe" : "");
        EXPECT_EQ(run.status, 1) << where;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << where << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << where << run.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << where;
      }
    }
  }
}

// An error stops talvo-hits at once, though the reader waits for more of the stream: here the
// writer's first 1.5 MB hold a bad line, then it writes nothing for a minute.
TEST(ThreadedSam, AnErrorStopsTheReaderAtOnceBehindASlowWriter) {
  TempDir dir;
  const ManyReads reads = manyReads();
  const int bad = reads.headerLines + 10;
  writeFile(dir.file("bad.sam"),
            replaceLine(reads.sam, bad, "broken\t0\tT1\tnowhere\t3\t100M\t*\t0\t0\t*\t*"));
  const std::string script =
      "mkfifo slow || exit 3; (head -c 1500000 bad.sam; exec sleep 60) > slow & writer=$!; "
      "timeout 20 " +
      talvo::testing::quoted(TALVO_HITS_EXE) +
      " -@ \"$1\" -o out.hits - < slow; status=$?; kill $writer; rm slow; exit $status";
  for (const std::string threads : {"1", "3"}) {
    const RunResult run = talvo::testing::runProgram(
        "/bin/sh",
        {"-c", "cd " + talvo::testing::quoted(dir.path()) + " && " + script, "sh", threads});
    EXPECT_EQ(run.status, 1) << "-@ " << threads << " (124: it waited for the writer)";
    EXPECT_NE(
        run.err.find("standard input, line " + std::to_string(bad) + ": not a valid SAM record"),
        std::string::npos)
        << run.err;
  }
}

// A full disk is told as such, also when the pool's threads compress and write the blocks.
TEST(ThreadedSam, WritingGzipToAFullDeviceSaysTheDiskIsFull) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  TempDir dir;
  writeFile(dir.file("reads.sam"), manyReads().sam);
  std::filesystem::create_symlink("/dev/full", dir.file("full.hits.gz"));
  // htslib leaves the pieces of a BGZF stream whose writer thread failed unfreed; a sanitized
  // build is told to pass over what it allocated, and only that.
  const std::string suppressions = writeFile(dir.file("lsan.supp"), "leak:libhts.so\n");
  for (const std::string& threads : kThreads) {
    const RunResult run = talvo::testing::runProgram(
        TALVO_HITS_EXE, {"-@", threads, "-o", dir.file("full.hits.gz"), dir.file("reads.sam")},
        {"LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions});
    EXPECT_EQ(run.status, 1) << "-@ " << threads;
    EXPECT_EQ(run.err, "talvo-hits: cannot write " + dir.file("full.hits.gz") +
                           ": No space left on device\n")
        << "-@ " << threads;
  }
}

/// One SAM line without sequence and qualities.
std::string samLine(const std::string& name, int flag, int reference, int position,
                    int matePosition, int score) {
  return name + "\t" + std::to_string(flag) + "\t" + referenceName(reference) + "\t" +
         std::to_string(position) + "\t3\t20M\t=\t" + std::to_string(matePosition) +
         "\t0\t*\t*\tAS:i:" + std::to_string(score) + "\n";
}

/// Paired reads of 20 records each, the mates of their proper pairs at the read's two ends and
/// discordant mates between, and in their midst one read of 40000 records (2.4 MB, more than
/// two blocks of text and many batches of records): whatever the block or batch size, its
/// boundaries cut reads and part the mates of pairs. The hits file lists, for each read, the
/// transcript of its first pair and that of its second unless the second scores lower.
ManyReads longPairedReads() {
  ManyReads made = headerOf(5000);
  const auto addRead = [&made](const std::string& name, int noise, int read) {
    const int first = read % kReferences, second = (read * 7 + 3) % kReferences;
    const int secondScore = read % 3 == 0 ? -9 : -2;  // the pairs score -4, and -11 or -4
    made.sam += samLine(name, 99, first, 100, 300, -2);
    made.sam += samLine(name, 355, second, 200, 400, -2);
    for (int n = 0; n < noise; ++n)
      made.sam += samLine(name, 321, (read + n) % kReferences, 9, 9, 0);
    made.sam += samLine(name, 403, second, 400, 200, secondScore);
    made.sam += samLine(name, 147, first, 300, 100, -2);
    made.hits += ">" + name + "\n" + referenceName(first) + "\n";
    if (secondScore == -2) made.hits += referenceName(second) + "\n";
  };
  for (int read = 0; read < 3000; ++read) {
    if (read == 1500) addRead("long", 39996, read);
    addRead("pair" + std::to_string(read), 16, read);
  }
  return made;
}

TEST(ThreadedSam, ReadsAndPairsAcrossBlockBoundariesAreJoined) {
  TempDir dir;
  const ManyReads reads = longPairedReads();
  const std::string path = writeFile(dir.file("pairs.sam"), reads.sam);
  for (const std::string& threads : kThreads) {
    for (const bool pipe : {false, true}) {
      const std::string out = dir.file("out.hits");
      std::vector<std::string> args = {"-@", threads, "-o", out};
      if (!pipe) args.push_back(path);
      const RunResult run = runHits(args, pipe ? path : "");
      const std::string where = "-@ " + threads + (pipe ? ", pipe" : "");
      ASSERT_EQ(run.status, 0) << where << ": " << run.err;
      EXPECT_TRUE(readFile(out) == asWritten(reads.hits)) << where;
      EXPECT_NE(run.err.find(": 3001 reads in 100000 alignment records; 3001 hit records"),
                std::string::npos)
          << where << ": " << run.err;
    }
  }
}

/// Runs `script` with /bin/sh in `folder`, $HITS and $TALVO naming the programs.
RunResult runScript(const std::string& folder, const std::string& script) {
  using talvo::testing::quoted;
  return talvo::testing::runProgram(
      "/bin/sh", {"-c", "cd " + quoted(folder) + " && HITS=" + quoted(TALVO_HITS_EXE) +
                            " && TALVO=" + quoted(TALVO_EXE) + " && " + script});
}

// A hits stream cut anywhere, by `head -c` or by talvo-hits killed on its way, never becomes
// tables: talvo refuses it and writes nothing; the whole stream gives the tables.
TEST(ThreadedSam, ACutHitsStreamNeverBecomesTables) {
  TempDir dir;
  // 200000 reads of one record each: some 3.5 MB of hits, written out a MiB at a time.
  ManyReads reads = headerOf(500);
  for (int read = 0; read < 200000; ++read)
    reads.sam += samLine("single" + std::to_string(read), 0, read % kReferences, 1, 0, 0);
  writeFile(dir.file("big.sam"), reads.sam);
  const RunResult whole = runHits({"-@", "2", "-o", dir.file("whole.hits"), dir.file("big.sam")});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::size_t size = std::filesystem::file_size(dir.file("whole.hits"));
  const std::string cut =
      "Error reading hits file: it ends before the end line that its header announces; the "
      "program that wrote it stopped early.\n";
  struct Case {
    const char* what;
    std::string script;
    std::string error;  // talvo's standard error; empty: the tables are written
  };
  const auto head = [](std::size_t bytes) {
    return "head -c " + std::to_string(bytes) + " whole.hits | \"$TALVO\" -q /dev/stdin out/s";
  };
  const Case cases[] = {
      {"the whole stream", head(size), ""},
      {"cut in the header", head(300), "Error. Malformed hits file.\n"},
      {"cut among the records", head(size / 2), cut},
      {"cut before the end line", head(size - 15), cut},
      {"cut in the end line", head(size - 3),
       "Error reading hits file: its end line gives '2000' as the number of records, but "
       "200000 come before it.\n"},
      {"talvo-hits killed on its way",
       "mkfifo in || exit 3; (cat big.sam; exec sleep 60) > in & writer=$!; "
       "timeout -s KILL 3 \"$HITS\" -@ 2 - < in | \"$TALVO\" -q /dev/stdin out/s; "
       "status=$?; kill $writer; rm in; exit $status",
       cut},
      // A mapper that dies leaves whole lines that talvo-hits cannot tell from an end; the
      // guard of the documented pipe adds a line that it refuses.
      {"a mapper killed on its way, behind the guard",
       "{ sh -c 'head -c 6000000 big.sam; kill -9 $$' || echo 'the mapper failed'; } "
       "| \"$HITS\" -@ 2 | \"$TALVO\" -q /dev/stdin out/s",
       cut},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.file("out"));
    std::filesystem::create_directory(dir.file("out"));
    const RunResult run = runScript(dir.path(), c.script);
    const std::vector<std::string> tables = talvo::testing::listDir(dir.file("out"));
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
      EXPECT_FALSE(tables.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(run.status, 1) << c.what;
    // talvo's message is on standard error (the shell may tell of the killed job before or
    // after it).
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.what << ": " << run.err;
    EXPECT_TRUE(tables.empty()) << c.what << ": " << tables.front();
  }
}

/// The bytes that a writer flushing its buffer whenever it holds 1 MiB or more after a piece
/// has written out of `pieces`.
std::string flushedBytes(const std::vector<std::string>& pieces) {
  std::string written, buffer;
  for (const std::string& piece : pieces) {
    buffer += piece;
    if (buffer.size() < (std::size_t{1} << 20)) continue;
    written += buffer;
    buffer.clear();
  }
  return written;
}

// Standard output shows what was written out before an error: the records before the read
// that appears again, flushed at the same bytes as when each piece of a record ('>', the name,
// the line feed, each transcript line) is written on its own.
TEST(ThreadedSam, StandardOutputBeforeAnErrorIsFlushedAtTheSameBytes) {
  TempDir dir;
  const ManyReads header = headerOf(5000);
  std::string sam = header.sam;
  std::vector<std::string> pieces = {header.hits + "@EndRecord\n"};
  // 5 MB of records of single reads, the name of one of them again two reads after the records
  // pass 4 MiB: the last write-out before the error falls among the reads of its block.
  constexpr int kSingleReads = 300000;
  int again = 0;
  std::size_t bytes = pieces[0].size();
  std::vector<std::string> lines;
  for (int read = 0; read < kSingleReads; ++read) {
    const std::string name = "single" + std::to_string(read);
    lines.push_back(samLine(name, 0, read % kReferences, 1, 0, 0));
    for (const std::string& piece :
         {std::string(">"), name, std::string("\n"), referenceName(read % kReferences) + "\n"}) {
      pieces.push_back(piece);
      bytes += piece.size();
    }
    if (again == 0 && bytes >= std::size_t{4} << 20) again = read + 2;
  }
  pieces.resize(1 + 4 * static_cast<std::size_t>(again));
  const std::string repeated = "single" + std::to_string(again - 1000);
  lines.insert(lines.begin() + again, samLine(repeated, 0, 1, 1, 0, 0));
  for (const std::string& line : lines) sam += line;
  const std::string path = writeFile(dir.file("again.sam"), sam);
  const std::string expected = flushedBytes(pieces);
  ASSERT_EQ(expected.size() >> 20, 4u);
  for (const std::string& threads : kThreads) {
    const RunResult run = runHits({"-@", threads, path});
    EXPECT_EQ(run.status, 1) << "-@ " << threads;
    EXPECT_NE(run.err.find("read '" + repeated + "' appears again"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out == expected)
        << "-@ " << threads << ": " << run.out.size() << " bytes, not " << expected.size();
  }
}

}  // namespace
