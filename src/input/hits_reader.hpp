#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input/transcript_index.hpp"

namespace talvo {

/// Transcript id to length, from the "@TranscriptMetaData" lines; the first line of an id wins.
using TranscriptCatalogue = std::unordered_map<std::string, std::int32_t>;
/// Gene id to its isoforms' transcript ids (duplicates kept), in byte-wise order of gene ids.
using GeneIsoformMap = std::map<std::string, std::vector<std::string>>;
/// One group per "@IdenticalTranscripts" line, in file order, ids in line order.
using IdenticalTranscriptGroups = std::vector<std::vector<std::string>>;

/// The three tables of the header.
struct HitsHeader {
  TranscriptCatalogue catalogue;
  GeneIsoformMap genes;
  IdenticalTranscriptGroups groups;
};

/// Receives each read's distinct transcript numbers in ascending order, once per read record.
using ReadConsumer = std::function<void(std::span<const std::int32_t>)>;

/// The hits file open for reading: a byte source read in large blocks.
class HitsFile;

/// Opens the hits file. Throws InputError("Error reading hits file.\n") when it cannot be read.
std::unique_ptr<HitsFile> openHitsFile(const std::string& path);

/// Reads the header lines into `header` and returns the first read line (it starts with '>').
/// Throws InputError("Error. Malformed hits file.\n") on a line the format does not allow.
std::string readHitsHeader(HitsFile& file, HitsHeader& header);

/// Reads every hit record after `firstReadLine`, numbers the transcripts in `index` in order of
/// first sight and hands each read's sorted, distinct transcript numbers to `consumer`.
void readHitRecords(HitsFile& file, std::string_view firstReadLine, TranscriptIndex& index,
                    const ReadConsumer& consumer);

/// The catalogue length of transcript number t, or 0 when the catalogue has no entry for its id.
std::int32_t transcriptLength(const TranscriptCatalogue& catalogue, const TranscriptIndex& index,
                              std::int32_t t);

}  // namespace talvo
