/*
 * Turns the log-scale estimates in talvo's result tables into counts and TPM per transcript and
 * per gene, and writes them as tab-separated tables. The run checks its file names, reads the hits
 * file for header, transcript numbering and read totals, then reads the result tables under shared
 * folder locks. The tables are matched against the hits before any value is computed, because the
 * computation pairs table rows with transcript numbers by position alone. Gene rows are summed
 * from the finished transcript rows, so they inherit the zeros set there. Output stays under
 * temporary names until one joint commit at the end, which also takes the optional salmon folder
 * and interval table.
 */
#include "export/export.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "export/intervals.hpp"
#include "export/salmon_layout.hpp"
#include "formats/number_format.hpp"
#include "formats/result_table.hpp"
#include "formats/run_constants.hpp"
#include "formats/samples_file.hpp"
#include "input/combinations.hpp"
#include "input/hits_reader.hpp"
#include "platform/atomic_file.hpp"
#include "platform/output_rule.hpp"

namespace talvo {
namespace {

constexpr const char* kExportWhat = "the exported table";

// The problem text comes without a closing full stop, which is added here. Callers rely on this
// never returning: they go on to use the row or name they have just tested.
[[noreturn]] void throwMismatch(const std::string& table, const std::string& hitsPath,
                                const std::string& problem) {
  throw InputError("Error: the table '" + table + "' does not match the hits file '" + hitsPath +
                   "': " + problem + ".\n");
}

// Proves that row t describes transcript number t, which lets later code index the rows by
// transcript number. An id unknown to the header is reported first, since that points to another
// hits file rather than to a wrong order.
void checkTranscriptRows(const HitsCounts& hits, const std::vector<ResultRow>& rows,
                         const std::string& table, const std::string& hitsPath) {
  const std::size_t nT = static_cast<std::size_t>(hits.index.size());
  for (std::size_t t = 0; t < rows.size(); ++t) {
    const std::string& id = rows[t].name;
    if (!hits.header.catalogue.contains(id))
      throwMismatch(table, hitsPath, "transcript '" + id + "' is not in its header");
    if (t >= nT || id != hits.index.id(static_cast<std::int32_t>(t)))
      throwMismatch(table, hitsPath,
                    "line " + std::to_string(t + 2) + " is transcript '" + id +
                        "', where talvo writes " +
                        (t < nT ? "'" + hits.index.id(static_cast<std::int32_t>(t)) + "'"
                                : std::string("no more rows")));
  }
  // Surplus rows have already thrown in the loop, so only a table that is a correct but shortened
  // prefix gets here.
  if (rows.size() < nT)
    throwMismatch(table, hitsPath,
                  "it has " + std::to_string(rows.size()) +
                      " transcript rows, the hit records name " + std::to_string(nT) +
                      " transcripts");
}

void checkGroupRows(const IdenticalTranscriptGroups& groups, const std::vector<ResultRow>& rows,
                    const std::string& table, const std::string& hitsPath) {
  std::size_t row = 0;
  std::string expected;
  for (const std::vector<std::string>& group : groups) {
    if (group.empty()) continue;
    joinIds(group, expected);
    // Must come before the comparison below, which would otherwise read past the last row when the
    // table is too short.
    if (row == rows.size())
      throwMismatch(table, hitsPath, "it has no row for the group '" + expected + "'");
    if (rows[row].name != expected)
      throwMismatch(table, hitsPath,
                    "line " + std::to_string(row + 2) + " is '" + rows[row].name +
                        "', where talvo writes '" + expected + "'");
    ++row;
  }
  if (row < rows.size())
    throwMismatch(table, hitsPath, "group '" + rows[row].name + "' is not in its header");
}

/// The line of talvo's table that holds data row `row` (from 0), after the header line.
std::string lineOf(std::size_t row) { return "line " + std::to_string(row + 2); }

// Checks neither the order of the genes nor that each gene of the header has a row: talvo leaves
// some genes out, and exportGenes handles their absence. A repeated gene is an error because its
// standard error would be ambiguous.
void checkGeneRows(const GeneIsoformMap& genes, const std::vector<ResultRow>& rows,
                   const std::string& table, const std::string& hitsPath) {
  // The keys are views into the names held by the rows, so the rows must not change while the map
  // is in use.
  std::unordered_map<std::string_view, std::size_t> rowOf;
  rowOf.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!genes.contains(rows[r].name))
      throwMismatch(table, hitsPath, "gene '" + rows[r].name + "' is not in its header");
    // An existing entry is left as it is, so on a repeat `first` still gives the earlier row for
    // the message.
    const auto [first, added] = rowOf.try_emplace(rows[r].name, r);
    if (!added)
      throw InputError("Error: '" + table + "' is not a talvo table: " + lineOf(r) +
                       " repeats gene '" + rows[r].name + "' of " + lineOf(first->second) + ".\n");
  }
}

