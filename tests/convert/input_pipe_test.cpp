// The pipe that talvo-hits reads its alignments from grows to 1 MiB, on standard input or named.
#include "convert/input_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.hpp"

namespace {

using talvo::convert::widenInputPipe;
using talvo::testing::TempDir;

constexpr int kWidened = 1 << 20;

TEST(InputPipe, StandardInputPipeGrowsToOneMebibyte) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_LT(fcntl(ends[1], F_GETPIPE_SZ), kWidened);
  const int savedInput = dup(STDIN_FILENO);
  ASSERT_GE(savedInput, 0);
  ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
  widenInputPipe("-");
  dup2(savedInput, STDIN_FILENO);
  close(savedInput);
  EXPECT_EQ(fcntl(ends[1], F_GETPIPE_SZ), kWidened);
  close(ends[0]);
  close(ends[1]);
}

TEST(InputPipe, NamedPipeGrowsToOneMebibyte) {
  TempDir dir;
  const std::string fifo = dir.file("alignments.sam");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, the pipe exists without a writer of its own.
  const int fd = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  widenInputPipe(fifo);
  EXPECT_EQ(fcntl(fd, F_GETPIPE_SZ), kWidened);
  close(fd);
}

}  // namespace
