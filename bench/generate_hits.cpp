// Writes a synthetic hits file that looks like the output of a multi-mapping aligner: genes with
// 1 to 20 isoforms, reads that hit 1 to 10 transcripts of one gene (now and then of a paralog
// too), heavy-tailed expression and a few groups of identical transcripts. The output depends
// only on the size and the seed.
// Three wide shapes test the summaries rather than the model: "wide" has 300k transcripts in
// 100k genes of three, each hit, by 1M reads; "million" 1M transcripts hit by 1M reads; "silent"
// 10 reads on a gene of its own beside 250k genes of four transcripts that no read names.
//
// "lab" has the size of many a lab's sample: 1M reads on 2k transcripts, little work per phase
// of the estimators for the reads.
//
// Usage: generate_hits small|medium|large|wide|million|silent|lab OUTPUT [SEED]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Size {
  const char* name;
  int transcripts;
  std::int64_t reads;
  int isoformsPerGene = 0;  // wide shapes: genes of this many isoforms; 0: realistic genes
  int silentGenes = 0;      // wide shapes: genes no read names, of four isoforms each
};

const Size kSizes[] = {
    {"small", 1000, 100000},      {"medium", 20000, 2000000},       {"large", 100000, 20000000},
    {"wide", 300000, 1000000, 3}, {"million", 1000000, 1000000, 3}, {"silent", 10, 10, 10, 250000},
    {"lab", 2000, 1000000},
};

/// SplitMix64: small, fast and the same on every platform, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  /// Uniform in [0, n).
  int below(int n) { return static_cast<int>(uniform() * n); }
  /// Standard normal, by Box-Muller.
  double normal() {
    return std::sqrt(-2.0 * std::log(1.0 - uniform())) * std::cos(6.283185307179586 * uniform());
  }

 private:
  std::uint64_t state_;
};

/// A set of isoforms that reads falling in one stretch of the gene all hit.
struct Segment {
  std::vector<int> transcripts;  // global transcript numbers
  double weight;
};

struct Gene {
  std::string id;
  std::vector<int> isoforms;  // global transcript numbers
  std::vector<Segment> segments;
  double segmentWeight = 0;
  int family = 0;
};

struct Transcript {
  std::string id;
  int length;
};

/// "ENST00000123456.1"-style ids: a prefix, eleven digits from a growing counter, a version.
std::string ensemblId(const char* prefix, std::uint64_t& counter, Random& random, bool version) {
  counter += 1 + random.below(40);
  char text[40];
  if (version) {
    std::snprintf(text, sizeof text, "%s%011llu.%d", prefix,
                  static_cast<unsigned long long>(counter), 1 + random.below(9));
  } else {
    std::snprintf(text, sizeof text, "%s%011llu", prefix, static_cast<unsigned long long>(counter));
  }
  return text;
}

/// Isoforms per gene: 1 to 20, small counts most likely (P(k) ~ k^-1.2).
int isoformCount(Random& random) {
  static std::vector<double> cumulative = [] {
    std::vector<double> c;
    double sum = 0;
    for (int k = 1; k <= 20; ++k) c.push_back(sum += std::pow(k, -1.2));
    for (double& v : c) v /= sum;
    return c;
  }();
  const double u = random.uniform();
  return 1 + static_cast<int>(std::lower_bound(cumulative.begin(), cumulative.end(), u) -
                              cumulative.begin());
}

/// `count` distinct members of `from`, by a partial Fisher-Yates shuffle.
std::vector<int> pick(std::vector<int> from, int count, Random& random) {
  for (int i = 0; i < count; ++i)
    std::swap(from[i], from[i + random.below(static_cast<int>(from.size()) - i)]);
  from.resize(count);
  return from;
}

void buildSegments(Gene& gene, Random& random) {
  const int n = static_cast<int>(gene.isoforms.size());
  const int segments = 2 + 2 * n;
  for (int s = 0; s < segments; ++s) {
    const double u = random.uniform();
    const int size = 1 + static_cast<int>(u * u * std::min(10, n));
    Segment segment{pick(gene.isoforms, std::min(size, n), random), 0.2 + random.uniform()};
    gene.segmentWeight += segment.weight;
    gene.segments.push_back(std::move(segment));
  }
}

