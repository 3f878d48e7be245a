#pragma once

#include <string>

namespace talvo::convert {

/// Grows the buffer of the pipe that `path` ("-": standard input) names to 1 MiB, when it is a
/// pipe with a smaller one. A writer into a full pipe waits until the reader wakes and empties
/// it: with Linux's default of 64 KiB that is 16 times as many waits, which slows a fast mapper
/// writing SAM text into talvo-hits severalfold. A pipe that cannot grow stays as it is.
void widenInputPipe(const std::string& path);

}  // namespace talvo::convert
