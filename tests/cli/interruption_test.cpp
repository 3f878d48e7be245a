// A signal while talvo samples: the sample trace, which has no name, goes with the process, which
// ends by the signal itself (exit status 128 + its number in a shell), and no table appears.

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::BackgroundProgram;
using testing::listDir;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;

/// Enough transcripts and combinations that sampling on one thread takes seconds.
std::string slowHits() {
  const int transcripts = 2000;
  std::string text;
  for (int t = 0; t < transcripts; ++t) {
    text += "@TranscriptMetaData T" + std::to_string(t) + " " + std::to_string(1000 + t % 700) +
            " true\n";
  }
  for (int r = 0; r < 10000; ++r) {
    text += ">r" + std::to_string(r) + "\nT" + std::to_string(r % transcripts) + "\nT" +
            std::to_string((7 * r + 1) % transcripts) + "\n";
  }
  return text;
}

class Interruption : public ::testing::TestWithParam<int> {};

TEST_P(Interruption, DuringSamplingRemovesTheTraceAndEndsByTheSignal) {
  const int signal = GetParam();
  TempDir dir, tmp;
  const std::string hits = writeFile(dir.file("in.hits"), slowHits());
  BackgroundProgram talvo(testing::talvoExecutable(), {hits, dir.file("out")},
                          {"OMP_NUM_THREADS=1", "TMPDIR=" + tmp.path().string()});
  ASSERT_TRUE(talvo.waitForOutput("Gibbs iteration 20 ")) << "talvo ended before sampling";
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "the sample trace has a name";

  talvo.sendSignal(signal);
  const RunResult r = talvo.wait();
  EXPECT_EQ(r.signal, signal) << r.err;
  EXPECT_EQ(r.status, 128 + signal);
  EXPECT_EQ(r.out.find("Amalgamating"), std::string::npos) << "sampling ended before the signal";
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "the sample trace was left behind";
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"in.hits"});
}

INSTANTIATE_TEST_SUITE_P(Signals, Interruption, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace talvo
