/*
 * Turns lists of transcript ids into lists of transcript numbers, keeping one inner list per group
 * or gene even when it ends up empty.
 */
#include "input/member_numbers.hpp"

#include <string>

namespace talvo {
namespace {

std::vector<std::int32_t> numbersOf(const std::vector<std::string>& ids,
                                    const TranscriptIndex& index) {
  std::vector<std::int32_t> numbers;
  for (const std::string& id : ids) {
    const std::int32_t t = index.find(id);
    // find returns -1 for an id without a number, so later members move up: {a, x, b} with x
    // unnumbered gives two numbers.
    if (t >= 0) numbers.push_back(t);
  }
  return numbers;
}

}  // namespace

MemberNumbers memberNumbers(const IdenticalTranscriptGroups& groups, const TranscriptIndex& index) {
  MemberNumbers numbers;
  numbers.reserve(groups.size());
  for (const auto& ids : groups) numbers.push_back(numbersOf(ids, index));
  return numbers;
}

MemberNumbers memberNumbers(const GeneIsoformMap& genes, const TranscriptIndex& index) {
  MemberNumbers numbers;
  numbers.reserve(genes.size());
  for (const auto& gene : genes) numbers.push_back(numbersOf(gene.second, index));
  return numbers;
}

}  // namespace talvo
