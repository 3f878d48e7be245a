#include "platform/output_rule.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "common/error.hpp"
#include "platform/atomic_file.hpp"

namespace talvo {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's limit of links followed in one path

/// What the rule learnt of one output: its target and, to tell two names of one file, the
/// folder's and the file's identities.
struct CheckedOutput {
  // The name left after following symlinks, so the checks look at the file behind a link.
  std::string target;
  bool exists = false;
  struct stat info {};
  // While this is false the two folder numbers mean nothing, and sameOutput() does not compare
  // them.
  bool folderKnown = false;
  dev_t folderDevice = 0;
  ino_t folderInode = 0;
  std::string lastPart;
};

std::string lastPartOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isCharacterDevice(const CheckedOutput& output) {
  return output.exists && S_ISCHR(output.info.st_mode);
}

/// True when a file of another user in a sticky folder that is not ours blocks its
/// replacement: only root, the file's or the folder's owner may rename over it.
bool replacementForbidden(const CheckedOutput& output) {
  const uid_t me = ::geteuid();
  if (!output.exists || me == 0 || output.info.st_uid == me) return false;
  struct stat folder;
  if (::stat(folderOf(output.target).c_str(), &folder) != 0) return false;
  return (folder.st_mode & S_ISVTX) != 0 && folder.st_uid != me;
}

/// The descriptor a name of the process's descriptors names, before any symlink is followed:
/// /dev/stdin, /dev/stdout, /dev/stderr, or digits in a folder that is /proc/self/fd or
/// /proc/thread-self/fd however it is spelled (/dev/fd is a link to the first); -1 otherwise.
int descriptorOfName(const std::string& name) {
  static constexpr std::pair<const char*, int> kStandard[] = {
      {"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
  for (const auto& [standard, fd] : kStandard)
    if (name == standard) return fd;
  const std::string last = lastPartOf(name);
  if (last.empty() || last.size() > 9 || last.find_first_not_of("0123456789") != last.npos)
    return -1;
  char folder[PATH_MAX];
  if (::realpath(folderOf(name).c_str(), folder) == nullptr) return -1;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    char resolved[PATH_MAX];
    if (::realpath(own, resolved) != nullptr && std::strcmp(resolved, folder) == 0)
      return std::stoi(last);
  }
  return -1;
}

/// The reason a name of descriptor `fd` cannot take `name`'s output, or "" when it can.
std::string descriptorProblem(const OutputName& name, int fd, CheckedOutput& output) {
  if (name.folder) return std::strerror(ENOTDIR);
  const int flags = ::fcntl(fd, F_GETFL);
  const std::string descriptor = "descriptor " + std::to_string(fd);
  if (flags < 0) return "it names " + descriptor + ", which is not open";
  if ((flags & O_ACCMODE) == O_RDONLY) return "it names " + descriptor + ", open for reading only";
  output.target = name.path;
  output.exists = ::fstat(fd, &output.info) == 0;
  return {};
}

/// The reason the folder `folder` cannot take a new entry, or "" when it can.
std::string folderProblem(const std::string& folder) {
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "folder '" + folder + "' does not exist";
    return "folder '" + folder + "' cannot be used (" + std::strerror(errno) + ")";
  }
  if (!S_ISDIR(info.st_mode)) return "'" + folder + "' is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "folder '" + folder + "' is not writable";
  return {};
}

/// The reason `name` cannot be written, or "" when it can.
std::string problemOf(const OutputName& name, CheckedOutput& output) {
  if (name.path.empty() || name.path.back() == '/') return "its last part is empty";
  const int named = namedDescriptor(name.path);
  if (named >= 0) return descriptorProblem(name, named, output);
  output.target = writeTarget(name.path);
  output.exists = ::lstat(output.target.c_str(), &output.info) == 0;
  if (output.exists && S_ISLNK(output.info.st_mode)) return std::strerror(ELOOP);
  if (output.exists && name.folder && !S_ISDIR(output.info.st_mode)) return std::strerror(ENOTDIR);
  if (output.exists && !name.folder && S_ISDIR(output.info.st_mode)) return std::strerror(EISDIR);
  if (isSpecialFile(output.target)) {
    if (::access(output.target.c_str(), W_OK) != 0) return std::strerror(errno);
  } else {
    if (std::string problem = folderProblem(folderOf(output.target)); !problem.empty())
      return problem;
    if (const int error = probeCreate(output.target, name.folder)) return std::strerror(error);
    if (replacementForbidden(output)) return std::strerror(EPERM);
  }
  struct stat folder;
  output.folderKnown = ::stat(folderOf(output.target).c_str(), &folder) == 0;
  output.folderDevice = folder.st_dev;
  output.folderInode = folder.st_ino;
  output.lastPart = lastPartOf(output.target);
  return {};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// True when the two outputs would write one file: one name in one folder, or two names
/// (hard links) of one file. A character device takes any number of writers.
bool sameOutput(const CheckedOutput& a, const CheckedOutput& b) {
  if (isCharacterDevice(a) || isCharacterDevice(b)) return false;
  // Outputs that do not exist yet have no inode to compare, so the folder's identity and the last
  // part stand in: "a/x" and "./a/x" match here.
  if (a.folderKnown && b.folderKnown && a.folderDevice == b.folderDevice &&
      a.folderInode == b.folderInode && a.lastPart == b.lastPart)
    return true;
  return a.exists && b.exists && sameFile(a.info, b.info);
}

std::string sameAs(const std::string& what, const std::string& path) {
  return "it is the same file as " + what + " '" + path + "'";
}

}  // namespace

std::string defaultRefusal(const std::string& path, const std::string& what,
                           const std::string& reason) {
  return "Error: cannot write " + what + " '" + path + "': " + reason + ".\n";
}

void checkRunFiles(const RunFiles& files) {
  std::vector<CheckedOutput> checked(files.outputs.size());
  const auto refuse = [&](std::size_t i, const std::string& reason) {
    throw InputError(files.refusal(files.outputs[i].path, files.outputs[i].what, reason));
  };
  for (const std::string& base : files.bases) checkOutputBase(base);
  for (std::size_t i = 0; i < files.outputs.size(); ++i) {
    const std::string problem = problemOf(files.outputs[i], checked[i]);
    if (!problem.empty()) refuse(i, problem);
  }
  for (std::size_t i = 0; i < checked.size(); ++i) {
    for (const InputName& input : files.inputs) {
      struct stat info;
      if (checked[i].exists && !isCharacterDevice(checked[i]) &&
          ::stat(input.path.c_str(), &info) == 0 && sameFile(info, checked[i].info))
        refuse(i, sameAs(input.what, input.path));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (sameOutput(checked[j], checked[i]))
        refuse(i, sameAs(files.outputs[j].what, files.outputs[j].path));
    }
  }
}

void checkOutputBase(const std::string& base) {
  const std::string last = lastPartOf(base);
  if (last.empty()) {
    throw InputError("Error: the output base '" + base +
                     "' has an empty last part: it would name hidden files by their suffix "
                     "alone; end it with a name.\n");
  }
  if (last == "." || last == "..") {
    throw InputError("Error: the output base '" + base + "' ends in '" + last +
                     "', a name of a folder: it would name hidden files by their suffix alone; "
                     "end it with a name.\n");
  }
}

int namedDescriptor(const std::string& path) {
  std::string name = path;
  char link[PATH_MAX];
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    if (const int fd = descriptorOfName(name); fd >= 0) return fd;
    const ssize_t length = ::readlink(name.c_str(), link, sizeof link);
    if (length <= 0) return -1;
    std::string next(link, static_cast<std::size_t>(length));
    const std::size_t slash = name.rfind('/');
    if (next.front() != '/' && slash != std::string::npos) next.insert(0, name, 0, slash + 1);
    name = std::move(next);
  }
  return -1;
}

