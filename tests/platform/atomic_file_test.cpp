#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/output_rule.hpp"
#include "platform/signal_cleanup.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::inputErrorMessage;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The names of the process's own descriptors, however spelt, and symlinks to them; nothing
// else, not even a file named by digits.
TEST(NamedDescriptor, TheStandardNamesAndTheDescriptorFolders) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("fd"));
  std::filesystem::create_symlink("/dev/stderr", dir.file("err"));
  std::filesystem::create_symlink("/proc/self/fd/7", dir.file("seven"));
  std::filesystem::create_symlink("missing/3", dir.file("dangling"));
  const std::pair<std::string, int> cases[] = {
      {"/dev/stdin", 0},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/5", 5},
      {"/proc/self/fd/0", 0},
      {"/dev/./fd/12", 12},
      {"//proc/self/fd/3", 3},
      {"/proc/thread-self/fd/4", 4},
      {dir.file("err"), 2},
      {dir.file("seven"), 7},
      {dir.file("fd/3"), -1},
      {dir.file("dangling"), -1},
      {"/dev/null", -1},
      {"/dev/fd", -1},
      {"/dev/fd/x", -1},
      {"/proc/1/fd/1", ::getpid() == 1 ? 1 : -1},
      {"", -1},
  };
  for (const auto& [path, fd] : cases) EXPECT_EQ(namedDescriptor(path), fd) << path;
}

// A name of a descriptor writes at the descriptor's offset, appending where it was opened so;
// a closed or read-only one is refused with the file's message.
TEST(AtomicFile, ANameOfADescriptorWritesThroughIt) {
  TempDir dir;
  const std::string path = writeFile(dir.file("log"), "KEEP\n");
  const int appending = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);
  const std::string name = "/dev/fd/" + std::to_string(appending);
  {
    AtomicFile file(name, "the run record");
    file.append("one\n");
    file.commit();
  }
  AtomicFile(name, "the run record").commit();  // nothing written: the file stays as it is
  ::close(appending);
  EXPECT_EQ(readFile(path), "KEEP\none\n");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"log"});
  EXPECT_EQ(inputErrorMessage([&] { AtomicFile closed(name, "the run record"); }),
            "Error: cannot write the run record '" + name + "': Bad file descriptor.\n");
  const int reading = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(reading, 0);
  const std::string readOnly = "/proc/self/fd/" + std::to_string(reading);
  EXPECT_EQ(inputErrorMessage([&] { AtomicFile file(readOnly, "the run record"); }),
            "Error: cannot write the run record '" + readOnly + "': Bad file descriptor.\n");
  ::close(reading);
  EXPECT_EQ(readFile(path), "KEEP\none\n");
}

TEST(AtomicFile, SignalCleanUpRemovesTheTemporaryFilesOfLiveObjectsOnly) {
  TempDir dir;
  {
    AtomicFile done(dir.file("done.tsv"), "table");
    done.append("complete\n");
    done.commit();
  }
  { AtomicFile discarded(dir.file("discarded.tsv"), "table"); }
  AtomicFile first(dir.file("first.tsv"), "table");
  AtomicFile second(dir.file("second.tsv"), "table");
  first.append("partial");
  ASSERT_EQ(listDir(dir.path()).size(), 3u);  // done.tsv and two temporary files

  // Only `first` and `second` are still uncommitted here, so two of the three files go.
  removeRegisteredFiles();
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"done.tsv"});
  EXPECT_EQ(readFile(dir.file("done.tsv")), "complete\n");
}

TEST(AtomicFile, SlotsAreReusedAfterCommit) {
  // More files, one after the other, than the registry can hold at once.
  TempDir dir;
  for (int i = 0; i < 40; ++i) {
    AtomicFile file(dir.file("table" + std::to_string(i)), "table");
    file.commit();
  }
  // If the 40 commits had kept their slots, no slot would be left for this file, and its temporary
  // file would outlast the clean-up as a 41st entry.
  AtomicFile live(dir.file("live.tsv"), "table");
  removeRegisteredFiles();
  EXPECT_EQ(listDir(dir.path()).size(), 40u);
}

