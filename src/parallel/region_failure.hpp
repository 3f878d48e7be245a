#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace talvo {

/// The first exception thrown by the threads of one parallel region, kept so that it can be
/// rethrown once the region is over: an exception that leaves a region ends the process.
class RegionFailure {
 public:
  /// Calls work(); an exception it throws is kept, unless one is kept already.
  template <class Work>
  void guard(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      keep(std::current_exception());
    }
  }

  /// Whether an exception has been kept; the same for every thread after a barrier that
  /// follows the guarded calls.
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

  /// Rethrows the kept exception, if there is one; called after the region.
  void rethrowIfFailed() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void keep(std::exception_ptr error) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
};

}  // namespace talvo
