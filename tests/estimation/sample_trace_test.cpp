#include "estimation/sample_trace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using testing::listDir;
using testing::readFile;
using testing::TempDir;

// Points TMPDIR at a fresh folder for the test, so that every file the trace leaves is visible.
class SampleTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) savedTmpdir_ = old;
    setTmpdir(dir_.path().string());
  }
  void TearDown() override {
    if (savedTmpdir_) {
      setTmpdir(*savedTmpdir_);
    } else {
      unsetenv("TMPDIR");
    }
  }
  static void setTmpdir(const std::string& value) { setenv("TMPDIR", value.c_str(), 1); }

  TempDir dir_;

 private:
  std::optional<std::string> savedTmpdir_;
};

// The descriptor this process holds open on `path`, or -1.
int descriptorOf(const std::string& path) {
  const fs::path target = fs::canonical(path);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == target) return std::stoi(entry.path().filename());
  }
  return -1;
}

TEST_F(SampleTraceTest, WritesEachValueWithSixDigitsAndASpace) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> states;
    std::string text;
  };
  const Case cases[] = {
      {"exponent notation for millions", {{2.5e6}}, "2.5e+06 \n"},
      {"exponent notation below 1e-4", {{1e-5}}, "1e-05 \n"},
      {"fixed notation", {{2.5}}, "2.5 \n"},
      {"rounding carries into the exponent", {{999999.5}}, "1e+06 \n"},
      {"six significant digits", {{1.0 / 3.0}}, "0.333333 \n"},
      {"two transcripts", {{2.0, 0.5}}, "2 0.5 \n"},
      {"no transcripts", {{}, {}}, "\n\n"},
      {"states follow in order", {{1.0, 2.0}, {3.0, 4.0}}, "1 2 \n3 4 \n"},
  };
  for (const Case& c : cases) {
    SampleTrace trace = SampleTrace::create();
    for (const auto& state : c.states) trace.appendState(state);
    // Every line is written through at once, before the trace is closed.
    EXPECT_EQ(readFile(trace.path()), c.text) << c.name;
    trace.close();
    EXPECT_EQ(readFile(trace.path()), c.text) << c.name;
  }
}

TEST_F(SampleTraceTest, IsPrivateAndNeverOutlivesItsOwner) {
  {
    SampleTrace trace = SampleTrace::create();
    EXPECT_EQ(fs::path(trace.path()).parent_path(), dir_.path());
    EXPECT_EQ(fs::path(trace.path()).filename().string().rfind("talvo-trace-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(trace.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    trace.appendState(std::vector<double>{1.0});
    trace.close();
    EXPECT_TRUE(fs::exists(trace.path()));  // closed, still there to be read back
  }
  EXPECT_TRUE(listDir(dir_.path()).empty()) << "destroyed after close";

  {
    SampleTrace trace = SampleTrace::create();
    trace.remove();
    EXPECT_TRUE(listDir(dir_.path()).empty()) << "remove() while open";
  }

  {
    SampleTrace first = SampleTrace::create();
    SampleTrace second = SampleTrace::create();
    EXPECT_NE(first.path(), second.path());
    std::optional<SampleTrace> moved(std::move(first));
    EXPECT_TRUE(first.path().empty());
    { SampleTrace gone(std::move(second)); }
    EXPECT_EQ(listDir(dir_.path()).size(), 1u) << "the moved-to object owns the file";
    moved->appendState(std::vector<double>{2.0});
    EXPECT_EQ(readFile(moved->path()), "2 \n");
    moved.reset();
    EXPECT_TRUE(listDir(dir_.path()).empty());
  }
}

TEST_F(SampleTraceTest, CreationFailureNamesTheDirectoryAndTheReason) {
  struct Case {
    const char* name;
    std::string tmpdir;
    std::string reason;
  };
  const std::string regularFile = testing::writeFile(dir_.file("plain"), "x");
  std::vector<Case> cases = {
      {"a regular file", regularFile, "Not a directory"},
      {"a missing folder", dir_.file("missing"), "No such file or directory"},
  };
  const std::string locked = dir_.file("locked");
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Permission bits do not stop root.
  if (::geteuid() != 0) cases.push_back({"an unwritable folder", locked, "Permission denied"});

  for (const Case& c : cases) {
    setTmpdir(c.tmpdir);
    try {
      SampleTrace::create();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Error: cannot create the sample trace in '" + c.tmpdir + "': " + c.reason + "\n")
          << c.name;
    }
  }
  EXPECT_TRUE(listDir(locked).empty());
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"locked", "plain"}));
}

TEST_F(SampleTraceTest, WriteFailureRemovesTheTraceAndNamesTheReason) {
  SampleTrace trace = SampleTrace::create();
  trace.appendState(std::vector<double>{1.0});
  // Route the trace's descriptor to a device that is always full.
  const int fd = descriptorOf(trace.path());
  ASSERT_GE(fd, 0);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup2(full, fd), fd);
  ::close(full);

  const std::string path = trace.path();
  try {
    trace.appendState(std::vector<double>{1.0, 2.0});
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: cannot write the sample trace '" + path + "': No space left on device\n");
  }
  EXPECT_TRUE(listDir(dir_.path()).empty());
  EXPECT_EQ(trace.path(), path);
}

TEST_F(SampleTraceTest, SignalHookRemovesOnlyTheLiveTrace) {
  SampleTrace live = SampleTrace::create();
  removeActiveTraceFromSignalHandler();
  EXPECT_TRUE(listDir(dir_.path()).empty());

  // Once removed, a trace is no longer the hook's business, even if its name is reused.
  SampleTrace removed = SampleTrace::create();
  const std::string path = removed.path();
  removed.remove();
  testing::writeFile(path, "someone else's file");
  removeActiveTraceFromSignalHandler();
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace talvo
