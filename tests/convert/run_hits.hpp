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

/// The hits file that talvo-hits writes for `hits`, its header lines and records: the line that
/// announces the end line after the header, and the end line with the number of records.
inline std::string asWritten(const std::string& hits) {
  const std::size_t records = hits.starts_with(">") ? 0 : hits.find("\n>") + 1;
  std::size_t count = 0;
  for (std::size_t at = records; at < hits.size(); at = hits.find('\n', at) + 1) {
    if (hits[at] == '>') ++count;
    if (hits.find('\n', at) == std::string::npos) break;
  }
  return hits.substr(0, records) + "@EndRecord\n" + hits.substr(records) + ">@EndRecord " +
         std::to_string(count) + "\n";
}

}  // namespace talvo::testing
