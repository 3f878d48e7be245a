#include "platform/progress_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace talvo::progress {
namespace {

using Clock = std::chrono::steady_clock;

// Redraws at most this often: a terminal needs no more, and the hot loops pay one clock read.
constexpr Clock::duration kRedrawInterval = std::chrono::milliseconds(250);

struct State {
  bool enabled = false;
  bool shown = false;  // something is on the line
  const char* phase = nullptr;
  const char* unit = nullptr;
  std::int64_t total = 0;
  bool atMost = false;
  Clock::time_point start;
  Clock::time_point lastDrawn;
};

State& state() {
  static State s;
  return s;
}

void writeAll(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // a terminal that cannot take it loses the line, nothing else
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void enableOnTerminal() { state().enabled = ::isatty(STDERR_FILENO) == 1; }

void begin(const char* phase, const char* unit, std::int64_t total, bool atMost) noexcept {
  State& s = state();
  if (!s.enabled) return;
  s.phase = phase;
  s.unit = unit;
  s.total = total;
  s.atMost = atMost;
  s.start = Clock::now();
  s.lastDrawn = s.start - kRedrawInterval;
  update(0);
}

void update(std::int64_t done) noexcept {
  State& s = state();
  if (!s.enabled || s.phase == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (now - s.lastDrawn < kRedrawInterval) return;
  s.lastDrawn = now;
  const double seconds = std::chrono::duration<double>(now - s.start).count();
  try {
    // \r to the line's start, \033[K clears what a longer line left after it.
    writeAll("\r" + lineText(s.phase, s.unit, done, s.total, s.atMost, seconds) + "\033[K");
    s.shown = true;
  } catch (...) {
    // Out of memory for the text: the line is only lost. Nothing leaves the sampler's and the
    // EM's parallel regions, which call this.
  }
}

void end() noexcept {
  State& s = state();
  s.phase = nullptr;
  if (!s.shown) return;
  writeAll("\r\033[K");
  s.shown = false;
}

std::string durationText(double seconds) {
  const long long whole = std::llround(std::max(0.0, seconds));
  char text[32];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%lld s", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min", whole / 3600, whole / 60 % 60);
  }
  return text;
}

std::string lineText(const char* phase, const char* unit, std::int64_t done, std::int64_t total,
                     bool atMost, double seconds) {
  std::string text = std::string(phase) + ": " + std::to_string(done);
  if (total <= 0) return text + " " + unit + ", " + durationText(seconds) + " so far";
  text += (atMost ? " of at most " : " of ") + std::to_string(total) + " " + unit;
  if (!atMost) text += " (" + std::to_string(done * 100 / total) + " %)";
  if (done <= 0) return text;
  const double left = seconds * static_cast<double>(total - done) / static_cast<double>(done);
  return text + ", " + (atMost ? "at most " : "") + durationText(left) + " left";
}

}  // namespace talvo::progress
