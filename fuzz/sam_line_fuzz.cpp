// Fuzz target of talvo-hits' parser of plain SAM lines against htslib's.
//
// The input up to its first line feed is one SAM line after a fixed header. Whatever line the
// plain parser takes, htslib must take too, naming references the header gives and reading the
// same fields (name, references, positions, end, flag, mapping quality, AS:i score); a line the
// plain parser refuses is htslib's to take or reject, so refusing is always allowed. A mismatch,
// a crash or a sanitizer report is a finding.

#include <htslib/hts_log.h>
#include <htslib/sam.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "convert/alignment_fields.hpp"
#include "convert/plain_sam_line.hpp"

namespace talvo::convert {
namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "sam_line_fuzz: %s\n", what);
  std::abort();
}

void expect(bool condition, const char* what) {
  if (!condition) finding(what);
}

/// The header's references, as htslib and the plain parser know them: short and long names,
/// names that are prefixes of one another, and lengths up to the largest a plain line allows.
struct References {
  References() {
    hts_set_log_level(HTS_LOG_OFF);
    const char* const sequences[][2] = {
        {"T1", "1000"},        {"T10", "5000"}, {"ENST00000456328.2", "1657"},
        {"chr1", "268435456"}, {"a|b:c", "40"}, {"T2", "1"}};
    std::string text = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const auto& [name, length] : sequences) {
      text += std::string("@SQ\tSN:") + name + "\tLN:" + length + "\n";
      names.emplace_back(name);
    }
    header = sam_hdr_parse(text.size(), text.c_str());
    // The name tables are built before any line is parsed, as talvo-hits does.
    if (header == nullptr || sam_hdr_name2tid(header, "") < -1) finding("cannot build the header");
    record = bam_init1();
    numbers = new ReferenceNumbers(names);
  }
  std::vector<std::string> names;
  sam_hdr_t* header = nullptr;
  bam1_t* record = nullptr;
  ReferenceNumbers* numbers = nullptr;  // kept for the whole run
};

void fuzzOne(std::string_view input) {
  static References references;
  const std::string_view line = input.substr(0, input.find('\n'));
  std::string_view name;
  AlignmentRecord plain;
  if (!parsePlainLine(line, *references.numbers, name, plain)) return;
  // The name points into `line`; htslib parses a copy it may change.
  const std::string plainName(name);
  std::string copy(line);
  kstring_t text = {copy.size(), copy.size() + 1, copy.data()};
  expect(sam_parse1(&text, references.header, references.record) >= 0,
         "htslib rejects a line the plain parser takes");
  const bam1_t* b = references.record;
  expect(unknownReference(line, b).empty(), "the plain parser takes an unknown reference");
  const AlignmentRecord fields = toAlignmentRecord(b);
  expect(readNameOf(b) == plainName, "read name differs");
  expect(fields.reference == plain.reference, "reference differs");
  expect(fields.mateReference == plain.mateReference, "mate reference differs");
  expect(fields.position == plain.position, "position differs");
  expect(fields.matePosition == plain.matePosition, "mate position differs");
  expect(fields.end == plain.end, "end position differs");
  expect(fields.flag == plain.flag, "flag differs");
  expect(fields.mapq == plain.mapq, "mapping quality differs");
  expect(fields.hasScore == plain.hasScore, "whether there is a score differs");
  expect(fields.score == plain.score, "score differs");
}

}  // namespace
}  // namespace talvo::convert

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talvo::convert::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
