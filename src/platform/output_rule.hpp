#pragma once

#include <string>
#include <vector>

namespace talvo {

// The rule every output of talvo, talvo-hits and talvo-export follows, checked before any work
// so that a run that cannot write its results ends at once instead of after the work.

/// One file or folder a program writes, and how its messages name it ("the result table").
struct OutputName {
  std::string path;
  std::string what;
  bool folder = false;
};

/// One file a program reads ("the hits file").
struct InputName {
  std::string path;
  std::string what;
};

/// The message for a refused output: the program's own wording of "cannot write".
using RefusalMessage = std::string (*)(const std::string& path, const std::string& what,
                                       const std::string& reason);

/// "Error: cannot write WHAT 'PATH': REASON.\n", as an AtomicFile's failures read.
std::string defaultRefusal(const std::string& path, const std::string& what,
                           const std::string& reason);

/// What one run writes and reads. A program lists its files; each option adds its own.
struct RunFiles {
  std::vector<OutputName> outputs;
  std::vector<InputName> inputs;
  RefusalMessage refusal = defaultRefusal;
  std::vector<std::string> bases = {};  // output bases, each the start of some outputs' names
};

/// Checks every file of a run in one pass, before any work. Throws InputError for the first
/// problem: a base whose last part is empty, "." or ".." (checkOutputBase); then the refusal of
/// the first offending output, unless every output can be written: its last part is not
/// empty; a name of one of the process's open descriptors (namedDescriptor) is open for
/// writing and no folder output; where it is a symlink, its target (followed as a write follows
/// it) is used; its folder exists, is a folder and is writable; a file is not a folder and a
/// folder output not a file; the name fits and the folder takes a new entry there (proved by
/// creating one of the same length, removed at once), or a device or FIFO is writable; an
/// existing file can be replaced by us; and no output is the same file as an input or another
/// output. Creates nothing that stays.
void checkRunFiles(const RunFiles& files);

/// Throws InputError ("Error: the output base 'BASE' has an empty last part: ...", or "... ends
/// in '.', a name of a folder: ...") when the last part of an output base is empty, "." or
/// "..", which would make hidden files named only by their suffix ("out/..talvo").
void checkOutputBase(const std::string& base);

/// The descriptor that `path` names when it is a name of one of the process's own open (or
/// closed) descriptors: /dev/stdin, /dev/stdout and /dev/stderr (0, 1, 2), /dev/fd/N and
/// /proc/self/fd/N (N), any spelling of their folder, or a symlink to one of these; -1
/// otherwise. Such a name is written through the descriptor itself, so that a write goes to the
/// stream it names, at its offset and appending where it was opened for appending, and never
/// replaces the file behind the descriptor.
int namedDescriptor(const std::string& path);

/// The name a write to `path` replaces: `path` with symlinks followed (a relative target is
/// taken from the link's folder) until a name that is not a symlink, or a name of one of the
/// process's descriptors (namedDescriptor), which ends the chain; `path` itself otherwise.
/// A chain of more than 40 links ends at a symlink, which the rule refuses.
std::string writeTarget(const std::string& path);

/// True when `target` exists and is neither a regular file, a folder nor a symlink: a device,
/// FIFO or socket, which a program opens and writes directly.
bool isSpecialFile(const std::string& target);

/// Advisory locks (flock) of folders, held while the object lives, each distinct folder once,
/// in the order of device and inode numbers, so that two spellings of one folder or a symlink
/// to it never lock it twice and no two programs deadlock. Writers of a set of files hold them
/// exclusive while they rename, readers of such a set shared while they read. A folder that
/// cannot be opened or locked (no read permission, a file system without locks) is skipped:
/// the locks only order cooperating talvo programs.
class FolderLocks {
 public:
  enum Mode { kShared, kExclusive };
  FolderLocks(const std::vector<std::string>& folders, Mode mode);
  ~FolderLocks();
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  std::vector<int> fds_;
};

}  // namespace talvo
