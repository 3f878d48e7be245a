/*
 * Turns an argument list into options and operands by matching each argument against a
 * caller-supplied table, and words the resulting errors. One index, next, runs through the whole
 * list and is handed by reference to the long and short option handlers, so a handler that
 * consumes a separate value also moves the main loop past it. The first failure is stored in the
 * CommandLine and ends the loop, leaving what was collected before it in place.
 */
#include "cli/command_line.hpp"

#include <charconv>

namespace talvo::cli {
namespace {

const KnownOption* findLong(std::string_view name, std::span<const KnownOption> known) {
  // Options without a long name are skipped, so "--=x", whose name part is empty, matches none of
  // them.
  for (const KnownOption& option : known)
    if (!option.name.empty() && option.name == name) return &option;
  return nullptr;
}

const KnownOption* findShort(char c, std::span<const KnownOption> known) {
  for (const KnownOption& option : known)
    if (option.shortName != 0 && option.shortName == c) return &option;
  return nullptr;
}

/// Records `problem` for `written`; returns false so that the caller stops.
bool fail(CommandLine& line, Problem problem, std::string written) {
  line.problem = problem;
  line.problemOption = std::move(written);
  return false;
}

/// One `--name[=value]` argument; `next` is the argument after it, which a value may take.
bool takeLong(std::string_view arg, std::span<char* const> rest, std::size_t& next,
              std::span<const KnownOption> known, CommandLine& line) {
  // Only the first '=' separates name and value: "--out=a=b" has it at 5, giving the name "out"
  // and the value "a=b".
  const std::size_t equals = arg.find('=');
  const KnownOption* option =
      findLong(arg.substr(2, equals == arg.npos ? arg.npos : equals - 2), known);
  if (option == nullptr) return fail(line, Problem::unknownOption, std::string(arg));
  if (!option->takesValue && equals != arg.npos)
    return fail(line, Problem::unwantedValue, std::string(arg.substr(0, equals)));
  GivenOption given{option->id, {}};
  if (option->takesValue && equals != arg.npos) {
    given.value = arg.substr(equals + 1);
  } else if (option->takesValue) {
    // The caller has already moved next past this option, so it indexes the candidate value, which
    // is taken even if it starts with '-'.
    if (next >= rest.size()) return fail(line, Problem::missingValue, std::string(arg));
    given.value = rest[next++];
  }
  line.options.push_back(std::move(given));
  return true;
}

/// One cluster of short options, `-abc` or `-oVALUE`.
bool takeShort(std::string_view arg, std::span<char* const> rest, std::size_t& next,
               std::span<const KnownOption> known, CommandLine& line) {
  for (std::size_t at = 1; at < arg.size(); ++at) {
    const KnownOption* option = findShort(arg[at], known);
    if (option == nullptr) return fail(line, Problem::unknownOption, std::string("-") + arg[at]);
    GivenOption given{option->id, {}};
    if (option->takesValue) {
      if (at + 1 < arg.size()) {
        given.value = arg.substr(at + 1);
      } else if (next < rest.size()) {
        given.value = rest[next++];
      } else {
        return fail(line, Problem::missingValue, std::string("-") + arg[at]);
      }
      // The rest of the cluster was the value, or there was none left, so no more letters may be
      // read as options.
      at = arg.size();
    }
    line.options.push_back(std::move(given));
  }
  return true;
}

}  // namespace

CommandLine parseCommandLine(std::span<char* const> args, std::span<const KnownOption> known) {
  CommandLine line;
  bool onlyOperands = false;
  for (std::size_t next = 0; next < args.size();) {
    const std::string_view arg = args[next++];
    // Empty arguments and a lone "-" are too short to be options.
    if (onlyOperands || arg.size() < 2 || arg[0] != '-') {
      line.operands.emplace_back(arg);
    } else if (arg == "--") {
      onlyOperands = true;
    } else if (arg[1] == '-' ? !takeLong(arg, args, next, known, line)
                             : !takeShort(arg, args, next, known, line)) {
      break;
    }
  }
  return line;
}

CommandLine parseCommandLineEndingIn(std::span<char* const> args,
                                     std::span<const KnownOption> known, std::size_t operands) {
  // Having fewer arguments than operands must be caught here, since the unsigned subtraction below
  // would wrap around.
  if (args.size() < operands ||
      (args.size() == operands && operands > 0 && namesAnOption(args[0], known)))
    return parseCommandLine(args, known);
  // The trailing operands are cut off first, so an option at the end of the front part reports a
  // missing value instead of swallowing one of them.
  CommandLine line = parseCommandLine(args.first(args.size() - operands), known);
  line.operands.insert(line.operands.end(), args.end() - static_cast<std::ptrdiff_t>(operands),
                       args.end());
  return line;
}

bool namesAnOption(std::string_view arg, std::span<const KnownOption> known) {
  // Without '=', npos - 2 is still a huge count, which substr clamps to the rest of the argument.
  if (arg.starts_with("--")) return findLong(arg.substr(2, arg.find('=') - 2), known) != nullptr;
  return arg.size() >= 2 && arg[0] == '-' && findShort(arg[1], known) != nullptr;
}

std::string problemText(const CommandLine& line) {
  const std::string option = "'" + line.problemOption + "'";
  switch (line.problem) {
    case Problem::unknownOption:
      return "unknown option " + option;
    case Problem::missingValue:
      return "option " + option + " needs a value";
    case Problem::unwantedValue:
      return "option " + option + " takes no value";
    case Problem::none:
      break;
  }
  return {};
}

std::string usageErrorText(std::string_view program, std::string_view problem,
                           std::string_view shortUsage) {
  std::string text;
  if (!problem.empty()) text.append(program).append(": ").append(problem).append("\n");
  text.append(shortUsage);
  return text.append("Try '").append(program).append(" --help' for more information.\n");
}

std::optional<int> parseWholeNumber(std::string_view text, int low, int high) {
  int value = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars leaves value at 0, so without the ec test "99999999999" would pass as 0
  // wherever the range includes it.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

}  // namespace talvo::cli
