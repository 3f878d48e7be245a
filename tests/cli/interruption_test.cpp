// Signals: while talvo samples, the sample trace goes with the process; while any of the three
// programs waits to rename its finished files, a signal removes them and leaves the earlier
// files as they were; the process ends by the signal itself (exit status 128 + its number in a
// shell). A signal that was ignored at the start stays ignored.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::BackgroundProgram;
using testing::listDir;
using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;

const std::vector<int> kTerminatingSignals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                              SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};

std::string signalName(const ::testing::TestParamInfo<int>& info) {
  return sigabbrev_np(info.param);
}

/// Enough transcripts and combinations that sampling on one thread takes seconds.
std::string slowHits() {
  const int transcripts = 2000;
  std::string text;
  for (int t = 0; t < transcripts; ++t) {
    text += "@TranscriptMetaData T" + std::to_string(t) + " " + std::to_string(1000 + t % 700) +
            " true\n";
  }
  for (int r = 0; r < 10000; ++r) {
    text += ">r" + std::to_string(r) + "\nT" + std::to_string(r % transcripts) + "\nT" +
            std::to_string((7 * r + 1) % transcripts) + "\n";
  }
  return text;
}

class Interruption : public ::testing::TestWithParam<int> {};

TEST_P(Interruption, DuringSamplingRemovesTheTraceAndEndsByTheSignal) {
  const int signal = GetParam();
  TempDir dir, tmp;
  const std::string hits = writeFile(dir.file("in.hits"), slowHits());
  BackgroundProgram talvo(testing::talvoExecutable(), {hits, dir.file("out")},
                          {"OMP_NUM_THREADS=1", "TMPDIR=" + tmp.path().string()});
  ASSERT_TRUE(talvo.waitForOutput("Gibbs iteration 20 ")) << "talvo ended before sampling";
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "the sample trace has a name";

  talvo.sendSignal(signal);
  const RunResult r = talvo.wait();
  EXPECT_EQ(r.signal, signal) << r.err;
  EXPECT_EQ(r.status, 128 + signal);
  EXPECT_EQ(r.out.find("Amalgamating"), std::string::npos) << "sampling ended before the signal";
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "the sample trace was left behind";
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"in.hits"});
}

INSTANTIATE_TEST_SUITE_P(Signals, Interruption, ::testing::ValuesIn(kTerminatingSignals),
                         signalName);

/// The folder's advisory lock held shared, as a reader of a set of tables holds it: a program
/// that renames a set into the folder waits for it with its files complete.
class SharedFolderLock {
 public:
  explicit SharedFolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
  }
  ~SharedFolderLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

