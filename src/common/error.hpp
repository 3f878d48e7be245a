#pragma once

#include <stdexcept>
#include <string>

namespace talvo {

/// The one error type of the phases: its message is written to standard error as it stands
/// (including its line end) and `status` becomes the exit status of the process.
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& message, int status = 1)
      : std::runtime_error(message), message_(message), status_(status) {}
  int status() const noexcept { return status_; }
  /// The whole message. Unlike what(), it keeps the bytes after a NUL byte, which an id quoted
  /// in the message may hold.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
  int status_;
};

}  // namespace talvo