[[noreturn]] void throwNotFinite(const std::string& table, const std::string& problem) {
  throw InputError("Error: cannot export '" + table + "': " + problem + ".\n");
}

/// Per transcript number: est_counts and tpm of the values exp(logs[t]), and whether the rule of
/// zeros took the value to 0.
struct LevelValues {
  std::vector<double> counts;
  std::vector<double> tpm;
  // Kept apart from the counts so that the caller can tell which rule gave a 0; for the posterior
  // it becomes priorAlone.
  std::vector<char> zeroed;
};

/// Which rule of zeros applies to a level's values: negligible(reads, scaled length).
using ZeroRule = bool (*)(double reads, double scaledLength);

// Gives emNegligible the two-argument shape of a ZeroRule. The EM limit is set in reads, so the
// length plays no part.
bool emRule(double reads, double) { return emNegligible(reads); }

/// Throws InputError, naming `column` and the line in `table`, where a value is so large that its
/// est_counts or tpm, or the sum of the values that the tpm divide by, would not be finite.
LevelValues countsAndTpm(const std::vector<double>& logMu, const std::vector<double>& scaledLengths,
                         ZeroRule negligible, const char* column, const std::string& table) {
  const std::size_t nT = logMu.size();
  LevelValues values{std::vector<double>(nT), std::vector<double>(nT), std::vector<char>(nT)};
  // Uses the transcript number as the row number, which holds only for rows in transcript-number
  // order. It does not return, so the loops never go on with a value that is not finite.
  const auto tooLarge = [&](std::size_t t, const char* what) {
    throwNotFinite(table, lineOf(t) + " has " + column + " " + formatGeneral6(logMu[t]) +
                              ", which takes its " + what + " beyond the largest finite number");
  };
  double sum = 0;
  // The first pass settles the zeros and the sum, because each tpm needs the complete sum. For
  // values 2 and 6 the sum is 8, and the second pass gives tpm 250000 and 750000.
  for (std::size_t t = 0; t < nT; ++t) {
    const double mu = std::exp(logMu[t]);
    if (!std::isfinite(mu)) tooLarge(t, "estimate");
    values.counts[t] = mu * scaledLengths[t];
    if (!std::isfinite(values.counts[t])) tooLarge(t, "est_counts");
    // The rule judges the count before it is cleared. A value taken to 0 skips the sum, so the tpm
    // of the remaining transcripts still add up to one million.
    values.zeroed[t] = negligible(values.counts[t], scaledLengths[t]);
    if (values.zeroed[t]) continue;
    sum += mu;
    // No single line is at fault when a running sum overflows, so the message names the whole
    // range up to this row.
    if (!std::isfinite(sum))
      throwNotFinite(table, "the estimates of lines 2 to " + std::to_string(t + 2) + " (" + column +
                                ") add up to more than the largest finite number, so their tpm "
                                "cannot be computed");
  }
  for (std::size_t t = 0; t < nT; ++t) {
    if (values.zeroed[t]) {
      // The tpm needs no reset: the vector starts out filled with zeros.
      values.counts[t] = 0;
      continue;
    }
    values.tpm[t] = sum > 0 ? 1e6 * std::exp(logMu[t]) / sum : 0.0;
    // Can fail although the estimate and the sum are finite: an estimate of 1e303 times 1e6 is
    // already beyond the largest double, before the division.
    if (!std::isfinite(values.tpm[t])) tooLarge(t, "tpm");
  }
  return values;
}