/// Waits (up to a minute) until `folder` holds `count` hidden files, the temporary names of
/// finished files.
bool waitForTemporaryFiles(const std::filesystem::path& folder, std::size_t count) {
  for (int i = 0; i < 6000; ++i) {
    std::size_t hidden = 0;
    for (const std::string& name : listDir(folder)) hidden += name[0] == '.';
    if (hidden == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/// One of the three programs, run in `dir` on small inputs with earlier outputs in place.
struct Program {
  const char* name;
  std::string executable;
  std::vector<std::string> args;     // "DIR/" stands for the folder
  std::vector<std::string> outputs;  // the files it replaces as one set
  std::string progress;              // standard output to read before its files are done
  std::size_t folders = 0;           // temporary folders it finishes beside the files
  std::size_t temporaries() const { return outputs.size() + folders; }
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

std::vector<Program> programs() {
  return {
      {"talvo",
       testing::talvoExecutable(),
       {TALVO_DEMO_HITS, "DIR/run"},
       {"run.talvo", "run.amalgamated.talvo", "run.gene.talvo"},
       "Amalgamating"},
      {"talvo_hits", TALVO_HITS_EXE, {"-o", "DIR/run.hits", TALVO_DEMO_SAM}, {"run.hits"}, ""},
      {"talvo_export",
       TALVO_EXPORT_EXE,
       {TALVO_DEMO_HITS, "DIR/run"},
       {"run.abundance.tsv", "run.posterior.tsv", "run.gene.tsv"},
       ""},
      {"talvo_export_samples",
       TALVO_EXPORT_EXE,
       {"--samples", "DIR/run.smp", TALVO_DEMO_HITS, "DIR/run"},
       {"run.abundance.tsv", "run.posterior.tsv", "run.gene.tsv", "run.intervals.tsv"},
       "",
       1},
      {"talvo_run_info",
       testing::talvoExecutable(),
       {"--run-info", "DIR/run.json", TALVO_DEMO_HITS, "DIR/run"},
       {"run.talvo", "run.amalgamated.talvo", "run.gene.talvo", "run.json"},
       "Amalgamating"},
  };
}

/// talvo's tables and kept samples of the demo, which talvo-export reads.
const std::filesystem::path& demoTables() {
  static const TempDir dir;  // removed at exit
  static const bool ran = [] {
    const RunResult r =
        testing::runTalvo({"--samples", dir.file("run.smp"), TALVO_DEMO_HITS, dir.file("run")});
    EXPECT_EQ(r.status, 0) << r.err;
    return true;
  }();
  (void)ran;
  return dir.path();
}

/// A folder with talvo's demo tables and "earlier\n" under each output name of `program`.
void prepare(const Program& program, const TempDir& dir) {
  for (const auto& table : std::filesystem::directory_iterator(demoTables()))
    std::filesystem::copy(table.path(), dir.path() / table.path().filename());
  for (const std::string& name : program.outputs) writeFile(dir.file(name), "earlier\n");
}

BackgroundProgram start(const Program& program, const TempDir& dir, const TempDir& tmp,
                        const std::string& ignoring = "") {
  std::vector<std::string> args;
  for (std::string arg : program.args) {
    if (arg.rfind("DIR/", 0) == 0) arg = dir.file(arg.substr(4));
    args.push_back(arg);
  }
  const std::vector<std::string> env = {"OMP_NUM_THREADS=1", "TMPDIR=" + tmp.path().string()};
  if (ignoring.empty()) return BackgroundProgram(program.executable, args, env);
  // The shell sets the signals to be ignored and becomes the program, as nohup does.
  args.insert(args.begin(),
              {"-c", "trap '' " + ignoring + "; exec \"$0\" \"$@\"", program.executable});
  return BackgroundProgram("/bin/sh", args, env);
}

class WaitingToRename : public ::testing::TestWithParam<std::tuple<Program, int>> {};

TEST_P(WaitingToRename, ASignalRemovesTheFinishedFilesAndLeavesTheEarlierOnes) {
  const auto& [program, signal] = GetParam();
  TempDir dir, tmp;
  prepare(program, dir);
  const std::vector<std::string> before = listDir(dir.path());
  SharedFolderLock lock(dir.path());
  BackgroundProgram run = start(program, dir, tmp);
  if (!program.progress.empty()) {
    ASSERT_TRUE(run.waitForOutput(program.progress));
  }
  ASSERT_TRUE(waitForTemporaryFiles(dir.path(), program.temporaries()))
      << "the finished files did not appear";

  run.sendSignal(signal);
  const RunResult r = run.wait();
  EXPECT_EQ(r.signal, signal) << r.err;
  EXPECT_EQ(r.status, 128 + signal);
  EXPECT_EQ(listDir(dir.path()), before) << "temporary files were left behind";
  for (const std::string& name : program.outputs) EXPECT_EQ(readFile(dir.file(name)), "earlier\n");
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, WaitingToRename,
                         ::testing::Combine(::testing::ValuesIn(programs()),
                                            ::testing::ValuesIn(kTerminatingSignals)),
                         [](const ::testing::TestParamInfo<std::tuple<Program, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  sigabbrev_np(std::get<1>(info.param));
                         });

class IgnoredSignals : public ::testing::TestWithParam<Program> {};

TEST_P(IgnoredSignals, StayIgnoredAndTheRunCompletes) {
  const Program& program = GetParam();
  TempDir dir, tmp;
  prepare(program, dir);
  SharedFolderLock lock(dir.path());
  BackgroundProgram run = start(program, dir, tmp, "HUP INT TERM PIPE USR1");
  if (!program.progress.empty()) {
    ASSERT_TRUE(run.waitForOutput(program.progress));
  }
  ASSERT_TRUE(waitForTemporaryFiles(dir.path(), program.temporaries()));
  for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1}) run.sendSignal(signal);
  lock.release();

  const RunResult r = run.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& name : program.outputs)
    EXPECT_NE(readFile(dir.file(name)), "earlier\n") << name;
  EXPECT_TRUE(waitForTemporaryFiles(dir.path(), 0));
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, IgnoredSignals, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace talvo
