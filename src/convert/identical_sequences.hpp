#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::convert {

/// The reference sequences of the alignments, by reference number.
struct References {
  std::vector<std::string> names;
  std::vector<std::int64_t> lengths;
  std::string source;  // the alignment file they come from, for messages
};

/// Finds the groups of references whose sequences in the FASTA file `fastaPath` (plain or gzip)
/// are identical: sequences are hashed on a first pass, and the sequences that share a hash are
/// read again and compared byte by byte. Each group lists reference numbers in ascending order;
/// groups come in the order of their first member, and only groups of two or more are returned.
/// FASTA sequences that are not references are ignored. Throws InputError naming the file (and
/// line) when a reference has no sequence, a sequence's length differs from the reference's,
/// a reference's name comes twice, or the file is not FASTA.
std::vector<std::vector<std::int32_t>> findIdenticalSequences(const std::string& fastaPath,
                                                              const References& references);

}  // namespace talvo::convert
