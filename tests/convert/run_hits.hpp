// Runs the talvo-hits executable for the tests of tests/convert/.
#pragma once

#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo::testing {

inline RunResult runHits(const std::vector<std::string>& args) {
  return runProgram(TALVO_HITS_EXE, args);
}

/// `text` quoted for the shell.
inline std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

/// Runs talvo-hits with the file `standardInput` sent through a pipe (not seekable) when it is
/// not empty.
inline RunResult runHits(const std::vector<std::string>& args, const std::string& standardInput) {
  if (standardInput.empty()) return runHits(args);
  std::string command = "cat " + quoted(standardInput) + " | " + quoted(TALVO_HITS_EXE);
  for (const std::string& a : args) command += " " + quoted(a);
  return runProgram("/bin/sh", {"-c", command});
}

}  // namespace talvo::testing
