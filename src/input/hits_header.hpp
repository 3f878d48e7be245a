#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvo {

/// Transcript id to length, from the "@TranscriptMetaData" lines; the first line of an id wins.
using TranscriptCatalogue = std::unordered_map<std::string, std::int32_t>;
/// Gene id to its isoforms' distinct transcript ids, in byte-wise order of gene ids.
using GeneIsoformMap = std::map<std::string, std::vector<std::string>>;
/// One group per "@IdenticalTranscripts" line, in file order, its distinct ids in line order.
using IdenticalTranscriptGroups = std::vector<std::vector<std::string>>;

/// The three tables of the header.
struct HitsHeader {
  TranscriptCatalogue catalogue;
  GeneIsoformMap genes;
  IdenticalTranscriptGroups groups;
};

}  // namespace talvo
