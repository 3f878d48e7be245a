#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvo {

/// Transcript id to length, from the "@TranscriptMetaData" lines; the first line of an id wins.
using TranscriptCatalogue = std::unordered_map<std::string, std::int32_t>;
/// Gene id to its isoforms' distinct transcript ids, in byte-wise order of gene ids.
using GeneIsoformMap = std::map<std::string, std::vector<std::string>>;
/// One group per "@IdenticalTranscripts" line, in file order, its distinct ids in line order.
using IdenticalTranscriptGroups = std::vector<std::vector<std::string>>;

/// A header line of this keyword announces the end line: the file's last line is this keyword
/// after a '>', then the number of records before it (">@EndRecord 1234"). A reader of such a
/// file knows that it is complete: a stream cut short lacks its end line.
inline constexpr std::string_view kEndRecordKeyword = "@EndRecord";
inline constexpr std::string_view kEndRecordWord = ">@EndRecord";

/// The three tables of the header.
struct HitsHeader {
  TranscriptCatalogue catalogue;
  GeneIsoformMap genes;
  IdenticalTranscriptGroups groups;
};

}  // namespace talvo
