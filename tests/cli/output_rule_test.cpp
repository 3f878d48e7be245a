// The rule every output of talvo, talvo-hits and talvo-export follows: checked before the work,
// written through symlinks and directly into devices, each folder locked once however it is
// spelled, and no earlier file lost by a failed run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using testing::listDir;
using testing::readFile;
using testing::runProgram;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;

// The program paths and the demo alignments are preprocessor macros, so the build has to define
// TALVO_RULE_EXE, TALVO_HITS_EXE, TALVO_EXPORT_EXE and TALVO_DEMO_SAM as string literals for this
// test to compile.
const std::string kTalvo = TALVO_RULE_EXE;
const std::string kHits = TALVO_HITS_EXE;
const std::string kExport = TALVO_EXPORT_EXE;

// Builds the hits file as text, with no randomness, so repeated runs start from the same input.
// The '@' signs here belong to the file format: the text goes straight to writeFile, because
// Sandbox::at would turn each one into the folder's path.
std::string smallHits() {
  std::string text =
      "@TranscriptMetaData T1 1830 true\n@TranscriptMetaData T2 1650 true\n"
      "@TranscriptMetaData T3 920 true\n@GeneIsoforms G1 T1 T2\n@GeneIsoforms G2 T3\n"
      "@IdenticalTranscripts T1 T2\n";
  // The pattern of targets repeats every 6 reads: r0 has T1 and T3, r1 and r5 have T1 and T2, r2
  // and r4 have T1 alone, r3 has all three. 300 reads make 50 full rounds, so 100 reads have T1
  // alone, 100 have T1 and T2, 50 have T1 and T3, and 50 have all three.
  for (int i = 0; i < 300; ++i) {
    text += ">r" + std::to_string(i) + "\nT1\n";
    if (i % 2) text += "T2\n";
    if (i % 3 == 0) text += "T3\n";
  }
  return text;
}

/// A folder with a hits file `in.hits` and alignments `in.sam`; "@" in a string stands for it.
struct Sandbox {
  // Inputs and outputs live in `dir`, while `tmp` is handed to the programs as TMPDIR. Keeping
  // them apart lets a test check for leftovers in TMPDIR without mixing them up with outputs.
  TempDir dir;
  TempDir tmp;
  Sandbox() {
    writeFile(dir.file("in.hits"), smallHits());
    fs::copy_file(TALVO_DEMO_SAM, dir.file("in.sam"));
  }
  // Replaces every "@" by the sandbox's path, in arguments, scripts and expected messages alike,
  // so a table row can be written before its folder exists. With the folder /tmp/x, "@/out.smp"
  // becomes "/tmp/x/out.smp".
  std::string at(std::string text) const {
    // The search resumes one character after the start of the inserted path, so it also scans the
    // rest of that path. This relies on the sandbox path having no '@' of its own.
    for (std::size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p + 1))
      text.replace(p, 1, dir.path().string());
    return text;
  }
  std::vector<std::string> at(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const std::string& text : texts) out.push_back(at(text));
    return out;
  }
  // Expands "@" in the arguments but takes `program` as it is, so a wrapper such as
  // /usr/bin/timeout can be run in the same way. OpenMP is held to one thread.
  RunResult run(const std::string& program, const std::vector<std::string>& args) const {
    return runProgram(program, at(args), {"OMP_NUM_THREADS=1", "TMPDIR=" + tmp.path().string()});
  }
  /// talvo's tables under @/out and its samples file @/out.smp, for talvo-export.
  void runTalvo() const {
    // A failed ASSERT returns from this function only, not from the test that called it. The test
    // then goes on without the tables and reports further failures, so the first one in the log is
    // the one to read.
    ASSERT_EQ(run(kTalvo, {"--samples", "@/out.smp", "@/in.hits", "@/out"}).status, 0);
  }
};

/// Every entry under `dir` (recursively) with its kind and content: what a refused run must
/// leave exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by the path relative to `dir`, so the order in which the iterator meets the entries does
  // not matter and two snapshots can be compared with ==. Names, kinds, link targets and file
  // bytes are compared; times, modes and inode numbers are not.
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    // Links have to be tested first: is_regular_file and is_directory follow them, so a link
    // replaced by a copy of its target would otherwise look unchanged. Special entries are
    // recorded without being read, since opening a FIFO could block.
    if (entry.is_symlink())
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      entries[name] = readFile(entry.path().string());
    else
      entries[name] = entry.is_directory() ? "folder" : "special";
  }
  return entries;
}

using Prepare = std::function<void(const Sandbox&)>;

