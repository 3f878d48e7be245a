#include "summary/tables.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/number_format.hpp"

namespace talvo {
namespace {

constexpr const char* kTableWhat = "the result table";

/// Ends a row whose name is already appended: the three values, each after a tab, then "\t\n".
void endRow(AtomicFile& table, double logMuEm, double logMuGibbs, double mcse) {
  char text[3 * (kGeneral6MaxChars + 1) + 2];
  char* p = text;
  for (const double value : {logMuEm, logMuGibbs, mcse}) {
    *p++ = '\t';
    p = formatGeneral6(p, value);
  }
  *p++ = '\t';
  *p++ = '\n';
  table.append(std::string_view(text, static_cast<std::size_t>(p - text)));
}

void checkLevelSize(const LevelSummary& level, std::size_t items, const char* name) {
  if (level.emValue.size() != items || level.logMuGibbs.size() != items ||
      level.mcse.size() != items) {
    throw std::invalid_argument(std::string("writeTables: ") + name + " summaries do not match");
  }
}

void writeTranscriptTable(AtomicFile& table, const std::vector<std::string>& transcriptIds,
                          const LevelSummary& level) {
  table.append("transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
  for (std::size_t t = 0; t < transcriptIds.size(); ++t) {
    table.append(transcriptIds[t]);
    endRow(table, std::log(level.emValue[t]), level.logMuGibbs[t], level.mcse[t]);
  }
}

void writeGroupTable(AtomicFile& table, const IdenticalTranscriptGroups& groups,
                     const LevelSummary& level) {
  table.append("amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].empty()) continue;
    for (std::size_t k = 0; k < groups[i].size(); ++k) {
      if (k > 0) table.append("+");
      table.append(groups[i][k]);
    }
    endRow(table, std::log(level.emValue[i]), level.logMuGibbs[i], level.mcse[i]);
  }
}

void writeGeneTable(AtomicFile& table, const GeneIsoformMap& genes, const LevelSummary& level) {
  table.append("gene_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
  std::size_t g = 0;
  for (const auto& [geneId, isoforms] : genes) {
    // Only genes whose posterior mean exceeds 1; NaN fails the comparison too.
    if (level.logMuGibbs[g] > 0) {
      table.append(geneId);
      endRow(table, std::log(level.emValue[g]), level.logMuGibbs[g], level.mcse[g]);
    }
    ++g;
  }
}

[[noreturn]] void throwFolderError(const std::string& folder, const std::string& what) {
  throw InputError("Error: cannot write the result tables: folder '" + folder + "' " + what +
                   ".\n");
}

}  // namespace

std::vector<std::string> tableNames(const std::string& outputBase) {
  return {outputBase + ".talvo", outputBase + ".amalgamated.talvo", outputBase + ".gene.talvo"};
}

std::string outputFolder(const std::string& outputBase) {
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
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throwFolderError(folder, "is not writable");
  // A folder under a table's name would only stop the run after the first tables are written.
  for (const std::string& name : tableNames(outputBase)) {
    if (::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      throw InputError("Error: cannot write " + std::string(kTableWhat) + " '" + name +
                       "': " + std::strerror(EISDIR) + ".\n");
    }
  }
}

void writeTables(const std::string& outputBase, const std::vector<std::string>& transcriptIds,
                 const IdenticalTranscriptGroups& groups, const GeneIsoformMap& genes,
                 const Summaries& summaries) {
  checkLevelSize(summaries.transcripts, transcriptIds.size(), "transcript");
  checkLevelSize(summaries.groups, groups.size(), "group");
  checkLevelSize(summaries.genes, genes.size(), "gene");
  const std::vector<std::string> names = tableNames(outputBase);
  {
    AtomicFile table(names[0], kTableWhat);
    writeTranscriptTable(table, transcriptIds, summaries.transcripts);
    table.commit();
  }
  {
    AtomicFile table(names[1], kTableWhat);
    writeGroupTable(table, groups, summaries.groups);
    table.commit();
  }
  {
    AtomicFile table(names[2], kTableWhat);
    writeGeneTable(table, genes, summaries.genes);
    table.commit();
  }
}

}  // namespace talvo