/// Makes a few isoforms of the gene identical: every segment that holds one of them holds all.
std::vector<int> makeIdenticalGroup(Gene& gene, Random& random) {
  const int n = static_cast<int>(gene.isoforms.size());
  std::vector<int> group = pick(gene.isoforms, std::min(n, 2 + random.below(2)), random);
  for (Segment& segment : gene.segments) {
    const bool touches = std::any_of(group.begin(), group.end(), [&](int t) {
      return std::find(segment.transcripts.begin(), segment.transcripts.end(), t) !=
             segment.transcripts.end();
    });
    if (!touches) continue;
    for (int t : group) {
      if (std::find(segment.transcripts.begin(), segment.transcripts.end(), t) ==
          segment.transcripts.end()) {
        segment.transcripts.push_back(t);
      }
    }
  }
  return group;
}

/// Buffered output to a FILE, written in 1 MiB pieces.
class Output {
 public:
  explicit Output(std::FILE* file) : file_(file) { text_.reserve(2 << 20); }
  ~Output() { flush(); }
  void add(const std::string& s) {
    text_ += s;
    maybeFlush();
  }
  void add(const char* s) {
    text_ += s;
    maybeFlush();
  }
  void flush() {
    if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size()) {
      std::perror("write");
      std::exit(1);
    }
    text_.clear();
  }

 private:
  void maybeFlush() {
    if (text_.size() >= (1 << 20)) flush();
  }
  std::FILE* file_;
  std::string text_;
};

const Segment& chooseSegment(const Gene& gene, Random& random) {
  double u = random.uniform() * gene.segmentWeight;
  for (const Segment& segment : gene.segments) {
    if ((u -= segment.weight) < 0) return segment;
  }
  return gene.segments.back();
}

