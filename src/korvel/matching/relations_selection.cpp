/*
 * Builds the keys that decide which candidate of a pair survives and in what order: one key per
 * unit, one per pair that ignores direction, and a strict ordering over score, pair and reason.
 */
#include "korvel/matching/relations_selection.hpp"

#include "korvel/util/numeric.hpp"

namespace korvel::matching::relations {

CandidateItemKey _candidate_item_key(const ImageItem& item) {
  return CandidateItemKey{_source_text(item), item.page().value_or(-1), item.id(),
                          item.parent_id().value_or(std::string()), item.region()};
}

CandidatePairKey _candidate_pair_key(const ImageItem& a, const ImageItem& b) {
  CandidateItemKey ka = _candidate_item_key(a);
  CandidateItemKey kb = _candidate_item_key(b);
  if (ka <= kb) return {std::move(ka), std::move(kb)};
  return {std::move(kb), std::move(ka)};
}

bool rank_less(const CandidateRank& x, const CandidateRank& y) {
  // Scores are negated: NaN is treated as the lowest score, so it sorts last.
  if (const int c = util::compare_doubles(x.negated_score, y.negated_score, util::NanRank::kHighest)) return c < 0;
  // Equal scores fall through to the keys, giving ties a repeatable order.
  if (x.pair_key != y.pair_key) return x.pair_key < y.pair_key;
  return x.reason < y.reason;
}

}  // namespace korvel::matching::relations