// Computes both levels by transcript number, then walks the header's catalogue so that transcripts
// without hits get a row too. Needs rows that passed checkTranscriptRows, since numbers from the
// index are used directly as positions in the computed vectors.
std::vector<TranscriptExport> exportTranscripts(const HitsCounts& hits,
                                                const std::vector<ResultRow>& rows,
                                                const std::string& table) {
  const std::size_t nT = rows.size();
  // talvo's own ScaledLengths (the rows are in transcript-number order), so that the counts add
  // up to its hit reads.
  const std::vector<double> lengths =
      scaledLengths(hits.header.catalogue, hits.index, static_cast<std::int32_t>(hits.totalReads));
  std::vector<double> logMuEm(nT), logMuGibbs(nT);
  for (std::size_t t = 0; t < nT; ++t) {
    logMuEm[t] = rows[t].logMuEm;
    logMuGibbs[t] = rows[t].logMuGibbs;
  }
  const LevelValues em = countsAndTpm(logMuEm, lengths, emRule, "log_mu_em", table);
  const LevelValues gibbs =
      countsAndTpm(logMuGibbs, lengths, posteriorIsPriorAlone, "log_mu_gibbs", table);

  std::vector<TranscriptExport> transcripts;
  transcripts.reserve(hits.header.catalogue.size());
  for (const auto& [id, length] : hits.header.catalogue) {
    TranscriptExport row{.id = id, .length = length};
    const std::int32_t t = hits.index.find(id);
    // A negative number means that no hit record names the transcript; its row keeps the zeros it
    // was created with.
    if (t >= 0) {
      const std::size_t k = static_cast<std::size_t>(t);
      row.estCounts = em.counts[k];
      row.tpm = em.tpm[k];
      row.posteriorCounts = gibbs.counts[k];
      row.posteriorTpm = gibbs.tpm[k];
      // Carried over unchanged, even where the posterior count and tpm are reported as 0.
      row.mcse = rows[k].mcse;
      row.priorAlone = gibbs.zeroed[k] != 0;
    }
    transcripts.push_back(std::move(row));
  }
  // Orders by plain byte comparison of the ids, independent of locale and of the order in which
  // the catalogue is walked.
  std::sort(transcripts.begin(), transcripts.end(),
            [](const TranscriptExport& a, const TranscriptExport& b) { return a.id < b.id; });
  return transcripts;
}

std::vector<GeneExport> exportGenes(const HitsCounts& hits,
                                    const std::vector<TranscriptExport>& transcripts,
                                    const std::vector<ResultRow>& geneRows,
                                    const std::string& transcriptTable) {
  // Keys and pointers refer into `transcripts`, and the keys of the second map into `geneRows`;
  // neither vector may change while the maps are in use.
  std::unordered_map<std::string_view, const TranscriptExport*> byId;
  byId.reserve(transcripts.size());
  for (const TranscriptExport& row : transcripts) byId.emplace(row.id, &row);
  std::unordered_map<std::string_view, double> talvoMcse;
  for (const ResultRow& row : geneRows) talvoMcse.emplace(row.name, row.mcse);

  std::vector<GeneExport> genes;
  genes.reserve(hits.header.genes.size());
  for (const auto& [geneId, isoforms] : hits.header.genes) {
    GeneExport gene{.id = geneId};
    bool anyHits = false;
    for (const std::string& isoform : isoforms) {
      // Asks the index rather than the counts, because an isoform can have hits and still be
      // exported with a count of 0.
      anyHits = anyHits || hits.index.find(isoform) >= 0;
      const auto found = byId.find(isoform);
      if (found == byId.end()) continue;
      gene.estCounts += found->second->estCounts;
      gene.tpm += found->second->tpm;
      gene.posteriorCounts += found->second->posteriorCounts;
      // The tpm sum needs no such test, as each transcript's tpm is a share of one million. The
      // lookup below finds a number, since only an isoform with hits can have a count above 0 and
      // so push the sum over.
      if (!std::isfinite(gene.estCounts) || !std::isfinite(gene.posteriorCounts)) {
        const auto row = static_cast<std::size_t>(hits.index.find(isoform));
        throwNotFinite(transcriptTable, "the counts of gene '" + geneId +
                                            "' add up to more than the largest finite number at "
                                            "its isoform '" +
                                            isoform + "' (" + lineOf(row) + ")");
      }
    }
    const auto mcse = talvoMcse.find(geneId);
    if (mcse != talvoMcse.end()) {
      gene.mcse = mcse->second;
    } else {
      // talvo leaves out genes whose posterior mean is at most 1; their error is not known.
      gene.mcse = anyHits ? std::numeric_limits<double>::quiet_NaN() : 0.0;
    }
    genes.push_back(std::move(gene));
  }
  return genes;
}

/// Appends each value after a tab, then the line end.
void appendValues(AtomicFile& file, std::initializer_list<double> values) {
  // Holds five values, each with its tab, and the line end. The longest row written here has four;
  // a call with more than five would overrun the buffer.
  char text[5 * (kGeneral6MaxChars + 1) + 1];
  char* p = text;
  for (const double value : values) {
    *p++ = '\t';
    p = formatGeneral6(p, value);
  }
  *p++ = '\n';
  file.append(std::string_view(text, static_cast<std::size_t>(p - text)));
}

