/*
 * Checks ahead of a run that its three result tables can be written, and writes them at the end.
 * checkOutputFolder tests the folder and then the table names; writeTables fills one AtomicFile
 * per table and hands them all to commitTogether in a single call. Both take the names from
 * tableNames, whose order decides which table gets which name. EM values arrive unlogged and are
 * logged row by row, while the Gibbs means are logs already.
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

constexpr const char* kTableWhat = "the result table";

// The writers index these vectors without bounds checks, so all three must have exactly one entry
// per item.
void checkLevelSize(const LevelSummary& level, std::size_t items, const char* name) {
  if (level.emValue.size() != items || level.logMuGibbs.size() != items ||
      level.mcse.size() != items) {
    throw std::invalid_argument(std::string("writeTables: ") + name + " summaries do not match");
  }
}

void writeTranscriptTable(AtomicFile& table, const std::vector<std::string>& transcriptIds,
                          const LevelSummary& level) {
  appendHeader(table, kTranscriptTable);
  // An EM value of 0 becomes minus infinity here and is passed to appendRow as such.
  for (std::size_t t = 0; t < transcriptIds.size(); ++t)
    appendRow(table, transcriptIds[t], std::log(level.emValue[t]), level.logMuGibbs[t],
              level.mcse[t]);
}

void writeGroupTable(AtomicFile& table, const IdenticalTranscriptGroups& groups,
                     const LevelSummary& level) {
  appendHeader(table, kGroupTable);
  std::string name;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Empty groups get no row but still hold a position in the summaries, so i counts them too.
    if (groups[i].empty()) continue;
    joinIds(groups[i], name);
    appendRow(table, name, std::log(level.emValue[i]), level.logMuGibbs[i], level.mcse[i]);
  }
}

void writeGeneTable(AtomicFile& table, const GeneIsoformMap& genes, const LevelSummary& level) {
  appendHeader(table, kGeneTable);
  // The map has no numeric index; g follows its iteration order, which must be the order of the
  // gene summaries.
  std::size_t g = 0;
  for (const auto& [geneId, isoforms] : genes) {
    // Only genes whose posterior mean exceeds 1; NaN fails the comparison too.
    if (level.logMuGibbs[g] > 0)
      appendRow(table, geneId, std::log(level.emValue[g]), level.logMuGibbs[g], level.mcse[g]);
    // Advances for omitted genes too: with log means 0.7, -0.2 and 1.1, the rows come from entries
    // 0 and 2.
    ++g;
  }
}

[[noreturn]] void throwFolderError(const std::string& folder, const std::string& what) {
  throw InputError("Error: cannot write the result tables: folder '" + folder + "' " + what +
                   ".\n");
}

}  // namespace

std::string outputFolder(const std::string& outputBase) {
  // The emptiness test comes first because back() is undefined on an empty string. "out/run1"
  // gives "out", "run1" gives "." and "out/" stays as it is.
  if (!outputBase.empty() && outputBase.back() == '/') return outputBase;
  const std::string parent = std::filesystem::path(outputBase).parent_path().string();
  return parent.empty() ? "." : parent;
}

void checkOutputFolder(const std::string& outputBase) {
  const std::string folder = outputFolder(outputBase);
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throwFolderError(folder, "does not exist");
    throwFolderError(folder, std::string("cannot be used (") + std::strerror(errno) + ")");
  }
  if (!S_ISDIR(info.st_mode)) throwFolderError(folder, "is not a folder");
  // Creating an entry in a folder takes search permission as well as write permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throwFolderError(folder, "is not writable");
  // A folder under a table's name would only stop the run after the first tables are written.
  for (const std::string& name : tableNames(outputBase)) {
    // A failed stat is passed over, since a table normally does not exist yet.
    if (::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      throw InputError("Error: cannot write " + std::string(kTableWhat) + " '" + name +
                       "': " + std::strerror(EISDIR) + ".\n");
    }
  }
  // Temporary names are as long as the final ones: creating one proves that the folder takes
  // the name (its length limits included) and has room for a new file.
  for (const std::string& name : tableNames(outputBase)) checkCanCreate(name, kTableWhat);
}

void writeTables(const std::string& outputBase, const std::vector<std::string>& transcriptIds,
                 const IdenticalTranscriptGroups& groups, const GeneIsoformMap& genes,
                 const Summaries& summaries, std::span<AtomicFile* const> alsoCommit) {
  // All sizes are checked before the first AtomicFile is made, so a mismatch throws with no table
  // begun.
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
  // These pointers own nothing: the files of alsoCommit must stay alive in the caller until the
  // commit returns.
  std::vector<AtomicFile*> set{&transcripts, &groupTable, &geneTable};
  set.insert(set.end(), alsoCommit.begin(), alsoCommit.end());
  commitTogether(set);
}

}  // namespace talvo
