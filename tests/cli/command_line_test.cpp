// The command-line parser that talvo, talvo-hits and talvo-export share.

#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::cli {
namespace {

// The ids appear as numbers in the expected strings below, from 0 for kOut to 5 for kSampleRate.
// Reordering them breaks those strings.
enum { kOut, kQuiet, kThreads, kHelp, kSamples, kSampleRate };

// "samples" and "sample-rate" share a beginning on purpose of the cases below: a parser that
// matched prefixes would confuse them. Both lack a short letter, while the other four have one.
constexpr KnownOption kKnown[] = {
    {kOut, "output", 'o', true},      {kQuiet, "quiet", 'q', false},
    {kThreads, "threads", 'p', true}, {kHelp, "help", 'h', false},
    {kSamples, "samples", 0, true},   {kSampleRate, "sample-rate", 0, true},
};

/// A parse as one string: options as "id=value", operands as "[x]", a problem as "!kind:arg".
std::string shown(const CommandLine& line) {
  // Options are written before operands whatever their order on the command line, so "a -q b"
  // shows as "1= [a] [b] ". Each option and operand ends in a space, a problem does not, which is
  // why expected strings without a problem end in a space.
  std::string text;
  for (const GivenOption& o : line.options) text += std::to_string(o.id) + "=" + o.value + " ";
  for (const std::string& operand : line.operands) text += "[" + operand + "] ";
  if (line.problem == Problem::unknownOption) text += "!unknown:" + line.problemOption;
  if (line.problem == Problem::missingValue) text += "!missing:" + line.problemOption;
  if (line.problem == Problem::unwantedValue) text += "!unwanted:" + line.problemOption;
  return text;
}

// Takes its arguments by value because the parser wants writable char pointers. These point into
// the strings' own buffers, so the strings must stay alive and unchanged until the result is
// shown. No program name is put in front.
std::string parsed(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return shown(parseCommandLine(argv, kKnown));
}

// Covers the ways to attach a value. In "-qp4" the flag q is followed by p, which takes the rest,
// 4, as its value. "--output=x=y" splits at the first equals sign only, and "--output=" gives an
// empty value rather than a missing one.
TEST(CommandLine, SplitsOptionsAndOperands) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{"a", "b"}, "[a] [b] "},
      {{"-o", "x", "a"}, "0=x [a] "},
      {{"-ox", "a"}, "0=x [a] "},
      {{"--output", "x"}, "0=x "},
      {{"--output=x=y"}, "0=x=y "},
      {{"--output="}, "0= "},
      {{"a", "-q", "b", "--threads", "4"}, "1= 2=4 [a] [b] "},
      {{"-qp4"}, "1= 2=4 "},
      {{"-qp", "4"}, "1= 2=4 "},
      {{"--samples", "-q"}, "4=-q "},                          // a value is taken as it stands
      {{"-", "--", "-q", "--help"}, "[-] [-q] [--help] "},     // "-" and what follows "--"
      {{"--sample-rate", "2", "--samples", "s"}, "5=2 4=s "},  // names are matched whole
  };
  for (const Case& c : cases) {
    // Hides the function of the same name inside this loop. It holds the arguments as typed, to
    // identify a failing case.
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(parsed(c.args), c.expected) << shown;
  }
}

// What was parsed before the problem is kept, and what follows is not looked at: after
// "--frobnicate" the equally unknown "-x" goes unreported. An unknown long option is named with
// its "=1", but a flag with an unwanted value is named without it.
TEST(CommandLine, StopsAtTheFirstProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"-q", "--frobnicate", "-x"}, "1= !unknown:--frobnicate"},
      {{"-qx"}, "1= !unknown:-x"},
      {{"--quiet=yes"}, "!unwanted:--quiet"},  // a flag takes no value
      {{"--frob=1"}, "!unknown:--frob=1"},
      {{"--sam", "x"}, "!unknown:--sam"},  // no abbreviations
      {{"--sample", "x"}, "!unknown:--sample"},
      {{"--quiet", "--thr", "3"}, "1= !unknown:--thr"},
      {{"a", "--threads"}, "[a] !missing:--threads"},
      {{"-p"}, "!missing:-p"},
      {{"-o", "x", "-o"}, "0=x !missing:-o"},
  };
  // Reading the first argument for the message requires that no case here has an empty list.
  for (const Case& c : cases) EXPECT_EQ(parsed(c.args), c.expected) << c.args.front();
}

