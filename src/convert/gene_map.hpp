#pragma once

#include <string>
#include <vector>

#include "convert/identical_sequences.hpp"

namespace talvo::convert {

/// One gene with the transcript ids of its isoforms, each once, in the order first seen.
struct GeneIsoforms {
  std::string gene;
  std::vector<std::string> transcripts;
};

/// Reads a transcript-to-gene map (plain or gzip). The content decides the kind: when the first
/// line that is neither blank nor a '#' comment is a GTF/GFF record (nine tab-separated fields,
/// numeric start and end, a strand, attributes) the file is a GTF/GFF and every record carrying
/// both a transcript_id and a gene_id attribute (GTF `key "value";` or GFF3 `key=value;`) gives one
/// pair; otherwise every line gives one pair from its first two words, in either order: the word
/// that holds the transcripts is the one with more distinct names of `references` (transcript then
/// gene when they tie). Genes come in the order first seen and list only their transcripts that are
/// references (which drops a header line); genes without any are left out. Throws InputError naming
/// the file (and line) for a line that does not parse, a transcript given two genes, an id holding
/// white space, a table whose columns name no reference, or a file without any pair.
std::vector<GeneIsoforms> readGeneMap(const std::string& path, const References& references);

}  // namespace talvo::convert
