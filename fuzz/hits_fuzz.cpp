// Fuzz target of the hits file reader and the combination counter.
//
// The first input byte picks the reader's block size and how many bytes each read of the source
// returns; the rest is the hits file. The file goes through readHitsHeader, readHitRecords with
// the combination counter, finishReading, transpose, combinationSizes and scaledLengths, and
// everything they build is compared with a slow, obvious reading of the same bytes; so is what
// the run's own input phase (prepareRun, as talvo calls it, on one thread and on three) builds
// from them. InputError is an expected outcome when the slow reading expects the same error;
// anything else (a crash, a sanitizer report, an uncaught exception, a mismatch, a hang) is a
// finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/white_space.hpp"
#include "input/byte_source.hpp"
#include "input/combinations.hpp"
#include "input/hits_reader.hpp"
#include "input/sparse_matrix.hpp"
#include "input/transcript_index.hpp"
#include "run/prepare.hpp"

namespace talvo {
namespace {

const char* const kMalformed = "Error. Malformed hits file.\n";

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "hits_fuzz: %s\n", what);
  std::abort();
}

void expect(bool condition, const char* what) {
  if (!condition) finding(what);
}

/// Bytes in memory, handed out at most `chunk` at a time, as a pipe might.
class MemorySource : public ByteSource {
 public:
  MemorySource(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, bytes_.size()});
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

// ---- The slow reading ---------------------------------------------------------------------