// The target is stored as written, so a relative one is resolved from the link's own folder:
// "out.gene.talvo" behind @/s.smp means @/out.gene.talvo. It need not exist yet. The "::" in the
// call matters, as the plain name would find this function again and recurse.
void symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Each row gives a setup, a command line and the exact text expected on standard error. A refusal
// passes if the status is 1, standard output is empty, and both the sandbox and TMPDIR are as they
// were before the run.
TEST(OutputRule, AnOutputThatCannotBeWrittenIsRefusedBeforeTheWork) {
  // One byte more than the 255 that common Linux file systems allow in a name, so the system
  // itself answers with "File name too long".
  const std::string longName(256, 'n');
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Prepare setup;
    std::string message;
  };
  const Prepare none = [](const Sandbox&) {};
  // The "@" in the messages is expanded like the one in the arguments, so a program must report a
  // path as the user spelled it, not in a resolved form. The row with the linked samples file
  // shows this: the message names @/s.smp as well as the table it leads to.
  const Case cases[] = {
      {"talvo: the samples file is the hits file",
       kTalvo,
       {"--samples", "@/in.hits", "@/in.hits", "@/out"},
       none,
       "Error: cannot write the samples file '@/in.hits': it is the same file as the hits file "
       "'@/in.hits'.\n"},
      {"talvo: the samples file is a table",
       kTalvo,
       {"--samples", "@/out.talvo", "@/in.hits", "@/out"},
       none,
       "Error: cannot write the samples file '@/out.talvo': it is the same file as the result "
       "table '@/out.talvo'.\n"},
      {"talvo: the samples file links to a table",
       kTalvo,
       {"--samples", "@/s.smp", "@/in.hits", "@/out"},
       [](const Sandbox& b) { symlink("out.gene.talvo", b.dir.file("s.smp")); },
       "Error: cannot write the samples file '@/s.smp': it is the same file as the result table "
       "'@/out.gene.talvo'.\n"},
      {"talvo: a table is a hard link of the hits file",
       kTalvo,
       {"@/in.hits", "@/out"},
       [](const Sandbox& b) {
         // A hard link is a second name for the same inode. Comparing or resolving path names
         // would show two different files here, so the clash can be seen only from the identity of
         // the file itself.
         fs::create_hard_link(b.dir.file("in.hits"), b.dir.file("out.talvo"));
       },
       "Error: cannot write the result table '@/out.talvo': it is the same file as the hits file "
       "'@/in.hits'.\n"},
      {"talvo: the run record is the hits file",
       kTalvo,
       {"--run-info", "@/in.hits", "@/in.hits", "@/out"},
       none,
       "Error: cannot write the run record '@/in.hits': it is the same file as the hits file "
       "'@/in.hits'.\n"},
      {"talvo: a samples file name too long",
       kTalvo,
       {"--samples", "@/" + longName, "@/in.hits", "@/out"},
       none,
       "Error: cannot write the samples file '@/" + longName + "': File name too long.\n"},
      {"talvo: an output base ending in /",
       kTalvo,
       {"@/in.hits", "@/"},
       none,
       "Error: the output base '@/' has an empty last part: it would name hidden files by their "
       "suffix alone; end it with a name.\n"},
      {"talvo: an empty output base",
       kTalvo,
       {"@/in.hits", ""},
       none,
       "Error: the output base '' has an empty last part: it would name hidden files by their "
       "suffix alone; end it with a name.\n"},
      {"talvo: an output base '.'",
       kTalvo,
       {"@/in.hits", "."},
       none,
       "Error: the output base '.' ends in '.', a name of a folder: it would name hidden files "
       "by their suffix alone; end it with a name.\n"},
      {"talvo: an output base ending in /..",
       kTalvo,
       {"@/in.hits", "@/.."},
       none,
       "Error: the output base '@/..' ends in '..', a name of a folder: it would name hidden "
       "files by their suffix alone; end it with a name.\n"},
      {"talvo: an output base ending in /.",
       kTalvo,
       {"--run-info", "@/run.json", "@/in.hits", "@/."},
       none,
       "Error: the output base '@/.' ends in '.', a name of a folder: it would name hidden "
       "files by their suffix alone; end it with a name.\n"},
      {"talvo-hits: the output is the alignments",
       kHits,
       {"-o", "@/in.sam", "@/in.sam"},
       none,
       "talvo-hits: cannot create @/in.sam: it is the same file as the alignments '@/in.sam'\n"},
      {"talvo-hits: the output links to the gene map",
       kHits,
       {"--genes", "@/genes.tsv", "-o", "@/x.hits", "@/in.sam"},
       [](const Sandbox& b) {
         // The link is absolute here and the gene map is a real, readable file, so nothing but the
         // shared identity stands in the way of the output.
         writeFile(b.dir.file("genes.tsv"), "T1\tG1\n");
         symlink(b.dir.file("genes.tsv"), b.dir.file("x.hits"));
       },
       "talvo-hits: cannot create @/x.hits: it is the same file as the gene map '@/genes.tsv'\n"},
      {"talvo-hits: the stats file is the hits file",
       kHits,
       {"-o", "@/x.hits", "--stats", "@/x.hits", "@/in.sam"},
       none,
       "talvo-hits: cannot create @/x.hits: it is the same file as the hits file '@/x.hits'\n"},
      {"talvo-hits: an output name ending in /",
       kHits,
       {"-o", "@/", "@/in.sam"},
       none,
       "talvo-hits: cannot create @/: its last part is empty\n"},
      {"talvo-export: an exported table is the hits file",
       kExport,
       {"@/x.abundance.tsv", "@/x"},
       [](const Sandbox& b) {
         // The base @/x makes @/x.abundance.tsv an output, and the same file is given as the hits
         // file. No result tables exist for @/x, so the expected message also requires this check
         // to come before any complaint about missing tables.
         fs::copy_file(b.dir.file("in.hits"), b.dir.file("x.abundance.tsv"));
       },
       "Error: cannot write the exported table '@/x.abundance.tsv': it is the same file as the "
       "hits file '@/x.abundance.tsv'.\n"},
      {"talvo-export: an exported table links to a result table",
       kExport,
       {"@/in.hits", "@/out"},
       [](const Sandbox& b) {
         // The tables must exist before the link is made, because the export reads out.talvo as an
         // input. Writing out.posterior.tsv through the link would overwrite that input.
         b.runTalvo();
         symlink("out.talvo", b.dir.file("out.posterior.tsv"));
       },
       "Error: cannot write the exported table '@/out.posterior.tsv': it is the same file as the "
       "result table '@/out.talvo'.\n"},
      {"talvo-export: the samples file is an exported table",
       kExport,
       {"--samples", "@/out.gene.tsv", "@/in.hits", "@/out"},
       [](const Sandbox& b) {
         // Renaming the samples file gives it the very name the export derives from its base for
         // the gene table, so one path is both input and output.
         b.runTalvo();
         fs::rename(b.dir.file("out.smp"), b.dir.file("out.gene.tsv"));
       },
       "Error: cannot write the exported table '@/out.gene.tsv': it is the same file as the "
       "samples file '@/out.gene.tsv'.\n"},
      {"talvo-export: the salmon folder is a file",
       kExport,
       {"--samples", "@/out.smp", "@/in.hits", "@/out"},
       [](const Sandbox& b) {
         // With --samples the export also makes the folder out.salmon. A regular file already
         // holds that name, which gives the system's "Not a directory" text.
         b.runTalvo();
         writeFile(b.dir.file("out.salmon"), "a file\n");
       },
       "Error: cannot write the salmon layout '@/out.salmon': Not a directory.\n"},
      {"talvo-export: an output base ending in /.",
       kExport,
       {"@/in.hits", "@/."},
       none,
       "Error: the output base '@/.' ends in '.', a name of a folder: it would name hidden "
       "files by their suffix alone; end it with a name.\n"},
      {"talvo-export: an output base ending in /",
       kExport,
       {"@/in.hits", "@/"},
       none,
       "Error: the output base '@/' has an empty last part: it would name hidden files by their "
       "suffix alone; end it with a name.\n"},
  };
  for (const Case& c : cases) {
    // A new sandbox for each row keeps one row's files from changing the outcome of the next. The
    // snapshot is taken after the setup, so files and links made there count as earlier content
    // that the refused run must keep.
    Sandbox box;
    c.setup(box);
    const auto before = snapshot(box.dir.path());
    const RunResult r = box.run(c.program, c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, box.at(c.message)) << c.name;
    // Anything on standard output is taken as a sign that the program got past its checks and
    // began the work.
    EXPECT_EQ(r.out, "") << c.name << ": the work began";
    EXPECT_EQ(snapshot(box.dir.path()), before) << c.name;
    EXPECT_TRUE(listDir(box.tmp.path()).empty()) << c.name;
  }
}

