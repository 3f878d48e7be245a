// The sanitizer build stops a program at its first finding with a failure status, so that a
// finding anywhere in the suite fails its test instead of scrolling past in the log.

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace talvo {
namespace {

TEST(Sanitizers, StopAtTheFirstFinding) {
  struct Case {
    const char* fault;
    const char* report;  // empty: no finding
  };
  const Case cases[] = {
      {"none", ""},
      {"overflow", "runtime error: signed integer overflow"},
      {"heap", "AddressSanitizer: heap-buffer-overflow"},
  };
  for (const Case& c : cases) {
    const testing::RunResult r = testing::runProgram(SANITIZER_CANARY, {c.fault});
    if (*c.report == '\0') {
      EXPECT_EQ(r.status, 0) << c.fault << ": " << r.err;
      EXPECT_EQ(r.out, "still running\n") << c.fault;
      continue;
    }
    EXPECT_NE(r.status, 0) << c.fault;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << c.fault << ": " << r.err;
    EXPECT_EQ(r.out.find("still running"), std::string::npos) << c.fault << ": recovered";
  }
}

}  // namespace
}  // namespace talvo
