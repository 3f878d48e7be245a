/*
 * Checks with real signals what the termination handlers do to registered files and to the
 * process. Each scenario runs in a forked child, since most of the signals are meant to end it;
 * the parent then reads the wait status and, where files are involved, lists the directory.
 */
#include "platform/signal_cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::listDir;
using testing::TempDir;
using testing::writeFile;

/// Runs `body` in a child process and returns its wait status.
int inChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Leaving by _exit skips the exit handlers and the flushing of output buffers copied from the
    // parent.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(SignalCleanUp, ASignalRemovesTheRegisteredFilesAndEndsTheProcessByItself) {
  TempDir dir;
  const std::string doomed = writeFile(dir.file("doomed.tmp"), "");
  writeFile(dir.file("kept"), "");
  const int status = inChild([&] {
    installTerminationHandlers();
    registerForRemoval(doomed);
    ::raise(SIGXFSZ);
    writeFile(doomed + ".after", "");  // never reached
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"kept"});
}

TEST(SignalCleanUp, ASignalIgnoredAtTheStartStaysIgnored) {
  const int status = inChild([] {
    ::signal(SIGHUP, SIG_IGN);
    // Installing must keep the SIG_IGN set just before, so the raise has no effect and the child
    // exits with 0.
    installTerminationHandlers();
    ::raise(SIGHUP);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalCleanUp, ASignalWhileDeferredActsWhenTheDeferringEnds) {
  TempDir dir;
  const std::string doomed = writeFile(dir.file("doomed.tmp"), "");
  const std::string during = dir.file("during"), after = dir.file("after");
  const int status = inChild([&] {
    installTerminationHandlers();
    registerForRemoval(doomed);
    {
      // Its destructor at the closing brace lets the pending SIGTERM act, so "during" gets written
      // but "after" does not.
      const DeferredSignals deferred;
      ::raise(SIGTERM);
      writeFile(during, "");  // the work of the deferred stretch goes on
    }
    writeFile(after, "");  // never reached
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"during"});
}

}  // namespace
}  // namespace talvo
