// The real executable on broken, hostile and merely unusual input. What the format rejects ends
// with one message on standard error, exit status 1, no table and no sample trace; what it
// accepts, however odd, gives the same tables as the plain layout of the same reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

using namespace std::string_literals;
using testing::BackgroundProgram;
using testing::listDir;
using testing::readFile;
using testing::RunResult;
using testing::runTalvo;
using testing::TempDir;
using testing::writeFile;

const char* const kMalformed = "Error. Malformed hits file.\n";
const char* const kTableSuffixes[] = {".talvo", ".amalgamated.talvo", ".gene.talvo"};

std::string missingLength(const std::string& id) {
  return "Error: transcript '" + id +
         "' has hits but not found in @TranscriptMetaData header section.\n";
}

const char* const kHeader =
    "@TranscriptMetaData ENST0001.1 1830 true\n"
    "@TranscriptMetaData ENST0002.1 1650 true\n"
    "@TranscriptMetaData ENST0003.2 920 true\n"
    "@GeneIsoforms GENE_A ENST0001.1 ENST0002.1\n"
    "@GeneIsoforms GENE_B ENST0003.2\n"
    "@IdenticalTranscripts ENST0001.1 ENST0002.1\n";

/// kHeader and reads hitting one, two or three of its transcripts.
std::string smallHits() {
  std::string text = kHeader;
  for (int i = 0; i < 300; ++i) {
    text += ">r" + std::to_string(i) + "\nENST0001.1\n";
    if (i % 2) text += "ENST0002.1\n";
    if (i % 3 == 0) text += "ENST0003.2\n";
  }
  return text;
}

