#pragma once

#include <functional>

namespace talvo {

/// The exit status of a run that an error ends.
inline constexpr int kErrorStatus = 1;

/// Runs `body` and returns its exit status. An error that ends it is written to standard error
/// after standard output has been flushed, and gives kErrorStatus: an InputError as its message
/// stands, std::bad_alloc as "Error: out of memory.\n", any other std::exception as "Error: " +
/// what() + "\n". The one error path of talvo's programs.
int runReportingErrors(const std::function<int()>& body);

}  // namespace talvo
