#include "estimation/sample_trace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "formats/number_format.hpp"
#include "formats/run_constants.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using testing::inputErrorMessage;
using testing::listDir;
using testing::TempDir;

// Points TMPDIR at a fresh folder for the test, so that every file the trace makes is visible.
class SampleTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) savedTmpdir_ = old;
    setTmpdir(dir_.path().string());
  }
  void TearDown() override {
    if (savedTmpdir_) {
      setTmpdir(*savedTmpdir_);
    } else {
      unsetenv("TMPDIR");
    }
  }
  static void setTmpdir(const std::string& value) { setenv("TMPDIR", value.c_str(), 1); }

  TempDir dir_;

 private:
  std::optional<std::string> savedTmpdir_;
};

/// What printing `value` with six significant digits and reading the text back gives.
double printedAndReadBack(double value) {
  return std::strtod(formatGeneral6(value).c_str(), nullptr);
}

/// The descriptors of this process open on files in `folder` that have no name any more.
std::vector<int> namelessDescriptorsIn(const fs::path& folder) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) {
      found.push_back(std::stoi(entry.path().filename()));
    }
  }
  return found;
}

/// The states of a finished trace, read back one by one.
std::vector<std::vector<double>> statesOf(const SampleTrace& trace) {
  std::vector<std::vector<double>> states(trace.stateCount(),
                                          std::vector<double>(trace.transcriptCount()));
  for (std::size_t s = 0; s < states.size(); ++s) trace.readState(s, 0, states[s]);
  return states;
}

TEST(RoundedToSixDigits, IsWhatPrintingAndReadingBackGives) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double awkward[] = {
      2.5e6, 1e-5, 2.5, 1.0 / 3.0, 999999.5, 999999.4999, 0.5, 1024.0, 0.0, -0.0,
      // around the switch between fixed and exponent notation
      9.999995e-5, 9.9999949e-5, 1e-4, 99999.95, 999999.0, 1e6, 123456.5, 100000.5,
      // around the limits of the fast decimal path
      1e22, 9.99999e22, 1e23, 1.23456e-17, 1e-22, 1e-23, 7.00001e-23,
      // subnormal, tiny and huge
      std::numeric_limits<double>::denorm_min(), 4.9406564584124654e-320, 2.2250738585072014e-308,
      2.2250738585072009e-308, DBL_MAX, 1.797685e308, -DBL_MAX, -1.5e-310, kInf, -kInf};
  for (const double value : awkward) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(roundedToSixDigits(value)),
              std::bit_cast<std::uint64_t>(printedAndReadBack(value)))
        << formatGeneral6(value);
  }
  EXPECT_EQ(roundedToSixDigits(999999.5), 1e6);
  EXPECT_EQ(roundedToSixDigits(1.0 / 3.0), 0.333333);
  EXPECT_TRUE(std::signbit(roundedToSixDigits(-0.0)));
  // Every NaN is stored as the positive quiet NaN its text "nan" reads back as.
  for (const double nan : {std::numeric_limits<double>::quiet_NaN(), -std::nan("7")}) {
    const double stored = roundedToSixDigits(nan);
    EXPECT_TRUE(std::isnan(stored));
    EXPECT_FALSE(std::signbit(stored));
  }

  // Bit for bit: values of every magnitude; the magnitudes a chain holds; and values next to a
  // tie between two six-digit decimals (m + 1/2) x 10^k, where the last bit decides.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> exponent(-12.0, 14.0);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    values.push_back(std::ldexp(double(rng() >> 11), int(rng() % 2150) - 1127));
    values.push_back(std::pow(10.0, exponent(rng)));
    const double tie =
        (double(100000 + rng() % 900000) + 0.5) * std::pow(10.0, int(rng() % 21) - 10);
    values.insert(values.end(), {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300)});
  }
  int differing = 0;
  for (const double value : values) {
    differing += std::bit_cast<std::uint64_t>(roundedToSixDigits(value)) !=
                 std::bit_cast<std::uint64_t>(printedAndReadBack(value));
  }
  EXPECT_EQ(differing, 0);
}

TEST_F(SampleTraceTest, KeepsRoundedStatesInOrderWithoutAName) {
  SampleTrace trace = SampleTrace::create();
  EXPECT_TRUE(listDir(dir_.path()).empty()) << "the trace has a name";
  EXPECT_EQ(namelessDescriptorsIn(dir_.path()).size(), 1u);

  // The caller's buffer changes at once after each append: the trace keeps its own copy.
  std::vector<double> mu(5000);
  std::vector<std::vector<double>> expected;
  for (int s = 0; s < 20; ++s) {
    for (std::size_t t = 0; t < mu.size(); ++t) mu[t] = (s + 1) * 1000.0 / 3.0 + double(t) / 7.0;
    trace.appendState(mu);
    expected.emplace_back();
    for (double value : mu) expected.back().push_back(printedAndReadBack(value));
    std::fill(mu.begin(), mu.end(), -1.0);
  }
  trace.finish();
  trace.finish();
  EXPECT_EQ(trace.stateCount(), 20u);
  EXPECT_EQ(trace.transcriptCount(), 5000u);
  EXPECT_EQ(statesOf(trace), expected);

  // A range of transcripts: one chain per transcript, item-major.
  std::vector<double> chains(3 * 20);
  trace.readChains(4990, 3, chains);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t s = 0; s < 20; ++s) ASSERT_EQ(chains[i * 20 + s], expected[s][4990 + i]);
  }
  std::vector<double> beyond(11);
  EXPECT_THROW(trace.readState(0, 4990, beyond), std::out_of_range);
  EXPECT_THROW(trace.readState(20, 0, std::span<double>(beyond.data(), 1)), std::out_of_range);

  // The raw copy: the same doubles, state after state.
  TempDir out;
  const int fd = ::open(out.file("states").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "H", 1), 1);  // a header of the caller's comes first
  EXPECT_EQ(trace.copyStatesTo(fd), 0);
  ::close(fd);
  const std::string bytes = testing::readFile(out.file("states"));
  ASSERT_EQ(bytes.size(), 1 + 20 * 5000 * sizeof(double));
  std::vector<double> copied(20 * 5000);
  std::memcpy(copied.data(), bytes.data() + 1, bytes.size() - 1);
  EXPECT_EQ(copied[0], expected[0][0]);
  EXPECT_EQ(copied[5000 + 17], expected[1][17]);
  EXPECT_EQ(copied.back(), expected[19][4999]);
}