/// Bytes of no text format: an executable's magic number, then bytes of every value.
std::string binaryBytes() {
  std::string bytes = "\177ELF\2\1\1"s + std::string(9, '\0');
  std::uint32_t state = 12345;
  for (int i = 0; i < 100000; ++i) {
    state = state * 1103515245u + 12345u;
    bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

/// A folder for one run: the hits file, the output base and a TMPDIR of its own.
struct Sandbox {
  TempDir dir;
  TempDir tmp;

  std::string base() const { return dir.file("out"); }
  std::string hits() const { return dir.file("in.hits"); }
  std::string writeHits(const std::string& text) const { return writeFile(hits(), text); }
  std::vector<std::string> env() const { return {"TMPDIR=" + tmp.path().string()}; }
  RunResult run(const std::string& hitsPath) const { return runTalvo({hitsPath, base()}, env()); }
  std::string table(int i) const { return readFile(base() + kTableSuffixes[i]); }
};

/// The error run left one message, status 1, no table and no trace.
void expectCleanError(const Sandbox& box, const RunResult& r, const std::string& message,
                      const std::vector<std::string>& files, const std::string& name) {
  EXPECT_EQ(r.status, 1) << name;
  EXPECT_EQ(r.err, message) << name;
  EXPECT_EQ(listDir(box.dir.path()), files) << name;
  EXPECT_TRUE(listDir(box.tmp.path()).empty()) << name << ": the sample trace was left behind";
}

TEST(HostileInput, RejectedFilesGiveOneMessageAndNoFiles) {
  const std::string hits = smallHits();
  const std::string megabyte(1 << 20, 'x');
  std::string distinctIds = ">r1\n";
  for (int i = 0; i < 1000000; ++i) distinctIds += "t" + std::to_string(i) + " ";
  struct Case {
    const char* name;
    std::string hits;
    std::string message;
  };
  const Case cases[] = {
      {"binary file", binaryBytes(), kMalformed},
      {"empty file", "", kMalformed},
      {"NUL byte in a header keyword", "@Transcript\0MetaData T1 100 true\n>r\nT1\n"s, kMalformed},
      {"NUL byte in a transcript id without a length", kHeader + ">r\nENST0001.1\0x\n"s,
       missingLength("ENST0001.1\0x"s)},
      {"megabyte header line of no known kind", "@Bogus " + megabyte + "\n>r\nENST0001.1\n",
       kMalformed},
      {"megabyte header line and no records", "@GeneIsoforms G1 " + megabyte, kMalformed},
      {"file cut in its header", hits.substr(0, std::string(kHeader).size() - 20), kMalformed},
      {"file cut inside the last transcript id", hits.substr(0, hits.rfind("ENST") + 6),
       missingLength("ENST00")},
      // A million distinct ids on one record: read, numbered and collapsed into one combination
      // of a million transcripts, then the first of them has no length.
      {"a million distinct ids on one record", distinctIds, missingLength("t0")},
      // Read by its leading digits, 1.83e+03 would be a length of 1.
      {"length in exponent notation",
       std::string(kHeader).replace(std::string(kHeader).find("1830"), 4, "1.83e+03") +
           ">r\nENST0001.1\n",
       "Error: line 1 of the hits file gives 'ENST0001.1' the length '1.83e+03' in exponent "
       "notation; write lengths as whole numbers of bases.\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    const RunResult r = box.run(box.writeHits(c.hits));
    expectCleanError(box, r, c.message, {"in.hits"}, c.name);
  }
}

TEST(HostileInput, UnusableFilesAndFolders) {
  struct Case {
    const char* name;
    std::string hitsPath;  // relative to the sandbox folder unless absolute
    std::string outputBase;
    std::string tmpdir;  // TMPDIR relative to the sandbox folder; empty: the sandbox's own
    std::string message;
    std::string folder = {};  // a folder made in the sandbox beforehand
  };
  const std::string hitsFile = "in.hits";
  const Case cases[] = {
      {"hits file is a folder", ".", "out", "", "Error reading hits file.\n"},
      // Opens like a file, then read(2) fails.
      {"hits file that cannot be read", "/proc/self/mem", "out", "",
       "Error reading hits file: Input/output error.\n"},
      {"output folder is a file", hitsFile, "in.hits/out", "",
       "Error: cannot write the result table '@/in.hits/out.talvo': '@/in.hits' is not a "
       "folder.\n"},
      {"temporary folder is a file", hitsFile, "out", "in.hits",
       "Error: cannot create the sample trace in '@/in.hits': Not a directory\n"},
      // Found before reading, not after the first two tables are written.
      {"last table's name is a folder", hitsFile, "out", "",
       "Error: cannot write the result table '@/out.gene.talvo': Is a directory.\n",
       "out.gene.talvo"},
      // 240 + ".talvo" fits in 255 bytes, 240 + ".amalgamated.talvo" does not.
      {"a table name too long for the file system", hitsFile, std::string(240, 'o'), "",
       "Error: cannot write the result table '@/" + std::string(240, 'o') +
           ".amalgamated.talvo': File name too long.\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.writeHits(smallHits());
    std::vector<std::string> files = {"in.hits"};
    if (!c.folder.empty()) {
      std::filesystem::create_directory(box.dir.file(c.folder));
      files.push_back(c.folder);
    }
    const std::string root = box.dir.path().string();
    const auto inBox = [&](const std::string& path) {
      return path.starts_with("/") ? path : root + "/" + path;
    };
    std::string message = c.message;
    for (std::size_t at = message.find('@'); at != std::string::npos;
         at = message.find('@', at + root.size()))
      message.replace(at, 1, root);
    const std::string tmpdir = c.tmpdir.empty() ? box.tmp.path().string() : inBox(c.tmpdir);
    const RunResult r = runTalvo({inBox(c.hitsPath), inBox(c.outputBase)}, {"TMPDIR=" + tmpdir});
    expectCleanError(box, r, message, files, c.name);
  }
}

/// A failure after the tables are written, at their second rename or when the disk is full,
/// leaves every earlier table exactly as it was and no temporary file.
TEST(HostileInput, ALateFailureLeavesTheEarlierSetAsItWas) {
  TALVO_STRACE_OR_SKIP(strace);
  struct Case {
    const char* name;
    std::string executable;
    std::vector<std::string> outputs;
    std::string failing;  // the output whose rename fails
  };
  const Case cases[] = {
      {"talvo",
       testing::talvoExecutable(),
       {".talvo", ".amalgamated.talvo", ".gene.talvo"},
       ".amalgamated.talvo"},
      {"talvo-export",
       TALVO_EXPORT_EXE,
       {".abundance.tsv", ".posterior.tsv", ".gene.tsv"},
       ".posterior.tsv"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.writeHits(smallHits());
    ASSERT_EQ(box.run(box.hits()).status, 0);  // the tables talvo-export reads
    for (const std::string& suffix : c.outputs) writeFile(box.base() + suffix, "earlier\n");
    const std::vector<std::string> before = listDir(box.dir.path());
    const RunResult r =
        testing::runProgram(strace,
                            {"-o", "/dev/null", "-e", "inject=rename:error=EIO:when=2",
                             c.executable, box.hits(), box.base()},
                            {"OMP_NUM_THREADS=1", "TMPDIR=" + box.tmp.path().string()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find("cannot write the "), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.failing + "': Input/output error.\n"), std::string::npos) << r.err;
    EXPECT_EQ(listDir(box.dir.path()), before) << c.name;
    for (const std::string& suffix : c.outputs)
      EXPECT_EQ(readFile(box.base() + suffix), "earlier\n") << c.name << suffix;
  }
}

TEST(HostileInput, AFullDiskLeavesTheEarlierSetAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Sandbox box;
  const std::string disk = box.dir.file("disk");
  std::filesystem::create_directory(disk);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + disk + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Enough transcripts that the three tables do not fit in 64 KiB beside the earlier set.
  std::string hits;
  for (int t = 0; t < 3000; ++t)
    hits += "@TranscriptMetaData transcript" + std::to_string(t) + " 1000 true\n";
  for (int r = 0; r < 3000; ++r)
    hits += ">r" + std::to_string(r) + "\ntranscript" + std::to_string(r) + "\n";
  box.writeHits(hits);
  const std::string base = disk + "/out";
  for (const std::string suffix : {".talvo", ".amalgamated.talvo", ".gene.talvo"})
    writeFile(base + suffix, "earlier\n");
  const RunResult r = runTalvo({box.hits(), base}, box.env());
  const std::vector<std::string> left = listDir(disk);
  std::string contents;
  for (const std::string& name : left) contents += readFile(disk + "/" + name);
  std::system(("umount '" + disk + "'").c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot write the result table '" + base +
                       ".talvo': No space left on device.\n");
  EXPECT_EQ(left,
            (std::vector<std::string>{"out.amalgamated.talvo", "out.gene.talvo", "out.talvo"}));
  EXPECT_EQ(contents, "earlier\nearlier\nearlier\n");
}

TEST(HostileInput, PipeWhoseWriterStopsEarly) {
  // Through a named pipe the reader sees what the writer sent and then the end of the data.
  ::signal(SIGPIPE, SIG_IGN);  // talvo may be gone before the writer is done
  const std::string complete = smallHits();
  struct Case {
    const char* name;
    std::string sent;
    std::string message;  // empty: the run completes
  };
  const Case cases[] = {
      {"only part of the header", complete.substr(0, 60), kMalformed},
      {"the whole file", complete, ""},
  };
  Sandbox plain;
  ASSERT_EQ(plain.run(plain.writeHits(complete)).status, 0);
  for (const Case& c : cases) {
    Sandbox box;
    ASSERT_EQ(::mkfifo(box.hits().c_str(), 0600), 0);
    BackgroundProgram talvo(testing::talvoExecutable(), {box.hits(), box.base()}, box.env());
    // Opening the writing end waits for talvo to open the reading end.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 600; ++tries) {
      fd = ::open(box.hits().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(fd, 0) << c.name << ": talvo never opened the pipe";
    ::fcntl(fd, F_SETFL, 0);
    const char* p = c.sent.data();
    for (std::size_t left = c.sent.size(); left > 0;) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    const RunResult r = talvo.wait();
    if (!c.message.empty()) {
      expectCleanError(box, r, c.message, {"in.hits"}, c.name);
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(box.table(i), plain.table(i)) << c.name;
    EXPECT_TRUE(listDir(box.tmp.path()).empty()) << c.name;
  }
}

TEST(HostileInput, OddButLegalFilesGiveTheTablesOfThePlainLayout) {
  // Each odd file holds the same reads as its plain counterpart, so it must give the same tables.
  const std::string plain = std::string(kHeader) +
                            ">r0\nENST0001.1\n>r1\nENST0001.1\nENST0002.1\n"
                            "ENST0003.2\n>r2\nENST0002.1\n>r3\nENST0003.2\nENST0001.1\n";
  // The same reads with ten million mentions of three ids on one read line of 100 MiB.
  const std::string ids[] = {"T00000001", "T00000002", "T00000003"};
  const std::string shortHeader =
      "@TranscriptMetaData T00000001 1830 true\n"
      "@TranscriptMetaData T00000002 1650 true\n"
      "@TranscriptMetaData T00000003 920 true\n";
  const std::string shortPlain = shortHeader +
                                 ">r0\nT00000001\n>r1\nT00000001\nT00000002\n"
                                 "T00000003\n>r2\nT00000002\n>r3\nT00000003\nT00000001\n";
  std::string longRecord = shortHeader + ">r0\nT00000001\n>r1";
  longRecord.reserve(longRecord.size() + (std::size_t{100} << 20) + 100);
  for (int i = 0; i < 10485760; ++i) longRecord.append(" ").append(ids[i % 3]);
  longRecord += "\n>r2\nT00000002\n>r3 T00000003 T00000001";
  // A gene line of over a megabyte that lists ids without hits around the ones with hits.
  std::string geneLine = "@GeneIsoforms GENE_A";
  for (int i = 0; i < 100000; ++i) {
    geneLine += " ENSX" + std::to_string(i) + (i == 50000 ? " ENST0001.1 ENST0002.1" : "");
  }
  std::string longGene = plain;
  const std::size_t geneStart = longGene.find("@GeneIsoforms GENE_A");
  longGene.replace(geneStart, longGene.find('\n', geneStart) - geneStart, geneLine);
  // A transcript listed twice in a gene or a group is one member of it.
  std::string repeatedMembers = plain;
  for (const char* line : {"@GeneIsoforms GENE_A ENST0001.1 ENST0002.1",
                           "@IdenticalTranscripts ENST0001.1 ENST0002.1"}) {
    const std::size_t at = repeatedMembers.find(line) + std::string(line).size();
    repeatedMembers.insert(at, " ENST0002.1 ENST0001.1");
  }
  struct Case {
    const char* name;
    std::string odd;
    std::string plain;
  };
  const Case cases[] = {
      {"a read line of 100 MiB", std::move(longRecord), shortPlain},
      {"isoforms and group members listed twice", repeatedMembers, plain},
      {"a header line of over a megabyte", std::move(longGene), plain},
      {"NUL bytes inside ids",
       "@TranscriptMetaData A\0B 100 true\n@TranscriptMetaData A 50 x\n>r\nA\0B\nA\n>\0\nA\0B\n"s,
       "@TranscriptMetaData A0B 100 true\n@TranscriptMetaData A 50 x\n>r\nA0B\nA\n>0\nA0B\n"s},
  };
  for (const Case& c : cases) {
    Sandbox odd, reference;
    const RunResult r = odd.run(odd.writeHits(c.odd));
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    ASSERT_EQ(reference.run(reference.writeHits(c.plain)).status, 0) << c.name;
    for (int i = 0; i < 3; ++i) {
      std::string table = odd.table(i);
      std::replace(table.begin(), table.end(), '\0', '0');
      EXPECT_EQ(table, reference.table(i)) << c.name << kTableSuffixes[i];
    }
    EXPECT_TRUE(listDir(odd.tmp.path()).empty()) << c.name;
  }
}

}  // namespace
}  // namespace talvo