TEST(AtomicFile, TemporaryNamesAreNoLongerThanTheFinalNames) {
  TempDir dir;
  for (const std::string name : {"x.talvo", "sample.amalgamated.talvo", ".talvo", "abcdefg"}) {
    AtomicFile file(dir.file(name), "table");
    const std::vector<std::string> names = listDir(dir.path());
    ASSERT_EQ(names.size(), 1u);
    // A longer temporary name could break the file system's limit where the final name still fits.
    EXPECT_EQ(names[0].size(), std::string(name).size()) << names[0];
    EXPECT_NE(names[0], name);
  }
  // The longest name the file system takes still works; one byte more fails before any work.
  const std::string longest(255 - 6, 'n');
  // ".talvo" has 6 characters, so this name has 255 bytes; the extra x below makes 256.
  checkCanCreate(dir.file(longest + ".talvo"), "table");
  EXPECT_EQ(
      inputErrorMessage([&] { checkCanCreate(dir.file(longest + "x.talvo"), "table"); }),
      "Error: cannot write table '" + dir.file(longest + "x.talvo") + "': File name too long.\n");
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(AtomicFile, AFailedRenameLeavesEveryEarlierFileOfTheSetAsItWas) {
  TempDir dir;
  writeFile(dir.file("a.tsv"), "old a\n");
  std::filesystem::create_directory(dir.file("c.tsv"));  // its rename fails
  {
    AtomicFile a(dir.file("a.tsv"), "table"), b(dir.file("b.tsv"), "table"),
        c(dir.file("c.tsv"), "table");
    for (AtomicFile* file : {&a, &b, &c}) file->append("new\n");
    // c stands last, so its failure has to undo what was done for a and b.
    AtomicFile* const set[] = {&a, &b, &c};
    EXPECT_EQ(inputErrorMessage([&] { commitTogether(set); }),
              "Error: cannot write table '" + dir.file("c.tsv") + "': Is a directory.\n");
  }
  // a.tsv is the earlier file again, b.tsv (new) is taken back, nothing temporary is left.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.tsv", "c.tsv"}));
  EXPECT_EQ(readFile(dir.file("a.tsv")), "old a\n");

  // With the directory gone the same names commit, so the failed attempt left nothing in the way.
  std::filesystem::remove(dir.file("c.tsv"));
  AtomicFile a(dir.file("a.tsv"), "table"), c(dir.file("c.tsv"), "table");
  a.append("new a\n");
  c.append("new c\n");
  AtomicFile* const set[] = {&a, &c};
  commitTogether(set);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.tsv", "c.tsv"}));
  EXPECT_EQ(readFile(dir.file("a.tsv")) + readFile(dir.file("c.tsv")), "new a\nnew c\n");
}

/// Takes every descriptor the process may open but `spare` (under a soft limit lowered to 64),
/// as a process under `ulimit -n` is; gives them back, and the limit, when it goes.
class ScarceDescriptors {
 public:
  explicit ScarceDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 64);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~ScarceDescriptors() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScarceDescriptors(const ScarceDescriptors&) = delete;
  ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;
  bool tookSome() const { return !taken_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

/// A folder of three levels with a file at each, as the salmon layout is.
void fillFolder(AtomicFolder& folder) {
  const std::string deepest = folder.makeFolder("aux_info/bootstrap");
  for (const std::string& file :
       {folder.path() + "/quant.sf", folder.path() + "/aux_info/meta.json", deepest + "/b.gz"}) {
    folder.track(file);
    writeFile(file, "x\n");
  }
}

TEST(AtomicFolder, ADroppedFolderLeavesNothingWithoutAFreeDescriptor) {
  TempDir dir;
  std::optional<AtomicFolder> folder(std::in_place, dir.file("out.salmon"), "the folder");
  fillFolder(*folder);
  {
    const ScarceDescriptors none(0);
    ASSERT_TRUE(none.tookSome());
    folder.reset();
  }
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

TEST(AtomicFolder, TheEarlierFolderGoesWithOneFreeDescriptor) {
  TempDir dir;
  const std::string target = dir.file("out.salmon");
  std::filesystem::create_directories(target + "/aux_info/bootstrap/deeper");
  writeFile(target + "/aux_info/bootstrap/deeper/old", "old\n");
  writeFile(target + "/old.sf", "old\n");
  AtomicFolder folder(target, "the folder");
  fillFolder(folder);
  AtomicFolder* const set[] = {&folder};
  {
    // One for the lock of the folder's parent, given back before the earlier folder goes.
    const ScarceDescriptors one(1);
    ASSERT_TRUE(one.tookSome());
    commitTogether({}, set);
  }
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out.salmon"});
  EXPECT_EQ(readFile(target + "/quant.sf"), "x\n");
  EXPECT_FALSE(std::filesystem::exists(target + "/old.sf"));
}

}  // namespace
}  // namespace talvo
