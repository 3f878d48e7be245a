#pragma once

#include <string>
#include <vector>

namespace talvo::convert {

/// One gene with the transcript ids of its isoforms, each once, in the order first seen.
struct GeneIsoforms {
  std::string gene;
  std::vector<std::string> transcripts;
};

/// Reads a transcript-to-gene map (plain or gzip). The content decides the kind: when the first
/// line that is neither blank nor a '#' comment has nine tab-separated columns the file is a
/// GTF/GFF and every record carrying both a transcript_id and a gene_id attribute (GTF
/// `key "value";` or GFF3 `key=value;`) gives one pair; otherwise every line gives one pair
/// from its first two words, transcript id then gene id. Genes come in the order first seen.
/// Throws InputError naming the file and line for a line that does not parse, a transcript
/// given two genes, an id holding white space, or a file without any pair.
std::vector<GeneIsoforms> readGeneMap(const std::string& path);

}  // namespace talvo::convert