/// The name and the length twice, as target_id, length and eff_length.
void appendTranscriptStart(AtomicFile& file, const TranscriptExport& row) {
  // The effective length is exported equal to the length. No tab follows the last field, because
  // appendValues puts one before each value.
  const std::string length = std::to_string(row.length);
  file.append(row.id);
  file.append("\t");
  file.append(length);
  file.append("\t");
  file.append(length);
}

void writeAbundance(AtomicFile& file, const std::vector<TranscriptExport>& transcripts) {
  file.append("target_id\tlength\teff_length\test_counts\ttpm\n");
  for (const TranscriptExport& row : transcripts) {
    appendTranscriptStart(file, row);
    appendValues(file, {row.estCounts, row.tpm});
  }
}

// Shares its first five column names with the abundance table, but est_counts and tpm hold the
// posterior values here. The order of the values must follow the header line.
void writePosterior(AtomicFile& file, const std::vector<TranscriptExport>& transcripts) {
  file.append("target_id\tlength\teff_length\test_counts\ttpm\tmcse\n");
  for (const TranscriptExport& row : transcripts) {
    appendTranscriptStart(file, row);
    appendValues(file, {row.posteriorCounts, row.posteriorTpm, row.mcse});
  }
}

void writeGenes(AtomicFile& file, const std::vector<GeneExport>& genes) {
  file.append("gene_id\test_counts\ttpm\tposterior_counts\tmcse\n");
  for (const GeneExport& row : genes) {
    file.append(row.id);
    appendValues(file, {row.estCounts, row.tpm, row.posteriorCounts, row.mcse});
  }
}

}  // namespace

// The comparison is strict, so an estimate of exactly kNegligibleEmReads is kept.
bool emNegligible(double reads) { return reads < kNegligibleEmReads; }

// Both the prior's mean and its error shrink by the same share. With a scaled length equal to
// kPriorRate the share is 0.5, so the limit is half of kPriorShape plus kPriorAloneErrors times
// half of sqrt(kPriorShape / kKeptStates).
bool posteriorIsPriorAlone(double reads, double scaledLength) {
  const double share = scaledLength / (scaledLength + kPriorRate);
  const double priorError = std::sqrt(kPriorShape / kKeptStates) * share;
  return reads < kPriorShape * share + kPriorAloneErrors * priorError;
}

HitsCounts countHits(const std::string& path) {
  HitsCounts hits;
  const std::unique_ptr<HitsFile> file = openHitsFile(path);
  // Finding the end of the header takes reading one line too far; that line is handed on to the
  // record reader, or the first read would be lost.
  const std::string firstReadLine = readHitsHeader(*file, hits.header);
  readHitRecords(*file, firstReadLine, hits.index, [&hits](std::span<const std::int32_t> read) {
    ++hits.totalReads;
    if (!read.empty()) ++hits.hitReads;
  });
  return hits;
}

TalvoResults readTalvoResults(const std::string& outputBase) {
  std::unique_ptr<SamplesFileReader> none;
  return readTalvoRun(outputBase, "", none);
}

// Leaves `samples` as it was when no path is given; callers pass a null pointer and later test it
// to learn whether there are samples.
TalvoResults readTalvoRun(const std::string& outputBase, const std::string& samplesPath,
                          std::unique_ptr<SamplesFileReader>& samples) {
  const std::vector<std::string> names = tableNames(outputBase);
  // talvo renames its tables and samples file under the exclusive locks of the folders their
  // names lead to: they are read as one set.
  std::vector<std::string> folders;
  for (const std::string& name : names) folders.push_back(folderOf(writeTarget(name)));
  if (!samplesPath.empty()) folders.push_back(folderOf(writeTarget(samplesPath)));
  const FolderLocks locks(folders, FolderLocks::kShared);
  if (!samplesPath.empty()) samples = std::make_unique<SamplesFileReader>(samplesPath);
  // The tables are read inside the return expression so that the locks, released when the function
  // ends, still cover them. Braces evaluate from left to right, so a fault in the transcript table
  // is reported first.
  return {readResultTable(names[0], kTranscriptTable), readResultTable(names[1], kGroupTable),
          readResultTable(names[2], kGeneTable)};
}

void checkResultsMatch(const HitsCounts& hits, const TalvoResults& results,
                       const std::string& hitsPath, const std::string& outputBase) {
  const std::vector<std::string> names = tableNames(outputBase);
  checkTranscriptRows(hits, results.transcripts, names[0], hitsPath);
  checkGroupRows(hits.header.groups, results.groups, names[1], hitsPath);
  checkGeneRows(hits.header.genes, results.genes, names[2], hitsPath);
}

