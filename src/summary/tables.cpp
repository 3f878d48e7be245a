#include "summary/tables.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "common/error.hpp"
#include "common/number_format.hpp"

namespace talvo {
namespace {

constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

/// One table under construction: rows are gathered in a buffer and written in large blocks to a
/// temporary file beside the final name, which commit() renames into place. A table that is
/// dropped before commit() leaves nothing behind.
class TableFile {
 public:
  TableFile(std::string finalName, mode_t mode) : finalName_(std::move(finalName)) {
    std::string pattern = finalName_ + ".tmp-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) fail();
    tempName_ = std::move(pattern);
    // mkstemp creates the file for its owner only; give the table the usual permissions.
    if (::fchmod(fd_, mode) != 0) {
      const int error = errno;
      discard();
      errno = error;
      fail();
    }
    buffer_.reserve(kFlushBytes + 4096);
  }

  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;

  ~TableFile() { discard(); }

  void append(std::string_view text) { buffer_.append(text); }

  /// Ends a row whose name is already appended: the three values, each after a tab, then "\t\n".
  void endRow(double logMuEm, double logMuGibbs, double mcse) {
    char text[3 * (kGeneral6MaxChars + 1) + 2];
    char* p = text;
    for (const double value : {logMuEm, logMuGibbs, mcse}) {
      *p++ = '\t';
      p = formatGeneral6(p, value);
    }
    *p++ = '\t';
    *p++ = '\n';
    buffer_.append(text, p);
    if (buffer_.size() >= kFlushBytes) flush();
  }

  void commit() {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail();
    if (std::rename(tempName_.c_str(), finalName_.c_str()) != 0) fail();
    tempName_.clear();
  }

 private:
  /// Closes and removes the temporary file unless it has been renamed into place.
  void discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempName_.empty()) ::unlink(tempName_.c_str());
    tempName_.clear();
  }

  void flush() {
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  [[noreturn]] void fail() const {
    const std::string reason = std::strerror(errno);
    throw InputError("Error: cannot write the result table '" + finalName_ + "': " + reason +
                     ".\n");
  }

  std::string finalName_;
  std::string tempName_;  // empty when there is no temporary file to remove
  int fd_ = -1;
  std::string buffer_;
};

/// The permissions a newly created file gets under the process's umask.
mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void checkLevelSize(const LevelSummary& level, std::size_t items, const char* name) {
  if (level.emValue.size() != items || level.logMuGibbs.size() != items ||
      level.mcse.size() != items) {
    throw std::invalid_argument(std::string("writeTables: ") + name + " summaries do not match");
  }
}

void writeTranscriptTable(TableFile& table, const std::vector<std::string>& transcriptIds,
                          const LevelSummary& level) {
  table.append("transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
  for (std::size_t t = 0; t < transcriptIds.size(); ++t) {
    table.append(transcriptIds[t]);
    table.endRow(std::log(level.emValue[t]), level.logMuGibbs[t], level.mcse[t]);
  }
}

void writeGroupTable(TableFile& table, const IdenticalTranscriptGroups& groups,
                     const LevelSummary& level) {
  table.append("amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].empty()) continue;
    for (std::size_t k = 0; k < groups[i].size(); ++k) {
      if (k > 0) table.append("+");
      table.append(groups[i][k]);
    }
    table.endRow(std::log(level.emValue[i]), level.logMuGibbs[i], level.mcse[i]);
  }
}

void writeGeneTable(TableFile& table, const GeneIsoformMap& genes, const LevelSummary& level) {
  table.append("gene_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
  std::size_t g = 0;
  for (const auto& [geneId, isoforms] : genes) {
    // Only genes whose posterior mean exceeds 1; NaN fails the comparison too.
    if (level.logMuGibbs[g] > 0) {
      table.append(geneId);
      table.endRow(std::log(level.emValue[g]), level.logMuGibbs[g], level.mcse[g]);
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
}

void writeTables(const std::string& outputBase, const std::vector<std::string>& transcriptIds,
                 const IdenticalTranscriptGroups& groups, const GeneIsoformMap& genes,
                 const Summaries& summaries) {
  checkLevelSize(summaries.transcripts, transcriptIds.size(), "transcript");
  checkLevelSize(summaries.groups, groups.size(), "group");
  checkLevelSize(summaries.genes, genes.size(), "gene");
  const std::vector<std::string> names = tableNames(outputBase);
  const mode_t mode = newFileMode();
  {
    TableFile table(names[0], mode);
    writeTranscriptTable(table, transcriptIds, summaries.transcripts);
    table.commit();
  }
  {
    TableFile table(names[1], mode);
    writeGroupTable(table, groups, summaries.groups);
    table.commit();
  }
  {
    TableFile table(names[2], mode);
    writeGeneTable(table, genes, summaries.genes);
    table.commit();
  }
}

}  // namespace talvo
