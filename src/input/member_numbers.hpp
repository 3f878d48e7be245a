#pragma once

#include <cstdint>
#include <vector>

#include "input/hits_reader.hpp"
#include "input/transcript_index.hpp"

namespace talvo {

/// Transcript numbers of the members of each group or gene, in list order.
using MemberNumbers = std::vector<std::vector<std::int32_t>>;

/// The numbers of each group's members, groups in file order; ids without a number are dropped
/// and an id listed twice is kept twice.
MemberNumbers memberNumbers(const IdenticalTranscriptGroups& groups, const TranscriptIndex& index);

/// The same for each gene's isoforms, genes in the map's order (gene number order).
MemberNumbers memberNumbers(const GeneIsoformMap& genes, const TranscriptIndex& index);

}  // namespace talvo