// With two operands expected, "--output -a.hits out" keeps the last two words as operands and
// reports the missing value, instead of taking "-a.hits" as that value. Too many operands are no
// parse problem, so the caller has to count them.
TEST(CommandLine, TheLastArgumentsCanBeTheOperandsWhateverTheyLookLike) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"-a.hits", "--out"}, "[-a.hits] [--out] "},
      {{"-q", "-p", "2", "-a.hits", "-q"}, "1= 2=2 [-a.hits] [-q] "},
      {{"--output", "-a.hits", "out"},
       "[-a.hits] [out] !missing:--output"},       // no value before the operands
      {{"a", "-q", "b", "c"}, "1= [a] [b] [c] "},  // too many operands
      {{"--quiet", "4"}, "1= [4] "},               // two, the first an option
      {{"-h"}, "3= "},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // A copy, since the case is const and the parser needs writable pointers. It has to outlive
    // the parsed line's use of them.
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    const CommandLine line = parseCommandLineEndingIn(argv, kKnown, 2);
    EXPECT_EQ(shown(line), c.expected) << (c.args.empty() ? "" : c.args.front());
  }
}

// The words a program prints before its usage: the option as written, and what is wrong.
TEST(CommandLine, ProblemsInWords) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // In a cluster such as "-qx" the message names only the offending letter, with a dash of its
  // own. A parse without a problem gives empty text.
  const Case cases[] = {
      {{"--threds", "4"}, "unknown option '--threds'"},
      {{"-qx"}, "unknown option '-x'"},
      {{"a", "-p"}, "option '-p' needs a value"},
      {{"--samples"}, "option '--samples' needs a value"},
      {{"--quiet=yes"}, "option '--quiet' takes no value"},
      {{"-q", "a"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    EXPECT_EQ(problemText(parseCommandLine(argv, kKnown)), c.text) << c.args.front();
  }
  EXPECT_EQ(usageErrorText("prog", "unknown option '-x'", "Usage: prog A\n       prog -b A\n"),
            "prog: unknown option '-x'\nUsage: prog A\n       prog -b A\n"
            "Try 'prog --help' for more information.\n");
  // With no problem text the line that starts with the program's name is left out, and the usage
  // comes first.
  EXPECT_EQ(usageErrorText("prog", "", "Usage: prog A\n"),
            "Usage: prog A\nTry 'prog --help' for more information.\n");
}

// Long names must match in full once any "=value" is set aside, so both "--quie" and "--quieter"
// fail. "-lead.hits" fails because no known option has the letter l.
TEST(CommandLine, NamesAnOption) {
  struct Case {
    const char* arg;
    bool option;
  };
  const Case cases[] = {
      {"--quiet", true},     {"--output=x", true}, {"-q", true},         {"-qp4", true},
      {"-p4", true},         {"--quie", false},    {"--quieter", false}, {"-x", false},
      {"-lead.hits", false}, {"-", false},         {"--", false},        {"a.hits", false},
  };
  for (const Case& c : cases) EXPECT_EQ(namesAnOption(c.arg, kKnown), c.option) << c.arg;
}

// The whole text must be digits: signs, spaces and trailing characters are refused. Leading zeros
// are accepted here, and a number too large for an int gives no value instead of wrapping round.
TEST(CommandLine, WholeNumbers) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"0007", 7},
      {"1024", 1024},
      {"1025", {}},
      {"", {}},
      {"-1", {}},
      {"+3", {}},
      {" 3", {}},
      {"3 ", {}},
      {"3x", {}},
      {"1.5", {}},
      {"99999999999999999999", {}},
  };
  // Both bounds are inclusive, which the cases 0 and 1024 check, with 1025 just outside.
  for (const Case& c : cases) EXPECT_EQ(parseWholeNumber(c.text, 0, 1024), c.value) << c.text;
}

}  // namespace
}  // namespace talvo::cli
