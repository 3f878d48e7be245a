#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace talvo::testing {

/// A fresh empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// A suite whose tests share one folder of program outputs, made once by `Suite::prepare()`
/// (what went wrong, or ""). A failure there is reported by every test's SetUp: a failed
/// assertion in SetUpTestSuite would only show as skipped tests.
template <typename Suite>
class SharedFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    problem_ = Suite::prepare();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(problem_, ""); }

  static std::string file(const std::string& name) { return dir_->file(name); }
  static const std::filesystem::path& folder() { return dir_->path(); }

 private:
  static inline TempDir* dir_ = nullptr;
  static inline std::string problem_;
};

/// What a run of a program left.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  int signal = 0;   // the signal that ended the program, 0 when it exited
  std::string out;
  std::string err;
};

/// Runs `program` with `args` and the extra environment `env` ("NAME=value"), waits for it
/// and returns its exit status with everything it wrote to standard output and error.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

/// Path of the real talvo executable.
std::string talvoExecutable();
/// Runs the real talvo executable.
RunResult runTalvo(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

/// A program started in the background whose standard output is read while it runs, so that a
/// test can act at a given point of its progress. Killed and reaped when the object goes.
class BackgroundProgram {
 public:
  /// Starts `program` like runProgram; standard output goes to a pipe, standard error to a file.
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  /// Reads standard output until it holds `text`; false when the output ends first.
  bool waitForOutput(const std::string& text);
  /// Sends `signal` to the program.
  void sendSignal(int signal);
  /// Its process id.
  int pid() const { return pid_; }
  /// Reads the rest of the output, waits for the end and returns what the program left.
  RunResult wait();

 private:
  /// Appends the next piece of standard output to output_; false at its end.
  bool readMore();

  TempDir dir_;
  int pid_ = -1;
  int out_ = -1;  // read end of the standard output pipe
  std::string output_;
};

/// An advisory lock (flock) of a folder held from construction to release(), as a talvo program
/// holds one: `operation` LOCK_SH as a reader of a set of files, LOCK_EX as a writer renaming one.
class HeldFolderLock {
 public:
  HeldFolderLock(const std::filesystem::path& folder, int operation);
  ~HeldFolderLock() { release(); }
  HeldFolderLock(const HeldFolderLock&) = delete;
  HeldFolderLock& operator=(const HeldFolderLock&) = delete;
  void release();

 private:
  int fd_ = -1;
};

/// Writes `text` to `path` (binary, replacing the file) and returns the path.
std::string writeFile(const std::string& path, const std::string& text);
/// The whole content of `path`; empty when it cannot be read.
std::string readFile(const std::string& path);
/// The names of the files in `dir`, sorted.
std::vector<std::string> listDir(const std::filesystem::path& dir);
/// The message of the InputError that `action` throws; "" when it throws none.
std::string inputErrorMessage(const std::function<void()>& action);
/// The lines of `text` split at tabs.
std::vector<std::vector<std::string>> tsvRows(const std::string& text);
/// The number `text` spells out entirely; a failed expectation otherwise.
double number(const std::string& text);

/// True where the CI variable is "true": a test that would skip for a missing tool fails there.
bool inCi();

/// The strace program, or "" (and why) when there is none or it cannot trace here; tests use it
/// to make one system call fail.
std::string straceProgram(std::string& why);

/// Declares `var`, the strace program; where there is none, fails the test in CI and skips it
/// elsewhere, saying why.
#define TALVO_STRACE_OR_SKIP(var)                                    \
  std::string var##Why;                                              \
  const std::string var = ::talvo::testing::straceProgram(var##Why); \
  if (var.empty() && ::talvo::testing::inCi()) FAIL() << var##Why;   \
  if (var.empty()) GTEST_SKIP() << var##Why

}  // namespace talvo::testing
