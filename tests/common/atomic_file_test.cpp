/*
 * Checks which files the signal handler's cleanup removes: the temporary files of objects still
 * alive and uncommitted, but no committed result. The handler can hold only a limited number of
 * files, so a commit must free its slot.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::listDir;
using testing::readFile;
using testing::TempDir;

TEST(AtomicFile, SignalHandlerRemovesTheTemporaryFilesOfLiveObjectsOnly) {
  TempDir dir;
  {
    AtomicFile done(dir.file("done.tsv"), "table");
    done.append("complete\n");
    done.commit();
  }
  { AtomicFile discarded(dir.file("discarded.tsv"), "table"); }
  // The inner scopes have ended, so only these two still own temporary files.
  AtomicFile first(dir.file("first.tsv"), "table");
  AtomicFile second(dir.file("second.tsv"), "table");
  first.append("partial");
  ASSERT_EQ(listDir(dir.path()).size(), 3u);  // done.tsv and two temporary files

  removeTemporaryFilesFromSignalHandler();
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"done.tsv"});
  EXPECT_EQ(readFile(dir.file("done.tsv")), "complete\n");
}

TEST(AtomicFile, SlotsAreReusedAfterCommit) {
  // More files, one after the other, than a signal handler can hold at once.
  TempDir dir;
  for (int i = 0; i < 20; ++i) {
    AtomicFile file(dir.file("t" + std::to_string(i)), "table");
    file.commit();
  }
  AtomicFile live(dir.file("live"), "table");
  removeTemporaryFilesFromSignalHandler();
  // The 20 committed files remain; a leftover from `live` would make 21.
  EXPECT_EQ(listDir(dir.path()).size(), 20u);
}

}  // namespace
}  // namespace talvo
