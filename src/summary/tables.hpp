#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/result_table.hpp"
#include "input/hits_header.hpp"
#include "platform/atomic_file.hpp"
#include "summary/summaries.hpp"

namespace talvo {

/// The folder the tables go to: the parent of `outputBase`, "." when it has none, and the base
/// itself when it ends with "/".
std::string outputFolder(const std::string& outputBase);

/// Writes the three tables, each complete under a temporary name, then renames them into place
/// as one set with the files of `alsoCommit` (complete AtomicFiles of the same run):
/// commitTogether(). `transcriptIds` are indexed by transcript number, `summaries` by transcript
/// number, group position and gene number. Throws InputError naming the table and the system's
/// reason when a table cannot be created, written or renamed; every earlier file of those names
/// is left as it was then, and no temporary file remains.
void writeTables(const std::string& outputBase, const std::vector<std::string>& transcriptIds,
                 const IdenticalTranscriptGroups& groups, const GeneIsoformMap& genes,
                 const Summaries& summaries, std::span<AtomicFile* const> alsoCommit = {});

}  // namespace talvo
