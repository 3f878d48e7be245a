#pragma once

#include <stdexcept>
#include <string>

namespace talvo {

/// The one error type of the phases: its message is written to standard error as it stands
/// (including its line end) and the process ends with exit status 1 (platform/main_errors.hpp).
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& message)
      : std::runtime_error(message), message_(message) {}
  /// The whole message. Unlike what(), it keeps the bytes after a NUL byte, which an id quoted
  /// in the message may hold.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace talvo
