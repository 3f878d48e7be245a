#pragma once

#include <string>

namespace talvo {

// The one registry of files that a terminating signal removes before the process ends, and the
// handlers that do it. Every function here that a handler may meet is async-signal-safe.

/// Registers `path` for removal by a terminating signal; the slot number, or -1 when every slot
/// is taken or the path is too long (the file is then only removed by its owner as usual).
int registerForRemoval(const std::string& path) noexcept;

/// Forgets the registration of `slot` (-1 is allowed) and sets it to -1.
void unregisterForRemoval(int& slot) noexcept;

/// Removes every registered file with unlink(2), then every registered folder that is empty by
/// then with rmdir(2), and forgets them.
void removeRegisteredFiles() noexcept;

/// Makes SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1 and
/// SIGUSR2 remove the registered files and then end the process by the same signal (exit
/// status 128 + its number in a shell). A signal that is ignored when this is called (nohup, a
/// background job) stays ignored. `alsoClean`, when given, runs first in the handler and must be
/// async-signal-safe.
void installTerminationHandlers(void (*alsoClean)() noexcept = nullptr);

/// While an object of this class lives, a terminating signal that arrives on any thread waits:
/// it is acted on when the object goes. Used around the renames of a set of files, so that a
/// signal never ends the process between two of them. One object at a time.
class DeferredSignals {
 public:
  DeferredSignals();
  ~DeferredSignals();
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

 private:
  unsigned char savedMask_[128];  // the thread's signal mask before, a sigset_t
};

}  // namespace talvo