std::string writeTarget(const std::string& path) {
  std::string target = path;
  char link[PATH_MAX];
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    if (descriptorOfName(target) >= 0) return target;  // written through the descriptor
    const ssize_t length = ::readlink(target.c_str(), link, sizeof link);
    if (length <= 0) return target;  // not a symlink, or no such file
    std::string next(link, static_cast<std::size_t>(length));
    const std::size_t slash = target.rfind('/');
    if (next.front() != '/' && slash != std::string::npos) next.insert(0, target, 0, slash + 1);
    target = std::move(next);
  }
  return target;
}

bool isSpecialFile(const std::string& target) {
  struct stat info;
  return ::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) &&
         !S_ISLNK(info.st_mode);
}

FolderLocks::FolderLocks(const std::vector<std::string>& folders, Mode mode) {
  struct Opened {
    dev_t device;
    ino_t inode;
    int fd;
  };
  std::vector<Opened> opened;
  for (const std::string& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (fd < 0) continue;
    // A folder named twice must keep one descriptor. flock() treats separately opened descriptors
    // as rivals, so an exclusive lock on the second would wait forever for the first.
    const bool seen =
        ::fstat(fd, &info) != 0 || std::any_of(opened.begin(), opened.end(), [&](const Opened& o) {
          return o.device == info.st_dev && o.inode == info.st_ino;
        });
    if (seen) {
      ::close(fd);
      continue;
    }
    opened.push_back({info.st_dev, info.st_ino, fd});
  }
  // Locks are taken in ascending order of device and inode, whatever order the caller gave. Two
  // processes wanting folders A and B then cannot each hold one while waiting for the other.
  std::sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) {
    return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
  });
  const int operation = mode == kShared ? LOCK_SH : LOCK_EX;
  for (const Opened& folder : opened) {
    int result;
    while ((result = ::flock(folder.fd, operation)) != 0 && errno == EINTR) {
    }
    // A folder that cannot be locked is dropped and the others are still taken, so fds_ holds just
    // the descriptors that carry a lock.
    if (result == 0) {
      fds_.push_back(folder.fd);
    } else {
      ::close(folder.fd);
    }
  }
}

FolderLocks::~FolderLocks() {
  // Closing the descriptor also releases its lock.
  for (const int fd : fds_) ::close(fd);
}

}  // namespace talvo
