/*
 * Groups references by equal bases in two passes of one LineReader. The first pass checks names
 * and lengths and keeps just a hash and a header line per reference. Buckets over hash and length
 * then pick the candidates whose bases the second pass stores, and splitBucket separates those
 * that merely collide. The check for missing references has to come before the bucketing, which
 * relies on every hash being set.
 */
#include "convert/identical_sequences.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "convert/line_reader.hpp"

namespace talvo::convert {
namespace {

constexpr std::int64_t kNotSeen = -1;

// Takes the line as an argument because a sequence is handed on only once the next header or the
// end of the file was reached, when the reader's own line number has moved past its header.
[[noreturn]] void fastaError(const LineReader& reader, std::int64_t line,
                             const std::string& problem) {
  throw InputError("talvo-hits: " + reader.path() + ", line " + std::to_string(line) + ": " +
                   problem + "\n");
}

/// Calls `onSequence(name, bases, headerLine)` for every sequence of the FASTA file, with the
/// sequence lines joined and their surrounding white space removed.
template <typename OnSequence>
void forEachSequence(LineReader& reader, OnSequence&& onSequence) {
  std::string name, bases;
  std::int64_t headerLine = 0;
  std::string_view line;
  while (reader.next(line)) {
    if (!line.empty() && line.front() == '>') {
      // A new header is what ends the sequence before it, so that one is handed on before name and
      // bases are overwritten.
      if (headerLine > 0) onSequence(name, bases, headerLine);
      std::string_view rest = line.substr(1);
      // The name runs to the first white space: ">tx1 len=90" gives "tx1", while "> tx1" gives an
      // empty name and so an error.
      std::size_t end = 0;
      while (end < rest.size() && !isWhiteSpace(rest[end])) ++end;
      name.assign(rest.substr(0, end));
      if (name.empty()) fastaError(reader, reader.lineNumber(), "sequence without a name");
      bases.clear();
      headerLine = reader.lineNumber();
      continue;
    }
    const std::string_view basesOfLine = trimmed(line);
    if (basesOfLine.empty()) continue;
    if (headerLine == 0) {
      fastaError(reader, reader.lineNumber(), "not a FASTA file (expected a '>' header line)");
    }
    bases.append(basesOfLine);
  }
  // No header follows the last sequence, so it is handed on here; a file without headers hands on
  // nothing.
  if (headerLine > 0) onSequence(name, bases, headerLine);
}

std::unordered_map<std::string, std::int32_t> numberOfName(const References& references) {
  std::unordered_map<std::string, std::int32_t> numbers;
  for (std::size_t r = 0; r < references.names.size(); ++r) {
    numbers.emplace(references.names[r], static_cast<std::int32_t>(r));
  }
  return numbers;
}

// The message names the lowest missing reference and counts the others: with 3 missing it ends in
// "(and 2 more are missing)".
void requireAllReferences(const LineReader& reader, const References& references,
                          const std::vector<std::int64_t>& seenAtLine) {
  const auto missing = std::count(seenAtLine.begin(), seenAtLine.end(), kNotSeen);
  if (missing == 0) return;
  const std::size_t first =
      std::find(seenAtLine.begin(), seenAtLine.end(), kNotSeen) - seenAtLine.begin();
  std::string message = "talvo-hits: " + reader.path() + ": no sequence '" +
                        references.names[first] + "', a reference sequence of " + references.source;
  if (missing > 1) message += " (and " + std::to_string(missing - 1) + " more are missing)";
  throw InputError(message + "\n");
}

/// Splits the references of one hash bucket into classes of identical sequences.
void splitBucket(const std::vector<std::int32_t>& bucket,
                 const std::unordered_map<std::int32_t, std::string>& sequences,
                 std::vector<std::vector<std::int32_t>>& groups) {
  // Comparing with the first member of a class is enough, as equality is transitive. A bucket 2,
  // 5, 7 in which 2 and 7 agree gives the classes {2, 7} and {5}, and only {2, 7} becomes a group.
  std::vector<std::vector<std::int32_t>> classes;
  for (std::int32_t r : bucket) {
    const std::string& bases = sequences.at(r);
    auto same = std::find_if(classes.begin(), classes.end(), [&](const auto& members) {
      return sequences.at(members.front()) == bases;
    });
    if (same == classes.end()) {
      classes.push_back({r});
    } else {
      same->push_back(r);
    }
  }
  for (auto& members : classes) {
    if (members.size() >= 2) groups.push_back(std::move(members));
  }
}

}  // namespace

std::vector<std::vector<std::int32_t>> findIdenticalSequences(const std::string& fastaPath,
                                                              const References& references) {
  const auto numbers = numberOfName(references);
  const std::size_t count = references.names.size();
  std::vector<std::size_t> hashes(count);
  std::vector<std::int64_t> seenAtLine(count, kNotSeen);
  LineReader reader(fastaPath);

  forEachSequence(reader,
                  [&](const std::string& name, const std::string& bases, std::int64_t line) {
                    const auto found = numbers.find(name);
                    if (found == numbers.end()) return;
                    const std::int32_t r = found->second;
                    if (seenAtLine[r] != kNotSeen) {
                      fastaError(reader, line,
                                 "sequence '" + name + "' again (first at line " +
                                     std::to_string(seenAtLine[r]) + ")");
                    }
                    if (static_cast<std::int64_t>(bases.size()) != references.lengths[r]) {
                      fastaError(reader, line,
                                 "sequence '" + name + "' has " + std::to_string(bases.size()) +
                                     " bases, but " + references.source + " gives it length " +
                                     std::to_string(references.lengths[r]));
                    }
                    seenAtLine[r] = line;
                    hashes[r] = std::hash<std::string_view>{}(bases);
                  });
  // An unseen reference still has hash 0 and would be bucketed as if it had been read, so this has
  // to throw first.
  requireAllReferences(reader, references, seenAtLine);

  // Buckets of equal hash and length; only those with two or more members need the bytes.
  std::unordered_map<std::size_t, std::vector<std::int32_t>> buckets;
  for (std::size_t r = 0; r < count; ++r) {
    // Identical sequences agree in hash and length, so they share a key; different ones may share
    // it too. Walking r upwards keeps each bucket ascending, and with it each group.
    buckets[hashes[r] ^ static_cast<std::size_t>(references.lengths[r])].push_back(
        static_cast<std::int32_t>(r));
  }
  std::vector<char> isCandidate(count, 0);
  for (const auto& [key, members] : buckets) {
    if (members.size() >= 2) {
      for (std::int32_t r : members) isCandidate[r] = 1;
    }
  }

  std::unordered_map<std::int32_t, std::string> sequences;
  reader.rewind();
  forEachSequence(reader, [&](const std::string& name, const std::string& bases, std::int64_t) {
    const auto found = numbers.find(name);
    if (found != numbers.end() && isCandidate[found->second]) sequences[found->second] = bases;
  });

  std::vector<std::vector<std::int32_t>> groups;
  for (const auto& [key, members] : buckets) {
    if (members.size() >= 2) splitBucket(members, sequences, groups);
  }
  // The order of an unordered_map is unspecified, so the groups are sorted. No reference is in two
  // groups, so first members never tie.
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return groups;
}

}  // namespace talvo::convert