// The transcripts must be finished first, as the gene sums are taken from their exported values,
// after the rule of zeros.
ExportTables computeExport(const HitsCounts& hits, const TalvoResults& results,
                           const std::string& outputBase) {
  const std::string transcriptTable = tableNames(outputBase)[0];
  ExportTables tables;
  tables.transcripts = exportTranscripts(hits, results.transcripts, transcriptTable);
  tables.genes = exportGenes(hits, tables.transcripts, results.genes, transcriptTable);
  return tables;
}

// writeExport picks the names by position, so the order here decides which table goes into which
// file.
std::vector<std::string> exportNames(const std::string& outputBase) {
  return {outputBase + ".abundance.tsv", outputBase + ".posterior.tsv", outputBase + ".gene.tsv"};
}

// All rows are appended before anything is renamed, so a failure while writing leaves the earlier
// set in place. The pointers in `alsoCommit` must be non-null and stay valid until the commit
// returns.
void writeExport(const std::string& outputBase, const ExportTables& tables, AtomicFolder* layout,
                 std::span<AtomicFile* const> alsoCommit) {
  const std::vector<std::string> names = exportNames(outputBase);
  AtomicFile abundance(names[0], kExportWhat);
  AtomicFile posterior(names[1], kExportWhat);
  AtomicFile genes(names[2], kExportWhat);
  writeAbundance(abundance, tables.transcripts);
  writePosterior(posterior, tables.transcripts);
  writeGenes(genes, tables.genes);
  std::vector<AtomicFile*> files = {&abundance, &posterior, &genes};
  files.insert(files.end(), alsoCommit.begin(), alsoCommit.end());
  std::vector<AtomicFolder*> folders;
  if (layout != nullptr) folders.push_back(layout);
  commitTogether(files, folders);
}

RunFiles exportFiles(const std::string& hitsPath, const std::string& outputBase,
                     const SalmonRequest* salmon) {
  RunFiles files;
  files.bases.push_back(outputBase);
  for (const std::string& name : exportNames(outputBase))
    files.outputs.push_back({name, kExportWhat});
  files.inputs.push_back({hitsPath, "the hits file"});
  for (const std::string& name : tableNames(outputBase)) files.inputs.push_back({name, kTableWhat});
  // Without a salmon request there is no layout, interval table or samples file to declare.
  if (salmon == nullptr) return files;
  files.outputs.push_back({salmonFolderName(outputBase), kLayoutWhat, true});
  files.outputs.push_back({intervalsName(outputBase), kExportWhat});
  files.inputs.push_back({salmon->samplesPath, "the samples file"});
  if (!salmon->mappingStatsPath.empty())
    files.inputs.push_back({salmon->mappingStatsPath, "the mapping stats"});
  return files;
}

// File names are checked before the long reading starts, and the match checks run before
// computeExport, which depends on them. The layout and the intervals are prepared in full before
// writeExport commits them with the tables.
ExportTables exportResults(const std::string& hitsPath, const std::string& outputBase,
                           const SalmonRequest* salmon) {
  checkRunFiles(exportFiles(hitsPath, outputBase, salmon));
  const HitsCounts hits = countHits(hitsPath);
  std::unique_ptr<SamplesFileReader> samples;
  const TalvoResults results =
      readTalvoRun(outputBase, salmon != nullptr ? salmon->samplesPath : "", samples);
  checkResultsMatch(hits, results, hitsPath, outputBase);
  // A reader exists only when a salmon request gave a samples path, so `salmon` can be
  // dereferenced under this test.
  if (samples) checkSamplesMatch(samples->header(), hits, salmon->samplesPath, hitsPath);
  ExportTables tables = computeExport(hits, results, outputBase);
  std::unique_ptr<AtomicFolder> layout;
  std::unique_ptr<AtomicFile> intervals;
  if (samples) {
    layout = stageSalmonFolder(outputBase);
    writeSalmonLayout(*layout, hits, results, tables, *samples, *salmon, hitsPath, outputBase);
    intervals = std::make_unique<AtomicFile>(intervalsName(outputBase), kExportWhat);
    writeIntervals(*intervals, *samples, hits, tables.transcripts);
  }
  // Holds a null pointer when there are no intervals; the empty span passed in that case keeps it
  // out of the commit.
  AtomicFile* const extra[] = {intervals.get()};
  writeExport(outputBase, tables, layout.get(),
              intervals ? std::span<AtomicFile* const>(extra) : std::span<AtomicFile* const>());
  return tables;
}

}  // namespace talvo