/// What a run must leave at one name.
struct Expected {
  std::string path;
  // kCharacterDeviceTarget is the one kind that looks through a symlink; the others describe the
  // entry itself. A link to a device is therefore listed twice under the same path, once as kLink
  // and once as kCharacterDeviceTarget.
  enum Kind { kLink, kCharacterDevice, kCharacterDeviceTarget, kFifo, kFile } kind;
  std::string start;  // the file's first bytes (kFile)
};

// Checks one name after a run. An entry that does not exist ends the check at the ASSERT, so the
// switch below does not read an unfilled `info`.
void expectLeft(const Sandbox& box, const Expected& e, const std::string& name) {
  const std::string path = box.at(e.path);
  struct stat info;
  // lstat reports on a link itself and stat on what it leads to. Since kFile uses lstat, a regular
  // file reached through a link does not pass as kFile: its real path has to be listed, as
  // @/real/x.hits is.
  const bool follow = e.kind == Expected::kCharacterDeviceTarget;
  ASSERT_EQ((follow ? ::stat : ::lstat)(path.c_str(), &info), 0) << name << ": " << path;
  switch (e.kind) {
    case Expected::kLink:
      EXPECT_TRUE(S_ISLNK(info.st_mode)) << name << ": " << path;
      break;
    case Expected::kCharacterDevice:
    case Expected::kCharacterDeviceTarget:
      EXPECT_TRUE(S_ISCHR(info.st_mode)) << name << ": " << path;
      break;
    case Expected::kFifo:
      EXPECT_TRUE(S_ISFIFO(info.st_mode)) << name << ": " << path;
      break;
    case Expected::kFile:
      EXPECT_TRUE(S_ISREG(info.st_mode)) << name << ": " << path;
      // Only the beginning is compared, enough to tell that the program's output arrived and not
      // an empty file. An empty `start` would match any content.
      EXPECT_TRUE(readFile(path).starts_with(e.start)) << name << ": " << path;
      break;
  }
}