/// A wide shape: genes of `isoformsPerGene` hit transcripts, the first reads naming each of them
/// in a shuffled order (so that a gene's transcript numbers lie far apart), the others a random
/// one or two isoforms of a random gene; then the silent genes. A group of identical transcripts
/// in every fiftieth gene.
void writeWide(const Size& size, Random& random, Output& out) {
  std::uint64_t transcriptCounter = 100000, geneCounter = 50000;
  std::vector<std::string> ids;
  const auto catalogue = [&](int count) {
    for (int t = 0; t < count; ++t) {
      ids.push_back(ensemblId("ENST", transcriptCounter, random, true));
      out.add("@TranscriptMetaData " + ids.back() + " " + std::to_string(300 + random.below(5000)) +
              " true\n");
    }
  };
  catalogue(size.transcripts);
  const int perGene = size.isoformsPerGene;
  const int genes = (size.transcripts + perGene - 1) / perGene;
  const auto geneLine = [&](int first, int count) {
    std::string line = "@GeneIsoforms " + ensemblId("ENSG", geneCounter, random, false);
    for (int t = first; t < first + count; ++t) line += " " + ids[t];
    out.add(line + "\n");
  };
  for (int g = 0; g < genes; ++g) {
    geneLine(g * perGene, std::min(perGene, size.transcripts - g * perGene));
  }
  for (int g = 0; g + 1 < genes && perGene >= 2; g += 50) {
    out.add("@IdenticalTranscripts " + ids[g * perGene + 1] + " " + ids[g * perGene] + "\n");
  }
  const int hit = static_cast<int>(ids.size());
  catalogue(4 * size.silentGenes);
  for (int g = 0; g < size.silentGenes; ++g) geneLine(hit + 4 * g, 4);

  std::vector<int> order(static_cast<std::size_t>(hit));
  for (int t = 0; t < hit; ++t) order[t] = t;
  for (int i = hit; i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);
  for (std::int64_t read = 0; read < size.reads; ++read) {
    std::string record = ">SRR1234567." + std::to_string(read + 1) + "\n";
    const int first = read < hit ? order[read] : random.below(hit);
    record += ids[first] + "\n";
    const int gene = first / perGene, other = gene * perGene + random.below(perGene);
    if (other != first && other < hit && random.uniform() < 0.5) record += ids[other] + "\n";
    out.add(record);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr,
                 "Usage: generate_hits small|medium|large|wide|million|silent|lab OUTPUT [SEED]\n");
    return 1;
  }
  const Size* size = nullptr;
  for (const Size& s : kSizes) {
    if (std::strcmp(s.name, argv[1]) == 0) size = &s;
  }
  if (size == nullptr) {
    std::fprintf(stderr, "unknown size '%s'\n", argv[1]);
    return 1;
  }
  Random random(argc == 4 ? std::stoull(argv[3]) : 20240611);
  if (size->isoformsPerGene > 0) {
    std::FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr) {
      std::perror(argv[2]);
      return 1;
    }
    {
      Output out(file);
      writeWide(*size, random, out);
    }
    if (std::fclose(file) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    return 0;
  }

  // Genes and transcripts.
  std::vector<Transcript> transcripts;
  std::vector<Gene> genes;
  std::uint64_t transcriptCounter = 100000, geneCounter = 50000;
  int family = 0;
  while (static_cast<int>(transcripts.size()) < size->transcripts) {
    Gene gene;
    gene.id = ensemblId("ENSG", geneCounter, random, false);
    const int n =
        std::min(isoformCount(random), size->transcripts - static_cast<int>(transcripts.size()));
    for (int i = 0; i < n; ++i) {
      gene.isoforms.push_back(static_cast<int>(transcripts.size()));
      const double length = std::exp(7.4 + 0.8 * random.normal());
      transcripts.push_back({ensemblId("ENST", transcriptCounter, random, true),
                             static_cast<int>(std::clamp(length, 150.0, 60000.0))});
    }
    // Neighbouring genes form paralog families of one to three genes.
    if (random.uniform() < 0.6) ++family;
    gene.family = family;
    buildSegments(gene, random);
    genes.push_back(std::move(gene));
  }
  std::vector<std::vector<int>> identicalGroups;
  for (Gene& gene : genes) {
    if (gene.isoforms.size() >= 2 && random.uniform() < 0.02) {
      identicalGroups.push_back(makeIdenticalGroup(gene, random));
    }
  }

  // Heavy-tailed expression: Pareto gene weights with shape 1.1.
  std::vector<double> cumulative;
  double total = 0;
  for (std::size_t g = 0; g < genes.size(); ++g) {
    cumulative.push_back(total += std::pow(1.0 - random.uniform(), -1.0 / 1.1));
  }

  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  {
    Output out(file);
    for (const Transcript& t : transcripts) {
      out.add("@TranscriptMetaData " + t.id + " " + std::to_string(t.length) + " true\n");
    }
    for (const Gene& gene : genes) {
      std::string line = "@GeneIsoforms " + gene.id;
      for (int t : gene.isoforms) line += " " + transcripts[t].id;
      out.add(line + "\n");
    }
    for (const std::vector<int>& group : identicalGroups) {
      std::string line = "@IdenticalTranscripts";
      for (int t : group) line += " " + transcripts[t].id;
      out.add(line + "\n");
    }

    std::vector<int> hits;
    for (std::int64_t read = 0; read < size->reads; ++read) {
      const double u = random.uniform() * total;
      const std::size_t g = static_cast<std::size_t>(
          std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
      const Gene& gene = genes[std::min(g, genes.size() - 1)];
      hits = chooseSegment(gene, random).transcripts;
      // Now and then the read also aligns to a paralog in the same family.
      if (random.uniform() < 0.08) {
        const std::size_t other = random.uniform() < 0.5 ? g + 1 : g - 1;
        if (other < genes.size() && genes[other].family == gene.family) {
          for (int t : chooseSegment(genes[other], random).transcripts) {
            if (hits.size() < 10) hits.push_back(t);
          }
        }
      }
      for (std::size_t i = hits.size(); i > 1; --i)
        std::swap(hits[i - 1], hits[random.below(static_cast<int>(i))]);
      if (random.uniform() < 0.01) hits.push_back(hits.front());  // an aligner's duplicate line
      std::string record = ">SRR1234567." + std::to_string(read + 1) + "\n";
      for (int t : hits) record += transcripts[t].id + "\n";
      out.add(record);
    }
  }
  if (std::fclose(file) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
