#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::cli {

/// One option a program accepts: `--name`, and `-c` when `shortName` is not 0.
struct KnownOption {
  int id = 0;  // the program's own number for the option
  std::string_view name;
  char shortName = 0;
  bool takesValue = false;
};

/// One option as given, in command-line order.
struct GivenOption {
  int id = 0;
  std::string value;  // empty for an option without a value
};

/// Why a command line does not parse.
enum class Problem { none, unknownOption, missingValue, unwantedValue };

/// A command line split into options and operands.
struct CommandLine {
  std::vector<GivenOption> options;
  std::vector<std::string> operands;
  Problem problem = Problem::none;
  std::string problemOption;  // the option as written: "-x" or "--name" ("--name=value" when
                              // unknown)
};

/// What stopped the parse of `line`, in words: "unknown option '--threds'", "option '-p' needs
/// a value", "option '--quiet' takes no value"; "" when nothing did.
std::string problemText(const CommandLine& line);

/// The text a program writes to standard error for a command line it cannot run: "PROGRAM:
/// PROBLEM" when there is a problem, then `shortUsage` (whole lines), then "Try 'PROGRAM --help'
/// for more information.".
std::string usageErrorText(std::string_view program, std::string_view problem,
                           std::string_view shortUsage);

/// Splits `args` (without the program name) as GNU tools do: options and operands in any order;
/// `--name VALUE`, `--name=VALUE`, `-cVALUE`, `-c VALUE`, bundled flags (`-hq`); long names are
/// matched whole, never abbreviated; "-" is an operand and "--" makes all that follow operands.
/// Parsing stops at the first problem, which the program words itself.
CommandLine parseCommandLine(std::span<char* const> args, std::span<const KnownOption> known);

/// parseCommandLine for programs whose last `operands` arguments are always their operands,
/// whatever they look like (a file named "-x.hits"), after the options. With exactly that many
/// arguments of which the first names an option, or fewer, everything is parsed as usual.
CommandLine parseCommandLineEndingIn(std::span<char* const> args,
                                     std::span<const KnownOption> known, std::size_t operands);

/// True when `arg` is one of `known` as written on a command line: `--name`, `--name=...`, or
/// `-c...` with `c` a short name.
bool namesAnOption(std::string_view arg, std::span<const KnownOption> known);

/// The value of `text` when it is a whole number of decimal digits (no sign, no blanks) from
/// `low` to `high`.
std::optional<int> parseWholeNumber(std::string_view text, int low, int high);

}  // namespace talvo::cli
