#pragma once

// The progress line: while a run works, one line on standard error that it rewrites in place,
// with the phase, how much of it is done and the time left. It is shown only where standard
// error is a terminal, and only once a program asks for it (talvo does); elsewhere every call
// does nothing. Standard output is never touched.

#include <cstdint>
#include <string>

namespace talvo::progress {

/// Shows the line from now on when standard error is a terminal.
void enableOnTerminal();

/// Starts a phase of `total` steps named `unit` ("iterations"; 0: the total is not known). With
/// `atMost`, `total` is only a bound (the EM stops when it converges), and the line says so.
void begin(const char* phase, const char* unit, std::int64_t total, bool atMost = false) noexcept;

/// `done` steps of the current phase are done. Redraws the line at most four times a second;
/// call it from one thread only. Never throws: a line that cannot be drawn is lost.
void update(std::int64_t done) noexcept;

/// Clears the line (the phase has ended, or the run).
void end() noexcept;

/// Clears the line when it goes out of scope, an error's message included, so that the message
/// starts a line of its own.
struct EndOnExit {
  EndOnExit() = default;
  EndOnExit(const EndOnExit&) = delete;
  EndOnExit& operator=(const EndOnExit&) = delete;
  ~EndOnExit() { end(); }
};

/// The line's text for a phase at `done` of `total` steps after `seconds` in it, as update
/// draws it: "Gibbs sampling: 5311 of 8192 iterations (64 %), 12 s left".
std::string lineText(const char* phase, const char* unit, std::int64_t done, std::int64_t total,
                     bool atMost, double seconds);

/// A duration as the line writes it: "12 s", "3 min 05 s", "2 h 07 min".
std::string durationText(double seconds);

}  // namespace talvo::progress