TEST_F(SampleTraceTest, StatesWithoutTranscriptsAreCounted) {
  SampleTrace trace = SampleTrace::create();
  for (int s = 0; s < kKeptStates; ++s) trace.appendState({});
  trace.finish();
  EXPECT_EQ(trace.stateCount(), std::size_t(kKeptStates));
  EXPECT_EQ(trace.transcriptCount(), 0u);
  std::vector<double> none;
  trace.readChains(0, 0, none);
  EXPECT_THROW(trace.appendState({}), std::logic_error);
}

TEST_F(SampleTraceTest, NothingIsLeftOnceTheTraceGoes) {
  {
    SampleTrace first = SampleTrace::create();
    first.appendState(std::vector<double>{1.0, 2.0});
    SampleTrace moved(std::move(first));
    moved.appendState(std::vector<double>{3.0, 4.0});
    moved.finish();
    EXPECT_EQ(statesOf(moved), (std::vector<std::vector<double>>{{1.0, 2.0}, {3.0, 4.0}}));
    // Not finished: destroyed with a state possibly still being written.
    SampleTrace unfinished = SampleTrace::create();
    unfinished.appendState(std::vector<double>(100000, 1.5));
    EXPECT_EQ(namelessDescriptorsIn(dir_.path()).size(), 2u);
  }
  EXPECT_TRUE(namelessDescriptorsIn(dir_.path()).empty());
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(SampleTraceTest, CreationFailureNamesTheFolderAndTheReason) {
  struct Case {
    const char* name;
    std::string tmpdir;
    std::string reason;
  };
  const std::string regularFile = testing::writeFile(dir_.file("plain"), "x");
  std::vector<Case> cases = {
      {"a regular file", regularFile, "Not a directory"},
      {"a missing folder", dir_.file("missing"), "No such file or directory"},
  };
  const std::string locked = dir_.file("locked");
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Permission bits do not stop root.
  if (::geteuid() != 0) cases.push_back({"an unwritable folder", locked, "Permission denied"});

  for (const Case& c : cases) {
    setTmpdir(c.tmpdir);
    EXPECT_EQ(inputErrorMessage([] { SampleTrace::create(); }),
              "Error: cannot create the sample trace in '" + c.tmpdir + "': " + c.reason + "\n")
        << c.name;
  }
  EXPECT_TRUE(listDir(locked).empty());
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"locked", "plain"}));
}

TEST_F(SampleTraceTest, EmptyTmpdirMeansTheSystemFolder) {
  setTmpdir("");
  SampleTrace trace = SampleTrace::create();
  EXPECT_EQ(namelessDescriptorsIn("/tmp").size(), 1u);
}

TEST_F(SampleTraceTest, FullFolderIsFoundAtCreation) {
  // A tmpfs of one page, filled up.
  const std::string mountPoint = dir_.file("full");
  fs::create_directory(mountPoint);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4k") != 0) {
    GTEST_SKIP() << "needs to mount a tmpfs (root): " << std::strerror(errno);
  }
  testing::writeFile(mountPoint + "/filler", std::string(4096, 'x'));
  setTmpdir(mountPoint);
  const std::string message = inputErrorMessage([] { SampleTrace::create(); });
  ::umount(mountPoint.c_str());
  EXPECT_EQ(message, "Error: cannot create the sample trace in '" + mountPoint +
                         "': No space left on device\n");
}

TEST_F(SampleTraceTest, FailedWriteStopsWithTheFolderAndTheReason) {
  SampleTrace trace = SampleTrace::create();
  trace.appendState(std::vector<double>{1.0});
  // Route the trace's descriptor to a device that is always full.
  const std::vector<int> fds = namelessDescriptorsIn(dir_.path());
  ASSERT_EQ(fds.size(), 1u);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup2(full, fds[0]), fds[0]);
  ::close(full);

  const std::string expected = "Error: cannot write the sample trace in '" + dir_.path().string() +
                               "': No space left on device\n";
  // Whichever call sees the failure first, appending or finishing, throws it.
  EXPECT_EQ(inputErrorMessage([&] {
              for (int s = 0; s < 3; ++s) trace.appendState(std::vector<double>{2.0});
              trace.finish();
            }),
            expected);
  EXPECT_EQ(inputErrorMessage([&] { trace.finish(); }), expected);
}

}  // namespace
}  // namespace talvo
