#include "convert/gene_map.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "convert/line_reader.hpp"
#include "convert/reference_numbers.hpp"

namespace talvo::convert {
namespace {

constexpr int kGtfColumns = 9;
constexpr size_t kShownLineBytes = 200;  // of a line quoted in a message

enum class MapKind { unknown, gtf, table };

[[noreturn]] void lineError(const LineReader& reader, const std::string& problem) {
  throw InputError("talvo-hits: " + reader.path() + ", line " +
                   std::to_string(reader.lineNumber()) + ": " + problem + "\n");
}

int countColumns(std::string_view line) {
  int columns = 1;
  for (char c : line) columns += c == '\t';
  return columns;
}

/// The ninth tab-separated column of a GTF/GFF line.
std::string_view attributeColumn(std::string_view line) {
  for (int tabs = 0; tabs < kGtfColumns - 1; ++tabs) line.remove_prefix(line.find('\t') + 1);
  return line;
}

/// The value of attribute `key` in a GTF (`key "value";`) or GFF3 (`key=value;`) column.
std::optional<std::string_view> findAttribute(std::string_view attributes, std::string_view key) {
  while (!attributes.empty()) {
    const size_t stop = attributes.find(';');
    const std::string_view item = trimmed(attributes.substr(0, stop));
    attributes.remove_prefix(stop == std::string_view::npos ? attributes.size() : stop + 1);
    if (item.size() <= key.size() || item.substr(0, key.size()) != key) continue;
    const char separator = item[key.size()];
    if (separator != '=' && separator != ' ' && separator != '\t') continue;
    std::string_view value = trimmed(item.substr(key.size() + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

/// Splits off the first white-space separated word of `text`.
std::string_view firstWord(std::string_view& text) {
  text = trimmed(text);
  size_t end = 0;
  while (end < text.size() && !isWhiteSpace(text[end])) ++end;
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

/// Collects the pairs into genes, each transcript once.
class GeneMapBuilder {
 public:
  void add(const LineReader& reader, std::string_view transcript, std::string_view gene) {
    checkId(reader, "transcript id", transcript);
    checkId(reader, "gene id", gene);
    const auto [geneAt, newGene] = geneNumber_.try_emplace(std::string(gene), genes_.size());
    if (newGene) genes_.push_back({std::string(gene), {}});
    const auto [transcriptAt, newTranscript] =
        geneOfTranscript_.try_emplace(std::string(transcript), geneAt->second);
    if (newTranscript) {
      genes_[geneAt->second].transcripts.emplace_back(transcript);
    } else if (transcriptAt->second != geneAt->second) {
      lineError(reader, "transcript '" + std::string(transcript) + "' is given gene '" +
                            std::string(gene) + "' but was given gene '" +
                            genes_[transcriptAt->second].gene + "' before");
    }
  }
  bool empty() const { return genes_.empty(); }
  std::vector<GeneIsoforms> take() { return std::move(genes_); }

 private:
  static void checkId(const LineReader& reader, const char* what, std::string_view id) {
    if (id.empty()) lineError(reader, std::string("empty ") + what);
    if (holdsWhiteSpace(id))
      lineError(reader, std::string(what) + " '" + std::string(id) + "' holds white space");
  }

  std::vector<GeneIsoforms> genes_;
  std::unordered_map<std::string, size_t> geneNumber_;
  std::unordered_map<std::string, size_t> geneOfTranscript_;
};

void readGtfLine(const LineReader& reader, std::string_view line, GeneMapBuilder& builder) {
  if (countColumns(line) < kGtfColumns)
    lineError(reader, "expected the nine tab-separated columns of a GTF/GFF record");
  const std::string_view attributes = attributeColumn(line);
  const auto transcript = findAttribute(attributes, "transcript_id");
  const auto gene = findAttribute(attributes, "gene_id");
  // Records without both ids (genes, or empty values) name no transcript.
  if (transcript && gene && !transcript->empty() && !gene->empty())
    builder.add(reader, *transcript, *gene);
}

bool isContentLine(std::string_view line) { return !trimmed(line).empty() && line.front() != '#'; }

/// The tab-separated columns of `line`, the last holding the rest of the line.
std::vector<std::string_view> splitColumns(std::string_view line, int count) {
  std::vector<std::string_view> columns;
  while (static_cast<int>(columns.size()) + 1 < count && line.find('\t') != line.npos) {
    columns.push_back(line.substr(0, line.find('\t')));
    line.remove_prefix(line.find('\t') + 1);
  }
  columns.push_back(line);
  return columns;
}

bool isPositionNumber(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == text.npos;
}

/// True for a line shaped as a GTF/GFF record: nine tab-separated fields whose start and end
/// are numbers, whose strand is one of + - . ? and whose last field holds a `key value` or
/// `key=value` attribute. A table of ids with nine or more columns is not.
bool isGtfRecord(std::string_view line) {
  const std::vector<std::string_view> fields = splitColumns(line, kGtfColumns);
  if (static_cast<int>(fields.size()) != kGtfColumns) return false;
  const std::string_view strand = fields[6];
  const std::string_view attribute = trimmed(fields[8].substr(0, fields[8].find(';')));
  return isPositionNumber(fields[3]) && isPositionNumber(fields[4]) && strand.size() == 1 &&
         std::string_view("+-.?").find(strand[0]) != strand.npos &&
         attribute.find_first_of(" =") != attribute.npos;
}

/// Counts the distinct reference names in one column of a table.
class ColumnMatches {
 public:
  explicit ColumnMatches(size_t references) : seen_(references, false) {}
  /// Counts `reference` (-1: none) once.
  void add(std::int32_t reference) {
    if (reference < 0 || seen_[static_cast<size_t>(reference)]) return;
    seen_[static_cast<size_t>(reference)] = true;
    ++count_;
  }
  size_t count() const { return count_; }

 private:
  std::vector<bool> seen_;
  size_t count_ = 0;
};

/// Decides which of a table's first two columns holds the transcripts: the one with more
/// distinct reference names (a gene column repeats its names, so genes named like their first
/// isoform still lose). Equal counts read the same either way and keep the transcript first.
/// Throws when neither column names a reference.
bool transcriptsInSecondColumn(LineReader& reader, const References& references,
                               const ReferenceNumbers& numbers) {
  ColumnMatches first(references.names.size()), second(references.names.size());
  std::string firstLine;
  std::string_view line;
  while (reader.next(line) && !line.starts_with("##FASTA")) {
    if (!isContentLine(line)) continue;
    if (firstLine.empty()) firstLine = line.substr(0, kShownLineBytes);
    first.add(numbers.find(firstWord(line)));
    second.add(numbers.find(firstWord(line)));
  }
  reader.rewind();
  if (first.count() == 0 && second.count() == 0 && !references.names.empty() && !firstLine.empty())
    throw InputError("talvo-hits: " + reader.path() +
                     ": neither of its first two columns holds a reference name of " +
                     references.source + " (first line: '" + firstLine + "')\n");
  return second.count() > first.count();
}

void readTableLine(const LineReader& reader, std::string_view line, bool transcriptSecond,
                   GeneMapBuilder& builder) {
  const std::string_view first = firstWord(line);
  const std::string_view second = firstWord(line);
  if (second.empty()) lineError(reader, "expected a transcript id and a gene id");
  if (transcriptSecond)
    builder.add(reader, second, first);
  else
    builder.add(reader, first, second);
}

/// The genes without their transcripts that are not references; genes left without any go.
std::vector<GeneIsoforms> onlyReferences(std::vector<GeneIsoforms> genes,
                                         const ReferenceNumbers& numbers) {
  std::vector<GeneIsoforms> kept;
  for (GeneIsoforms& gene : genes) {
    std::erase_if(gene.transcripts, [&](const std::string& t) { return numbers.find(t) < 0; });
    if (!gene.transcripts.empty()) kept.push_back(std::move(gene));
  }
  return kept;
}

/// The kind of map, from its first line that is neither blank nor a comment: GTF/GFF when that
/// line is a GTF record, else a table of ids.
MapKind mapKind(LineReader& reader) {
  std::string_view line;
  MapKind kind = MapKind::unknown;
  while (kind == MapKind::unknown && reader.next(line) && !line.starts_with("##FASTA"))
    if (isContentLine(line)) kind = isGtfRecord(line) ? MapKind::gtf : MapKind::table;
  reader.rewind();
  return kind;
}

}  // namespace

std::vector<GeneIsoforms> readGeneMap(const std::string& path, const References& references) {
  LineReader reader(path);
  GeneMapBuilder builder;
  const ReferenceNumbers numbers(references.names);
  const MapKind kind = mapKind(reader);
  const bool transcriptSecond =
      kind == MapKind::table && transcriptsInSecondColumn(reader, references, numbers);
  std::string_view line;
  while (kind != MapKind::unknown && reader.next(line)) {
    if (line.starts_with("##FASTA")) break;  // GFF3: sequences follow the annotation
    if (!isContentLine(line)) continue;
    if (kind == MapKind::gtf)
      readGtfLine(reader, line, builder);
    else
      readTableLine(reader, line, transcriptSecond, builder);
  }
  if (builder.empty()) {
    const char* expected = kind == MapKind::gtf ? "no record carries both a transcript_id and a "
                                                  "gene_id attribute"
                                                : "no transcript id and gene id pair";
    throw InputError("talvo-hits: " + path + ": " + expected + "\n");
  }
  return onlyReferences(builder.take(), numbers);
}

}  // namespace talvo::convert
