#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace talvo::testing {

/// What a run of a program left.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// Runs `program` with `args` and the extra environment `env` ("NAME=value"), waits for it
/// and returns its exit status with everything it wrote to standard output and error.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

/// Runs the real talvo executable.
RunResult runTalvo(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

/// A fresh empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Writes `text` to `path` (binary, replacing the file) and returns the path.
std::string writeFile(const std::string& path, const std::string& text);
/// The whole content of `path`; empty when it cannot be read.
std::string readFile(const std::string& path);
/// The names of the files in `dir`, sorted.
std::vector<std::string> listDir(const std::filesystem::path& dir);
/// The message of the InputError that `action` throws, whose status must be 1; "(no InputError)"
/// when it throws none.
std::string inputErrorMessage(const std::function<void()>& action);
/// Path of a fixture in tests/data.
std::string fixture(const std::string& name);

}  // namespace talvo::testing
