/*
 * Runs programs for the tests and gives them temporary folders, file helpers and text parsing.
 * Both ways of running a program go through spawn() to start it and reap() to collect its end:
 * runProgram() sends output to files and reads them afterwards, while BackgroundProgram reads a
 * pipe as the program works. Temporary folders, child processes and folder locks are owned by
 * objects whose destructors release them, so a test that stops early leaves none behind.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/error.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace talvo::testing {
namespace {

/// Starts `program` with `args`, this process's environment changed by `env` ("NAME=value"),
/// and the file actions in `actions`; returns its process id.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const posix_spawn_file_actions_t& actions) {
  // The changes are made to a copy, so the environment of the test process stays as it is.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const std::string& extra : env) {
    // The name keeps its '=', so "CI=true" replaces "CI=false" but leaves "CIRCLE=1" alone.
    // Entries of env therefore need a '='.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    envStrings.push_back(extra);
  }
  // The program path doubles as argument 0. The arrays hold bare pointers into the strings, which
  // must stay alive and unmoved until posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken after the last change to envStrings, since growing or erasing would move
  // the strings.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid;
  // The path is used as given, without a search in PATH. Errors come back as the return value, not
  // in errno.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  return pid;
}

/// Waits for `pid` to end and fills in the status of `result`.
void reap(pid_t pid, RunResult& result) {
  int wstatus = 0;
  // A signal handled by the test process can interrupt the wait; giving up then would leave the
  // child unreaped and wstatus meaningless.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The signal is set first because the status is built from it: a program killed by signal 9 gets
  // status 137, one that exits with 3 gets status 3 and signal 0.
  result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + result.signal;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  // Output goes to temporary files, so a large output cannot block the child on a full pipe.
  TempDir dir;
  const std::string outPath = dir.file("stdout"), errPath = dir.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads standard input meets its end at once instead of waiting for the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const pid_t pid = spawn(program, args, env, actions);
  posix_spawn_file_actions_destroy(&actions);

  RunResult result;
  // The files are read after the program has ended, when its output is complete, and before dir
  // removes them on return.
  reap(pid, result);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

BackgroundProgram::BackgroundProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
  int pipeEnds[2];
  // Close-on-exec keeps both original ends out of child processes; the copy that dup2 puts on
  // descriptor 1 stays open. Another child holding the write end would delay the end of output.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, dir_.file("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  try {
    pid_ = spawn(program, args, env, actions);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the pipe ends have to
    // be closed here.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    throw;
  }
  // The parent must also drop its write end: a read reports the end of output once no write end is
  // open, so readMore() would otherwise block forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  out_ = pipeEnds[0];
}

BackgroundProgram::~BackgroundProgram() {
  // After wait() pid_ is -1, which kill() would take as every process it may signal. A child still
  // running is killed and reaped here, before dir_ and its stderr file go.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    RunResult ignored;
    reap(pid_, ignored);
  }
  if (out_ >= 0) ::close(out_);
}

bool BackgroundProgram::readMore() {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as the end of the output.
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

bool BackgroundProgram::waitForOutput(const std::string& text) {
  // The search covers all output so far, so text split over two reads, "rea" then "dy", is found,
  // and text that arrived earlier counts at once. There is no time limit: a program that stays
  // silent but open blocks the test.
  while (output_.find(text) == std::string::npos) {
    if (!readMore()) return false;
  }
  return true;
}

// Valid before wait(), which gives up the process id.
void BackgroundProgram::sendSignal(int signal) { ::kill(pid_, signal); }

RunResult BackgroundProgram::wait() {
  // The pipe is emptied before the program is reaped, because a program blocked on a full pipe
  // would never end.
  while (readMore()) {
  }
  RunResult result;
  // Clearing pid_ keeps the destructor from signalling an id the system may have given to another
  // process.
  reap(std::exchange(pid_, -1), result);
  result.out = output_;
  result.err = readFile(dir_.file("stderr"));
  return result;
}

std::string talvoExecutable() { return TALVO_EXE; }

RunResult runTalvo(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return runProgram(TALVO_EXE, args, env);
}

HeldFolderLock::HeldFolderLock(const std::filesystem::path& folder, int operation)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // Waits while another holder conflicts, unless operation includes LOCK_NB. A folder that did not
  // open gives descriptor -1, which fails this expectation too.
  EXPECT_EQ(::flock(fd_, operation), 0) << folder;
}

void HeldFolderLock::release() {
  // Closing the descriptor drops the lock, as close-on-exec keeps started programs from sharing
  // it. The -1 makes a second call, such as the destructor's, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away write permission on the folder, which would stop the removal.
  // Errors go to ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string writeFile(const std::string& path, const std::string& text) {
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> listDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string inputErrorMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const InputError& e) {
    return e.message();
  }
  return "";
}

std::vector<std::vector<std::string>> tsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    // A trailing tab adds no field: "T1\t0\t" gives T1 and 0. An empty field between two tabs is
    // kept.
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    rows.push_back(std::move(fields));
  }
  return rows;
}

double number(const std::string& text) {
  double value = 0;
  // from_chars ignores the locale and skips no leading spaces. For "1.5x" it stops at the x, so
  // the check of end fails although a value was read.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
  return value;
}

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string straceProgram(std::string& why) {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (::access(path, X_OK) != 0) continue;
    // Being installed is not enough, since a container may forbid ptrace, so a trial trace of
    // "true" decides. The first executable path found settles the answer.
    if (runProgram(path, {"-o", "/dev/null", "true"}).status == 0) return path;
    why = "strace cannot trace processes here (ptrace is not permitted)";
    return "";
  }
  why = "needs strace (Debian package strace) to make a system call fail";
  return "";
}

}  // namespace talvo::testing
