#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "input/hits_reader.hpp"
#include "summary/summaries.hpp"

namespace talvo {

/// The three result file names: output base + ".talvo", ".amalgamated.talvo", ".gene.talvo".
std::vector<std::string> tableNames(const std::string& outputBase);

/// Throws InputError unless the folder of `outputBase` exists and is writable. Creates nothing.
void checkOutputFolder(const std::string& outputBase);

/// Writes the three tables, each to a temporary name beside it, renamed into place when complete.
/// Throws InputError when a table cannot be created or written.
void writeTables(const std::string& outputBase, const std::vector<std::string>& transcriptIds,
                 const IdenticalTranscriptGroups& groups, const GeneIsoformMap& genes,
                 const Summaries& summaries);

}  // namespace talvo