/// A character device that discards what is written, for a symlink to point to. As root, the
/// null device made afresh in the sandbox: a faulty program that replaced it would replace the
/// machine's /dev/null otherwise. Other users cannot replace /dev/null, so they use it.
std::string nullDevice(const Sandbox& box) {
  if (::geteuid() != 0) return "/dev/null";
  const std::string path = box.dir.file("null-device");
  // Major 1, minor 3 is the null device on Linux. EXPECT is used because gtest's ASSERT macros
  // return without a value and do not compile in a function that returns a string.
  EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  return path;
}

// The counterpart of the refusal test: here each run has to succeed, and the names it wrote to
// must still be the links or devices they were. A program that renamed a finished temporary file
// over the given name would turn them into regular files.
TEST(OutputRule, SymlinksAreWrittenThroughAndDevicesDirectly) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;
    std::string program;
    std::vector<std::string> args;
    Prepare setup;
    std::vector<Expected> left;
  };
  const Case cases[] = {
      {"talvo-hits into a symlink to a new file",
       false,
       kHits,
       {"-o", "@/link.hits", "@/in.sam"},
       [](const Sandbox& b) {
         // Only the folder real exists, and the link dangles until the run. The program has to
         // create real/x.hits behind the link and leave link.hits a link.
         fs::create_directory(b.dir.file("real"));
         symlink("real/x.hits", b.dir.file("link.hits"));
       },
       {{"@/link.hits", Expected::kLink, ""},
        {"@/real/x.hits", Expected::kFile, "@TranscriptMetaData"}}},
      {"talvo-hits into a symlink to the null device",
       false,
       kHits,
       {"-o", "@/null", "@/in.sam"},
       [](const Sandbox& b) { symlink(nullDevice(b), b.dir.file("null")); },
       {{"@/null", Expected::kLink, ""}, {"@/null", Expected::kCharacterDeviceTarget, ""}}},
      {"talvo-hits into a character device",
       true,
       kHits,
       {"-o", "@/n", "@/in.sam"},
       [](const Sandbox& b) {
         ASSERT_EQ(::mknod(b.dir.file("n").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       {{"@/n", Expected::kCharacterDevice, ""}}},
      {"talvo: tables and samples file through symlinks",
       false,
       kTalvo,
       {"--samples", "@/s.smp", "@/in.hits", "@/out"},
       [](const Sandbox& b) {
         // One run mixes the kinds of output: out.talvo is a link to a file still to be made, the
         // samples file is a link to a device, and the gene table has no link. Each must be
         // handled on its own terms.
         fs::create_directory(b.dir.file("real"));
         symlink("real/t.talvo", b.dir.file("out.talvo"));
         symlink(nullDevice(b), b.dir.file("s.smp"));
       },
       {{"@/out.talvo", Expected::kLink, ""},
        {"@/real/t.talvo", Expected::kFile, "transcript_id\t"},
        {"@/out.gene.talvo", Expected::kFile, "gene_id\t"},
        {"@/s.smp", Expected::kLink, ""},
        {"@/s.smp", Expected::kCharacterDeviceTarget, ""}}},
      {"talvo-export: the salmon folder is a symlink",
       false,
       kExport,
       {"--samples", "@/out.smp", "@/in.hits", "@/out"},
       [](const Sandbox& b) {
         // runTalvo comes first because the export needs both the tables and out.smp. The layout
         // must then land in the folder the link leads to, with the link itself left in place.
         b.runTalvo();
         fs::create_directories(b.dir.file("real/layout"));
         symlink("real/layout", b.dir.file("out.salmon"));
       },
       {{"@/out.salmon", Expected::kLink, ""},
        {"@/real/layout/quant.sf", Expected::kFile, "Name\t"},
        {"@/out.abundance.tsv", Expected::kFile, "target_id\t"}}},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;  // mknod needs root
    Sandbox box;
    c.setup(box);
    const RunResult r = box.run(c.program, c.args);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    for (const Expected& e : c.left) expectLeft(box, e, c.name);
    // Neither the inputs nor the expected outputs begin with a dot, so in the sandbox's top folder
    // a name that does is treated as a leftover.
    for (const std::string& name : listDir(box.dir.path()))
      EXPECT_NE(name[0], '.') << c.name << ": a temporary file was left: " << name;
  }
}

TEST(OutputRule, AFifoTakesTheHitsFileDirectly) {
  Sandbox box;
  const std::string fifo = box.dir.file("pipe");
  // The FIFO exists before the run, so the program meets it as an earlier entry under its output's
  // name, which it must neither replace nor remove.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading first, so that the writer's open does not wait; the few hundred bytes of
  // the hits file fit the pipe's buffer.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // With O_NONBLOCK, opening a FIFO for reading succeeds at once even though no writer exists yet.
  // The descriptor has to stay open through the run, since it keeps the pipe and its unread bytes
  // alive after the writer has gone.
  ASSERT_GE(fd, 0);
  const RunResult r = box.run(kHits, {"-o", "@/pipe", "@/in.sam"});
  std::string received;
  char block[4096];
  // Reading starts after the program has ended, so no writer is left: once the buffered bytes are
  // used up, read returns 0 and the loop ends. A negative result ends it too.
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) received.append(block, n);
  ::close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(received.starts_with("@TranscriptMetaData")) << received.substr(0, 100);
  expectLeft(box, {"@/pipe", Expected::kFifo, ""}, "fifo");
  EXPECT_EQ(listDir(box.dir.path()), (std::vector<std::string>{"in.hits", "in.sam", "pipe"}));
}

// An exclusive flock belongs to one opening of the folder, so a second opening waits for it even
// in the same process. A run that took two spellings for two folders would therefore wait on
// itself.
TEST(OutputRule, OneFolderUnderTwoNamesIsLockedOnce) {
  struct Case {
    const char* name;
    Prepare setup;
    std::string samples;
  };
  const Case cases[] = {
      {"a second spelling", [](const Sandbox&) {}, "@/out/./s.smp"},
      {"a symlinked folder", [](const Sandbox& b) { symlink("out", b.dir.file("alias")); },
       "@/alias/s.smp"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    // The folder is made before the setup, so the alias leads to a real folder when the run
    // begins.
    fs::create_directory(box.dir.file("out"));
    c.setup(box);
    // A run that waits on its own lock is stopped after two minutes (status 124).
    const RunResult r = box.run("/usr/bin/timeout",
                                {"120", kTalvo, "--samples", c.samples, "@/in.hits", "@/out/b"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    // The samples file must appear beside the three tables whichever way its folder was spelled,
    // and no lock or temporary file may remain.
    EXPECT_EQ(listDir(box.dir.file("out")),
              (std::vector<std::string>{"b.amalgamated.talvo", "b.gene.talvo", "b.talvo", "s.smp"}))
        << c.name;
  }
}

TEST(OutputRule, TheExportOpensTheSamplesFileUnderItsFoldersLock) {
  Sandbox box;
  // The samples file gets a folder of its own, while the tables stay in the sandbox's top folder.
  // Locking "kept" alone then shows that the export heeds the lock on the samples file's folder
  // and not just the one on its output folder.
  fs::create_directory(box.dir.file("kept"));
  ASSERT_EQ(box.run(kTalvo, {"--samples", "@/kept/s.smp", "@/in.hits", "@/out"}).status, 0);
  // The lock talvo holds while it renames a new set into the folder.
  testing::HeldFolderLock lock(box.dir.file("kept"), LOCK_EX);
  // Started in the background because it is expected to block. It does not go through
  // Sandbox::run, so "@" is expanded and TMPDIR is set here.
  testing::BackgroundProgram exporter(
      kExport, box.at(std::vector<std::string>{"--samples", "@/kept/s.smp", "@/in.hits", "@/out"}),
      {"TMPDIR=" + box.tmp.path().string()});
  // While talvo could be renaming a new samples file into place, the export waits.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // An export that waits for the lock passes however slow the machine is; one that ignores it has
  // two seconds to give itself away by writing a table.
  EXPECT_FALSE(fs::exists(box.dir.file("out.abundance.tsv")))
      << "the export read the samples file while its folder was locked";
  // The lock has to be released before wait(): the export cannot finish while it is held, and the
  // test would wait without end.
  lock.release();
  const RunResult r = exporter.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(box.dir.file("out.salmon/quant.sf")));
}

/// Runs the shell command `script` in the sandbox, "@" standing for its folder and $TALVO,
/// $HITS and $EXPORT for the three programs.
RunResult shell(const Sandbox& box, const std::string& script) {
  // A shell is needed because the cases depend on redirections and numbered descriptors. The
  // sandbox path is pasted into the script and the program variables are used there without
  // quotes, so none of these paths may contain spaces.
  return runProgram("/bin/sh", {"-c", box.at(script)},
                    {"OMP_NUM_THREADS=1", "TMPDIR=" + box.tmp.path().string(), "TALVO=" + kTalvo,
                     "HITS=" + kHits, "EXPORT=" + kExport});
}

// An output named /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N writes to the stream
// that descriptor holds, at its offset: appended to a file opened for appending, into a pipe,
// and never in place of the file behind it. Each case's bytes are compared with those of the
// same run into a plain file.
TEST(OutputRule, NamesOfDescriptorsWriteToTheirStreams) {
  // All rows share this sandbox, so the reference files are made once and stay for every
  // comparison. Their names, ref.*, are not among those removed between rows.
  Sandbox box;
  ASSERT_EQ(box.run(kHits, {"-o", "@/ref.hits", "@/in.sam"}).status, 0);
  ASSERT_EQ(box.run(kTalvo, {"-q", "--samples", "@/ref.smp", "@/in.hits", "@/ref"}).status, 0);
  const std::string hits = readFile(box.dir.file("ref.hits"));
  const std::string samples = readFile(box.dir.file("ref.smp"));
  struct Case {
    const char* name;
    std::string script;  // leaves its exit status in @/status
    std::string file;    // what it writes there
    std::function<void(const std::string& bytes)> check;
  };
  // Returns a check that owns a copy of the expected bytes. The copy is needed because an argument
  // such as "KEEP\n" + hits is a temporary, gone before the check runs.
  const auto equals = [](const std::string& expected) {
    return [expected](const std::string& bytes) { EXPECT_EQ(bytes, expected); };
  };
  // The exit status goes through a file because a pipeline reports the status of its last command,
  // here cat. In "3>&1 >/dev/null" the order counts: descriptor 3 takes the pipe first, and only
  // then is standard output sent away. The "KEEP" line would be lost if a program truncated the
  // file or wrote from offset 0.
  const Case cases[] = {
      {"talvo-hits appending to a file",
       "printf 'KEEP\\n' > @/log; $HITS -o /dev/stdout @/in.sam >> @/log 2>/dev/null; "
       "echo $? > @/status",
       "@/log", equals("KEEP\n" + hits)},
      {"talvo-hits into a pipe",
       "{ $HITS -o /proc/self/fd/1 @/in.sam 2>/dev/null; echo $? > @/status; } | cat > @/log",
       "@/log", equals(hits)},
      {"talvo-hits' stats appended to standard error",
       "printf 'KEEP\\n' > @/log; $HITS -o @/x.hits --stats /dev/stderr @/in.sam 2>> @/log; "
       "echo $? > @/status",
       "@/log",
       [](const std::string& bytes) {
         // The JSON must follow "KEEP" directly, and a line of the program's own must come after
         // the closing brace. Both go to standard error, so this also fixes their order in the
         // stream.
         EXPECT_TRUE(bytes.starts_with("KEEP\n{\n  \"program\": \"talvo-hits\",")) << bytes;
         EXPECT_NE(bytes.find("}\ntalvo-hits "), std::string::npos) << bytes;
       }},
      {"talvo's samples file through descriptor 3, appended",
       "$TALVO -q --samples /dev/fd/3 @/in.hits @/out 3>> @/s.smp; echo $? > @/status", "@/s.smp",
       equals(samples)},
      {"talvo's samples file into a pipe",
       "{ $TALVO -q --samples /dev/fd/3 @/in.hits @/out 3>&1 >/dev/null; echo $? > @/status; } "
       "| cat > @/s.smp",
       "@/s.smp", equals(samples)},
      {"talvo's run record with its own lines, appended",
       "printf 'KEEP\\n' > @/run.log; $TALVO --run-info /dev/stdout @/in.hits @/out >> @/run.log "
       "2>&1; echo $? > @/status",
       "@/run.log",
       [](const std::string& bytes) {
         // The record and talvo's progress lines share one file, so exact bytes are not compared.
         // Each part must be present, and the list of outputs must come last, naming the record as
         // /dev/stdout, the way it was given.
         EXPECT_TRUE(bytes.starts_with("KEEP\n")) << bytes.substr(0, 200);
         EXPECT_NE(bytes.find("Transposing M"), std::string::npos) << bytes;
         EXPECT_NE(bytes.find("\"program\": \"talvo\""), std::string::npos) << bytes;
         EXPECT_NE(bytes.find("done.\nOutput files: \n"), std::string::npos) << bytes;
         EXPECT_TRUE(bytes.ends_with("              /dev/stdout\n")) << bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The samples rows append to s.smp or refill it and compare the whole file, so what an earlier
    // row wrote has to go first. fs::remove accepts a name that does not exist.
    for (const char* left : {"log", "run.log", "s.smp", "status", "out.talvo"})
      fs::remove(box.dir.file(left));
    const RunResult r = shell(box, c.script);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(box.dir.file("status")), "0\n");
    c.check(readFile(box.at(c.file)));
    for (const std::string& name : listDir(box.dir.path()))
      EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
  }
  // One check after the loop is enough, since all rows used the same TMPDIR.
  for (const std::string& name : listDir(box.tmp.path()))
    ADD_FAILURE() << "left in TMPDIR: " << name;
}

// A name of a descriptor that is closed, open for reading only, or the same stream as another
// output is refused before the work, as any output that cannot be written.
TEST(OutputRule, NamesOfUnusableDescriptorsAreRefused) {
  struct Case {
    std::string script;
    std::string message;
  };
  // Two of the rows hide a clash behind descriptors: /dev/stdout and /dev/fd/1 are one stream, and
  // descriptor 4 is opened on the same file that is read as hits. Neither shows in the spelling of
  // the names.
  const Case cases[] = {
      {"$HITS -o /dev/fd/7 @/in.sam",
       "talvo-hits: cannot create /dev/fd/7: it names descriptor 7, which is not open\n"},
      {"$HITS -o /dev/fd/3 @/in.sam 3< @/in.hits",
       "talvo-hits: cannot create /dev/fd/3: it names descriptor 3, open for reading only\n"},
      {"$TALVO --run-info /proc/self/fd/5 @/in.hits @/out",
       "Error: cannot write the run record '/proc/self/fd/5': it names descriptor 5, which is "
       "not open.\n"},
      {"$TALVO --run-info /dev/stdout --samples /dev/fd/1 @/in.hits @/out > @/both",
       "Error: cannot write the run record '/dev/stdout': it is the same file as the samples "
       "file '/dev/fd/1'.\n"},
      {"cp @/in.hits @/c.hits; $TALVO --samples /dev/fd/4 @/c.hits @/out 4>> @/c.hits",
       "Error: cannot write the samples file '/dev/fd/4': it is the same file as the hits file "
       "'@/c.hits'.\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    // The status is printed to standard error after the program's message, so a single comparison
    // covers both: the message followed by "1".
    const RunResult r = shell(box, c.script + "; echo $? >&2");
    EXPECT_EQ(r.err, box.at(c.message) + "1\n") << c.script;
    EXPECT_EQ(r.out, "") << c.script;
    // Nothing but what the shell's own redirections made.
    for (const std::string& name : listDir(box.dir.path()))
      EXPECT_TRUE(name == "in.hits" || name == "in.sam" || name == "both" || name == "c.hits")
          << c.script << " left " << name;
    // Only one row makes this file. The shell creates it empty when it opens the redirection, and
    // a refused run must not have added a byte.
    if (fs::exists(box.dir.file("both"))) {
      EXPECT_EQ(readFile(box.dir.file("both")), "");
    }
    // The appending redirection leaves the copy's content alone, so any difference from in.hits
    // would come from the program.
    if (fs::exists(box.dir.file("c.hits"))) {
      EXPECT_EQ(readFile(box.dir.file("c.hits")), readFile(box.dir.file("in.hits")));
    }
  }
}

/// Hard links fail and the Nth rename fails, for every N until the run gets through: each failed
/// run leaves every earlier output exactly as it was and nothing else, the complete run replaces
/// them all.
TEST(OutputRule, ARollbackWithoutHardLinksKeepsEveryEarlierFile) {
  // Provides `strace`, the program run below to make chosen system calls fail.
  TALVO_STRACE_OR_SKIP(strace);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> outputs;  // files; a name ending in "/" is a folder
  };
  const Case cases[] = {
      {"talvo --samples",
       kTalvo,
       {"--samples", "@/run/s.smp", "@/in.hits", "@/run/b"},
       {"run/b.talvo", "run/b.amalgamated.talvo", "run/b.gene.talvo", "run/s.smp"}},
      {"talvo-export",
       kExport,
       {"@/in.hits", "@/out"},
       {"out.abundance.tsv", "out.posterior.tsv", "out.gene.tsv"}},
      {"talvo-export --samples",
       kExport,
       {"--samples", "@/out.smp", "@/in.hits", "@/out"},
       {"out.abundance.tsv", "out.posterior.tsv", "out.gene.tsv", "out.salmon/"}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    // The export cases read these tables and out.smp as inputs. They are made once for each case,
    // and since every snapshot includes them, a failed run must leave them untouched too.
    box.runTalvo();
    fs::create_directory(box.dir.file("run"));
    // Puts the earlier outputs back before every try, so each one begins from the same state. A
    // folder is emptied and given one marker file, which later tells whether the folder was
    // replaced.
    const auto writeEarlier = [&] {
      for (const std::string& output : c.outputs) {
        if (output.ends_with("/")) {
          fs::remove_all(box.dir.file(output));
          fs::create_directory(box.dir.file(output));
          writeFile(box.dir.file(output + "earlier"), "earlier\n");
        } else {
          writeFile(box.dir.file(output), "earlier\n");
        }
      }
    };
    bool completed = false;
    // Moves the failure one rename further on each try. If an undisturbed run makes four renames,
    // tries 1 to 4 each hit one of them, and on try 5 the failure is never reached and the run
    // completes. The limit of 40 stops the loop if no run ever succeeds.
    for (int failing = 1; failing <= 40 && !completed; ++failing) {
      const std::string step = std::string(c.name) + ", rename " + std::to_string(failing);
      writeEarlier();
      const auto before = snapshot(box.dir.path());
      // strace makes every link call fail with EPERM but only the chosen rename fail with EIO, so
      // the renames of a rollback after it still work. An injected call is not carried out, so
      // nothing moves. The trace goes to /dev/null, which keeps it out of the standard error
      // examined below.
      std::vector<std::string> args = {
          "-o",     "/dev/null",
          "-e",     "inject=link:error=EPERM",
          "-e",     "inject=rename:error=EIO:when=" + std::to_string(failing),
          c.program};
      // The program's own arguments must follow its name, because strace reads its options only up
      // to the command.
      for (const std::string& arg : box.at(c.args)) args.push_back(arg);
      const RunResult r =
          runProgram(strace, args,
                     // The leak checker of a sanitizer build cannot run under ptrace.
                     {"OMP_NUM_THREADS=1", "TMPDIR=" + box.tmp.path().string(),
                      "ASAN_OPTIONS=detect_leaks=0"});
      // strace ends with the status of the program it traced, so 0 means the program itself
      // succeeded.
      completed = r.status == 0;
      if (!completed) {
        EXPECT_EQ(r.status, 1) << step << ": " << r.err;
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << step << ": " << r.err;
        EXPECT_EQ(snapshot(box.dir.path()), before) << step;
        continue;
      }
      // Success on the first try would mean that the injected failure met no rename at all, and
      // the rollback would have gone untested.
      EXPECT_GT(failing, 1) << c.name << ": no rename failed";
      for (const std::string& output : c.outputs) {
        // A folder has to be replaced as a whole, not merged into, so its marker file must be
        // gone. A plain file keeps its name, so its content is compared instead.
        const std::string path = box.dir.file(output.ends_with("/") ? output + "earlier" : output);
        if (output.ends_with("/"))
          EXPECT_FALSE(fs::exists(path)) << step << ": the earlier folder stayed";
        else
          EXPECT_NE(readFile(path), "earlier\n") << step << ": " << output << " not replaced";
      }
      for (const std::string& name : listDir(box.dir.path()))
        EXPECT_NE(name[0], '.') << step << ": a temporary file was left: " << name;
    }
    EXPECT_TRUE(completed) << c.name << ": no run got through";
  }
}

}  // namespace
}  // namespace talvo
