/*
 * Turns the summaries of a finished run into three result tables, for transcripts, groups and
 * genes. Sizes are checked first, then each table is written and closed in turn, and one joint
 * commit at the end puts them in place with the caller's extra files. Rows pair names with numbers
 * purely by position, so the id list, groups and gene map must keep the order the summaries were
 * computed in.
 */
#include "summary/tables.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "common/error.hpp"
#include "formats/result_table.hpp"
#include "platform/atomic_file.hpp"

namespace talvo {
namespace {

// The writers index all three vectors without bounds checks, so a mismatch has to throw here,
// before a table is opened.
void checkLevelSize(const LevelSummary& level, std::size_t items, const char* name) {
  if (level.emValue.size() != items || level.logMuGibbs.size() != items ||
      level.mcse.size() != items) {
    throw std::invalid_argument(std::string("writeTables: ") + name + " summaries do not match");
  }
}

void writeTranscriptTable(AtomicFile& table, const std::vector<std::string>& transcriptIds,
                          const LevelSummary& level) {
  appendHeader(table, kTranscriptTable);
  // emValue is stored unlogged and logged here, so an estimate of 0 becomes minus infinity;
  // logMuGibbs is a log already.
  for (std::size_t t = 0; t < transcriptIds.size(); ++t)
    appendRow(table, transcriptIds[t], std::log(level.emValue[t]), level.logMuGibbs[t],
              level.mcse[t]);
}

void writeGroupTable(AtomicFile& table, const IdenticalTranscriptGroups& groups,
                     const LevelSummary& level) {
  appendHeader(table, kGroupTable);
  std::string name;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Skipping leaves i as the group's position, so later rows still match their summaries.
    if (groups[i].empty()) continue;
    joinIds(groups[i], name);
    appendRow(table, name, std::log(level.emValue[i]), level.logMuGibbs[i], level.mcse[i]);
  }
}

void writeGeneTable(AtomicFile& table, const GeneIsoformMap& genes, const LevelSummary& level) {
  appendHeader(table, kGeneTable);
  std::size_t g = 0;
  for (const auto& [geneId, isoforms] : genes) {
    // Only genes whose posterior mean exceeds 1; NaN fails the comparison too.
    if (level.logMuGibbs[g] > 0)
      appendRow(table, geneId, std::log(level.emValue[g]), level.logMuGibbs[g], level.mcse[g]);
    // Advances for omitted genes too, or later genes would get another gene's numbers.
    ++g;
  }
}

}  // namespace

// "out/run1" gives "out", "run1" gives ".", and "out/" stays "out/".
std::string outputFolder(const std::string& outputBase) {
  if (!outputBase.empty() && outputBase.back() == '/') return outputBase;
  const std::string parent = std::filesystem::path(outputBase).parent_path().string();
  return parent.empty() ? "." : parent;
}

void writeTables(const std::string& outputBase, const std::vector<std::string>& transcriptIds,
                 const IdenticalTranscriptGroups& groups, const GeneIsoformMap& genes,
                 const Summaries& summaries, std::span<AtomicFile* const> alsoCommit) {
  checkLevelSize(summaries.transcripts, transcriptIds.size(), "transcript");
  checkLevelSize(summaries.groups, groups.size(), "group");
  checkLevelSize(summaries.genes, genes.size(), "gene");
  const std::vector<std::string> names = tableNames(outputBase);
  AtomicFile transcripts(names[0], kTableWhat);
  writeTranscriptTable(transcripts, transcriptIds, summaries.transcripts);
  transcripts.close();
  AtomicFile groupTable(names[1], kTableWhat);
  writeGroupTable(groupTable, groups, summaries.groups);
  groupTable.close();
  AtomicFile geneTable(names[2], kTableWhat);
  writeGeneTable(geneTable, genes, summaries.genes);
  // Holds plain pointers: the tables above and the caller's files must outlive the commit.
  std::vector<AtomicFile*> set{&transcripts, &groupTable, &geneTable};
  set.insert(set.end(), alsoCommit.begin(), alsoCommit.end());
  commitTogether(set);
}

}  // namespace talvo
