#pragma once

#include <string>
#include <vector>

#include "input/hits_header.hpp"
#include "summary/summaries.hpp"

namespace talvo {

/// The three result file names: output base + ".talvo", ".amalgamated.talvo", ".gene.talvo".
std::vector<std::string> tableNames(const std::string& outputBase);

/// The folder the tables go to: the parent of `outputBase`, "." when it has none, and the base
/// itself when it ends with "/".
std::string outputFolder(const std::string& outputBase);

/// Throws InputError (status 1) unless the folder of `outputBase` exists, is a folder and is
/// writable, and no table name is taken by a folder. Creates nothing.
void checkOutputFolder(const std::string& outputBase);

/// Writes the three tables, each to a temporary name beside it, renamed into place when complete:
/// a table is never seen half written under its final name. `transcriptIds` are indexed by
/// transcript number, `summaries` by transcript number, group position and gene number.
/// Throws InputError naming the table and the system's reason when a table cannot be created or
/// written; its temporary file is removed then.
void writeTables(const std::string& outputBase, const std::vector<std::string>& transcriptIds,
                 const IdenticalTranscriptGroups& groups, const GeneIsoformMap& genes,
                 const Summaries& summaries);

}  // namespace talvo
