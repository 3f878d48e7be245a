#include "platform/signal_cleanup.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace talvo {
namespace {

/// A slot's path is written only while its state is kClaimed and read by the handler only while
/// it is kSet, so the handler never sees a partial path. Lock-free atomics are async-signal-safe.
struct RemovalSlot {
  static constexpr int kFree = 0, kClaimed = 1, kSet = 2;
  std::atomic<int> state{kFree};
  char path[4096];
};
RemovalSlot removalSlots[16];

constexpr int kTerminatingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                       SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};

/// kOpen: a signal is acted on at once; kDeferred: a DeferredSignals object lives;
/// kPending + n: it lives and signal n waits for its end; kEnding: one thread is removing the
/// files and ending the process. One atomic word, so that no signal is lost between states.
constexpr int kOpen = 0, kDeferred = 1, kEnding = 2, kPending = 100;
std::atomic<int> gate{kOpen};
std::atomic<void (*)() noexcept> extraCleanup{nullptr};

sigset_t terminatingSet() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminatingSignals) sigaddset(&set, signal);
  return set;
}

/// Removes the files and ends the process by `signal`, whatever its handler was.
[[noreturn]] void endBySignal(int signal) noexcept {
  if (void (*clean)() noexcept = extraCleanup.load()) clean();
  removeRegisteredFiles();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // A signal whose default is to be ignored cannot get here; end the process regardless.
  _exit(128 + signal);
}

/// Waits for the thread that ends the process.
[[noreturn]] void waitForTheEnd() noexcept {
  for (;;) pause();
}

void onTerminatingSignal(int signal) {
  int state = gate.load();
  for (;;) {
    if (state == kOpen && gate.compare_exchange_weak(state, kEnding)) endBySignal(signal);
    if (state == kDeferred && gate.compare_exchange_weak(state, kPending + signal)) return;
    if (state >= kPending) return;  // the first signal of a deferred stretch wins
    if (state == kEnding) waitForTheEnd();
  }
}

}  // namespace

int registerForRemoval(const std::string& path) noexcept {
  if (path.size() >= sizeof RemovalSlot::path) return -1;
  for (int i = 0; i < static_cast<int>(std::size(removalSlots)); ++i) {
    int expected = RemovalSlot::kFree;
    if (!removalSlots[i].state.compare_exchange_strong(expected, RemovalSlot::kClaimed)) continue;
    std::memcpy(removalSlots[i].path, path.c_str(), path.size() + 1);
    removalSlots[i].state = RemovalSlot::kSet;
    return i;
  }
  return -1;
}

void unregisterForRemoval(int& slot) noexcept {
  if (slot >= 0) removalSlots[slot].state = RemovalSlot::kFree;
  slot = -1;
}

void removeRegisteredFiles() noexcept {
  bool isFolder[std::size(removalSlots)] = {};
  std::size_t folders = 0;
  for (std::size_t i = 0; i < std::size(removalSlots); ++i) {
    RemovalSlot& slot = removalSlots[i];
    int expected = RemovalSlot::kSet;
    // The slot stays claimed until its owner unregisters it, so it is never given to another.
    if (!slot.state.compare_exchange_strong(expected, RemovalSlot::kClaimed)) continue;
    if (::unlink(slot.path) != 0 && errno == EISDIR) {
      isFolder[i] = true;
      ++folders;
    }
  }
  // Folders go once their files are gone, the innermost first: each pass removes those that
  // are empty by then.
  for (std::size_t pass = 0; pass < folders; ++pass) {
    for (std::size_t i = 0; i < std::size(removalSlots); ++i) {
      if (isFolder[i] && ::rmdir(removalSlots[i].path) == 0) isFolder[i] = false;
    }
  }
}

void installTerminationHandlers(void (*alsoClean)() noexcept) {
  extraCleanup = alsoClean;
  struct sigaction action {};
  action.sa_handler = onTerminatingSignal;
  action.sa_mask = terminatingSet();  // one handler at a time per thread
  for (const int signal : kTerminatingSignals) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

DeferredSignals::DeferredSignals() {
  static_assert(sizeof(sigset_t) <= sizeof savedMask_);
  // Signals sent to this thread wait in its mask; those that other threads take wait in the
  // gate. A thread that is already ending the process is waited for.
  const sigset_t set = terminatingSet();
  pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(savedMask_));
  int expected = kOpen;
  if (!gate.compare_exchange_strong(expected, kDeferred)) waitForTheEnd();
}

DeferredSignals::~DeferredSignals() {
  const int state = gate.exchange(kOpen);
  if (state >= kPending) {
    int expected = kOpen;
    if (gate.compare_exchange_strong(expected, kEnding)) endBySignal(state - kPending);
    waitForTheEnd();
  }
  // A signal sent to this thread meanwhile is handled as this restores the mask.
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(savedMask_), nullptr);
}

}  // namespace talvo