std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (!isWhiteSpace(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

/// The length word's value, or nothing when it does not fit in 32 bits.
std::optional<std::int32_t> lengthOf(const std::string& word) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  long long value = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
    value = value * 10 + (word[i] - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

/// True for a length word such as 1e3 or -1.2E+03: the regular expression
/// [+-]?[0-9]+(\.[0-9]*)?[eE][+-]?[0-9]+ over the whole word.
bool exponentNotation(const std::string& word) {
  static const std::regex pattern("[+-]?[0-9]+(\\.[0-9]*)?[eE][+-]?[0-9]+");
  return std::regex_match(word, pattern);
}

/// The words from `first` on, each once, in the place of its first mention.
std::vector<std::string> distinctFrom(const std::vector<std::string>& words, std::size_t first) {
  std::vector<std::string> distinct;
  for (std::size_t i = first; i < words.size(); ++i)
    if (std::find(distinct.begin(), distinct.end(), words[i]) == distinct.end())
      distinct.push_back(words[i]);
  return distinct;
}

/// What the reader must build from the file, or `malformed`, or the header error `error`.
struct Expected {
  bool malformed = false;
  std::string error;
  bool endAnnounced = false;  // an "@EndRecord" line: the records end at the end line
  std::string recordError;    // the error of the records after a well-formed header
  std::map<std::string, std::int32_t> catalogue;
  GeneIsoformMap genes;
  IdenticalTranscriptGroups groups;
  std::string firstReadLine;
  std::vector<std::string> ids;
  std::vector<std::vector<std::int32_t>> reads;
};

/// Reads the header line by line; returns where the records start, or nothing when malformed.
std::optional<std::size_t> readHeaderSlowly(std::string_view file, Expected& e) {
  std::size_t at = 0;
  for (std::int64_t lineNumber = 1; at < file.size(); ++lineNumber) {
    std::size_t feed = file.find('\n', at);
    const std::size_t end = feed == std::string_view::npos ? file.size() : feed;
    const std::string_view line = file.substr(at, end - at);
    const std::size_t next = feed == std::string_view::npos ? file.size() : feed + 1;
    const std::vector<std::string> words = wordsOf(line);
    if (words.empty()) return std::nullopt;
    if (words[0][0] == '>') {
      if (line[0] != '>') return std::nullopt;
      if (e.endAnnounced && words[0] == ">@EndRecord") return std::nullopt;
      e.firstReadLine = std::string(line);
      return next;
    }
    if (words[0] == "@TranscriptMetaData") {
      if (words.size() < 4) return std::nullopt;
      if (exponentNotation(words[2])) {
        e.error = "Error: line " + std::to_string(lineNumber) + " of the hits file gives '" +
                  words[1] + "' the length '" + words[2] +
                  "' in exponent notation; write lengths as whole numbers of bases.\n";
        return std::nullopt;
      }
      const std::optional<std::int32_t> length = lengthOf(words[2]);
      if (!length) return std::nullopt;
      e.catalogue.try_emplace(words[1], *length);
    } else if (words[0] == "@GeneIsoforms") {
      if (words.size() < 2) return std::nullopt;
      e.genes.try_emplace(words[1], distinctFrom(words, 2));
    } else if (words[0] == "@IdenticalTranscripts") {
      e.groups.push_back(distinctFrom(words, 1));
    } else if (words[0] == "@EndRecord") {
      e.endAnnounced = true;
    } else {
      return std::nullopt;
    }
    at = next;
  }
  return std::nullopt;
}

Expected readSlowly(std::string_view file) {
  Expected e;
  const std::optional<std::size_t> records = readHeaderSlowly(file, e);
  if (!records) {
    e.malformed = true;
    return e;
  }
  std::map<std::string, std::int32_t> numbers;
  std::vector<std::int32_t> read;
  auto endRecord = [&] {
    std::sort(read.begin(), read.end());
    e.reads.push_back(read);
    read.clear();
  };
  const std::vector<std::string> words = wordsOf(file.substr(*records));
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (word[0] == '>') {
      endRecord();
      if (!e.endAnnounced || word != ">@EndRecord") continue;
      // The end line: the number of records before it, and nothing after.
      const std::string count = std::to_string(e.reads.size());
      if (w + 1 == words.size()) {
        e.recordError = "Error reading hits file: its end line gives no number of records.\n";
      } else if (words[w + 1] != count) {
        e.recordError = "Error reading hits file: its end line gives '" + words[w + 1] +
                        "' as the number of records, but " + count + " come before it.\n";
      } else if (w + 2 < words.size()) {
        e.recordError = kMalformed;
      }
      return e;
    }
    auto [entry, added] = numbers.try_emplace(word, static_cast<std::int32_t>(e.ids.size()));
    if (added) e.ids.push_back(word);
    if (std::find(read.begin(), read.end(), entry->second) == read.end()) {
      read.push_back(entry->second);
    }
  }
  endRecord();
  if (e.endAnnounced) {
    e.recordError =
        "Error reading hits file: it ends before the end line that its header announces; the "
        "program that wrote it stopped early.\n";
  }
  return e;
}

/// The scaled-length error the run must stop with, or "" when every length is usable.
std::string expectedLengthError(const Expected& e) {
  const double totalReads = static_cast<double>(e.reads.size());
  for (const std::string& id : e.ids) {
    const auto entry = e.catalogue.find(id);
    const std::int32_t length = entry == e.catalogue.end() ? 0 : entry->second;
    if (static_cast<double>(length) * totalReads / 1e9 == 0.0) {
      return "Error: transcript '" + id +
             "' has hits but not found in @TranscriptMetaData header section.\n";
    }
    if (length < 0) {
      return "Error: transcript '" + id + "' has length " + std::to_string(length) +
             " in @TranscriptMetaData header section; its length must be positive.\n";
    }
  }
  return "";
}

// ---- Checks of what the reader and the counter built ----------------------------------------

void checkHeader(const HitsHeader& header, const std::string& firstReadLine, const Expected& e) {
  expect(firstReadLine == e.firstReadLine, "first read line differs");
  expect(header.catalogue.size() == e.catalogue.size(), "catalogue size differs");
  for (const auto& [id, length] : e.catalogue) {
    const auto entry = header.catalogue.find(id);
    expect(entry != header.catalogue.end() && entry->second == length, "catalogue entry differs");
  }
  expect(header.genes == e.genes, "genes differ");
  expect(header.groups == e.groups, "groups differ");
}

/// M must hold one row per distinct read list in order of first sight, with its read count.
void checkCombinations(const CsrMatrix& M, const std::vector<std::int32_t>& combinationCounts,
                       std::int32_t totalReads, const Expected& e) {
  std::map<std::vector<std::int32_t>, std::int32_t> numbers;
  std::vector<std::int32_t> counts;
  for (const std::vector<std::int32_t>& read : e.reads) {
    auto [entry, added] = numbers.try_emplace(read, static_cast<std::int32_t>(counts.size()));
    if (added) counts.push_back(0);
    ++counts[static_cast<std::size_t>(entry->second)];
  }
  expect(totalReads == static_cast<std::int32_t>(e.reads.size()), "TotalReads differs");
  expect(combinationCounts == counts, "CombinationCounts differ");
  expect(M.rows == static_cast<std::int64_t>(counts.size()) && M.filledRows() == M.rows,
         "M has the wrong number of rows");
  expect(M.cols == static_cast<std::int64_t>(e.ids.size()), "M has the wrong number of columns");
  for (const auto& [read, k] : numbers) {
    const std::span<const std::int32_t> row = M.row(k);
    expect(std::equal(row.begin(), row.end(), read.begin(), read.end()), "row of M differs");
  }
}

void checkTranspose(const CsrMatrix& M, const CsrMatrix& MT) {
  expect(MT.rows == M.cols && MT.cols == M.rows && MT.filledRows() == MT.rows,
         "MT has the wrong shape");
  expect(MT.entries() == M.entries(), "MT has the wrong number of entries");
  for (std::int64_t t = 0; t < MT.rows; ++t) {
    const std::span<const std::int32_t> column = MT.row(t);
    expect(std::is_sorted(column.begin(), column.end()), "row of MT not ascending");
    for (std::int32_t k : column) {
      const std::span<const std::int32_t> row = M.row(k);
      expect(std::binary_search(row.begin(), row.end(), static_cast<std::int32_t>(t)),
             "MT holds an entry M lacks");
    }
  }
}

void checkSizes(const CsrMatrix& M, const std::vector<std::int32_t>& sizes) {
  expect(sizes.size() == static_cast<std::size_t>(M.rows), "CombinationSizes has the wrong size");
  for (std::int64_t k = 0; k < M.rows; ++k) {
    expect(sizes[static_cast<std::size_t>(k)] == static_cast<std::int32_t>(M.row(k).size()),
           "CombinationSizes differs");
  }
}

void checkLengthValues(const std::vector<double>& lengths, std::int32_t totalReads,
                       const Expected& e) {
  expect(lengths.size() == e.ids.size(), "ScaledLengths has the wrong size");
  for (std::size_t t = 0; t < lengths.size(); ++t) {
    const double length = static_cast<double>(e.catalogue.at(e.ids[t]));
    expect(lengths[t] == length * static_cast<double>(totalReads) / 1e9, "ScaledLengths differs");
  }
}

void checkScaledLengths(const HitsHeader& header, const TranscriptIndex& index,
                        std::int32_t totalReads, const Expected& e) {
  const std::string expectedError = expectedLengthError(e);
  try {
    const std::vector<double> lengths = scaledLengths(header.catalogue, index, totalReads);
    expect(expectedError.empty(), "scaledLengths accepted a transcript without a usable length");
    checkLengthValues(lengths, totalReads, e);
  } catch (const InputError& error) {
    expect(error.message() == expectedError, "scaledLengths gave the wrong error");
  }
}

/// The console's text before the line about the transposition, which gives its seconds.
std::string beforeTransposition(const std::ostringstream& console) {
  const std::string text = console.str();
  return text.substr(0, text.find("Transposing M"));
}

/// The run's input phase on the same bytes, on `threads` threads: the estimators' input the slow
/// reading expects, or the first error it expects (a malformed header or a header error such as
/// a length in exponent notation, then a transcript without a usable length). Returns the
/// progress lines written.
std::string checkPreparedRun(std::string_view file, std::size_t blockSize, std::size_t chunk,
                             const Expected& e, unsigned threads) {
  const std::string expectedError = e.malformed ? (e.error.empty() ? kMalformed : e.error)
                                    : !e.recordError.empty() ? e.recordError
                                                             : expectedLengthError(e);
  std::ostringstream console;
  PreparedRun run;
  try {
    run = prepareRun(
        std::make_unique<HitsFile>(std::make_unique<MemorySource>(file, chunk), blockSize), console,
        console, threads);
  } catch (const InputError& error) {
    expect(!expectedError.empty(), "prepareRun rejected a usable file");
    expect(error.message() == expectedError, "prepareRun gave the wrong error");
    return beforeTransposition(console);
  }
  expect(expectedError.empty(), "prepareRun accepted a file the run must reject");
  checkHeader(run.header, e.firstReadLine, e);
  expect(run.index.ids() == e.ids, "prepareRun's transcript numbering differs");
  const EstimationInput& in = run.input;
  checkCombinations(in.M, in.counts, in.totalReads, e);
  checkTranspose(in.M, in.MT);
  checkSizes(in.M, in.sizes);
  checkLengthValues(in.scaledLengths, in.totalReads, e);
  return beforeTransposition(console);
}

void fuzzOne(std::string_view control, std::string_view file) {
  // Block sizes of 1 to 64 bytes take words and lines across block boundaries at every offset.
  const unsigned char c = control.empty() ? 0 : static_cast<unsigned char>(control[0]);
  const std::size_t blockSize = c < 192 ? (c & 63) + 1 : std::size_t{1} << 16;
  const std::size_t chunk = (c & 64) != 0 ? 7 : ~std::size_t{0};
  HitsFile hits(std::make_unique<MemorySource>(file, chunk), blockSize);
  const Expected e = readSlowly(file);
  // On threads the records are read in stretches of about a block: the same run, the same
  // progress lines.
  expect(checkPreparedRun(file, blockSize, chunk, e, 1) ==
             checkPreparedRun(file, blockSize, chunk, e, 3),
         "prepareRun on threads wrote other progress lines");

  HitsHeader header;
  std::string firstReadLine;
  try {
    firstReadLine = readHitsHeader(hits, header);
  } catch (const InputError& error) {
    expect(e.malformed, "readHitsHeader rejected a well-formed header");
    expect(error.message() == (e.error.empty() ? kMalformed : e.error),
           "readHitsHeader gave the wrong error");
    return;
  }
  expect(!e.malformed, "readHitsHeader accepted a malformed header");
  checkHeader(header, firstReadLine, e);

  std::ostringstream progress;
  CombinationCounter counter(progress);
  TranscriptIndex index;
  std::size_t reads = 0;
  try {
    readHitRecords(hits, firstReadLine, index, [&](std::span<const std::int32_t> list) {
      expect(reads < e.reads.size(), "too many reads");
      const std::vector<std::int32_t>& want = e.reads[reads++];
      expect(std::equal(list.begin(), list.end(), want.begin(), want.end()), "read list differs");
      counter.addRead(list, index.size());
    });
  } catch (const InputError& error) {
    expect(!e.recordError.empty(), "readHitRecords rejected well-formed records");
    expect(error.message() == e.recordError, "readHitRecords gave the wrong error");
    expect(reads == e.reads.size(), "the records before the error differ");
    return;
  }
  expect(e.recordError.empty(), "readHitRecords accepted records it must reject");
  counter.flush();
  expect(reads == e.reads.size(), "too few reads");
  expect(index.ids() == e.ids, "transcript numbering differs");
  for (std::size_t t = 0; t < e.ids.size(); ++t) {
    expect(index.find(e.ids[t]) == static_cast<std::int32_t>(t), "TranscriptIndex look-up fails");
  }

  const ReadCombinations counted = counter.finishReading(index.size());
  checkCombinations(counted.M, counted.counts, counted.totalReads, e);
  const CsrMatrix MT = transpose(counted.M);
  checkTranspose(counted.M, MT);
  checkSizes(counted.M, combinationSizes(counted.M));
  checkScaledLengths(header, index, counted.totalReads, e);
}

}  // namespace
}  // namespace talvo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  talvo::fuzzOne(bytes.substr(0, 1), bytes.substr(std::min<std::size_t>(size, 1)));
  return 0;
}
