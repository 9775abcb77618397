#pragma once
// Budgeted candidate selection: the best candidate of every unordered pair of
// units, ranked, with room reserved for internal and for cross candidates.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/matching/candidates.hpp"
#include "korvel/matching/relations.hpp"
#include "korvel/models.hpp"

namespace korvel::matching::relations {

// How many ranked candidates a scan that is not comprehensive verifies.
inline constexpr std::int64_t kGeometryVerificationBudget = 360;

// (source text, page or -1, id, parent id or "", region or none).
struct CandidateItemKey {
  std::string source;
  int page = -1;
  std::string id;
  std::string parent_id;
  std::optional<Box> region;
  friend auto operator<=>(const CandidateItemKey&, const CandidateItemKey&) = default;
};
using CandidatePairKey = std::pair<CandidateItemKey, CandidateItemKey>;

CandidateItemKey _candidate_item_key(const ImageItem& item);
// The two sides' keys, the smaller first: (X, Y) and (Y, X) share one key.
CandidatePairKey _candidate_pair_key(const ImageItem& a, const ImageItem& b);

// (-coarse_score, pair key, reason), compared element by element; NaN scores
// rank last among equal keys' neighbours (they compare as the lowest score).
struct CandidateRank {
  double negated_score = 0.0;
  CandidatePairKey pair_key;
  std::string reason;
};
bool rank_less(const CandidateRank& x, const CandidateRank& y);

// Works for any candidate record with ItemPtr fields a and b, a coarse_score and
// a reason (retrieved pairs and internal candidates alike).
template <typename Candidate>
CandidateRank _candidate_rank(const Candidate& c) {
  return CandidateRank{-static_cast<double>(c.coarse_score), _candidate_pair_key(*c.a, *c.b), c.reason};
}

// At most `budget` candidates in rank order, the records themselves.
template <typename Candidate>
std::vector<Candidate> _select_geometry_candidates(const std::vector<Candidate>& candidates, std::int64_t budget) {
  if (budget <= 0 || candidates.empty()) return {};
  // Best per pair key, the earlier one staying on equal ranks.
  std::map<CandidatePairKey, std::size_t> best;
  std::vector<CandidateRank> ranks;
  ranks.reserve(candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    ranks.push_back(_candidate_rank(candidates[k]));
    auto [it, inserted] = best.try_emplace(ranks[k].pair_key, k);
    if (!inserted && rank_less(ranks[k], ranks[it->second])) it->second = k;
  }
  std::vector<std::size_t> ranked;
  for (const auto& [key, index] : best) ranked.push_back(index);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](std::size_t x, std::size_t y) { return rank_less(ranks[x], ranks[y]); });
  const auto records = [&](const std::vector<std::size_t>& indices) {
    std::vector<Candidate> out;
    out.reserve(indices.size());
    for (std::size_t k : indices) out.push_back(candidates[k]);
    return out;
  };
  if (static_cast<std::int64_t>(ranked.size()) <= budget) return records(ranked);

  PathResolutionMemo memo;
  std::vector<std::size_t> internal_share, cross_share;
  for (std::size_t k : ranked) {
    (_same_internal_group(*candidates[k].a, *candidates[k].b, &memo) ? internal_share : cross_share).push_back(k);
  }
  // Spreading works on index records so that the chosen records can be traced back.
  struct Indexed {
    ItemPtr a;
    ItemPtr b;
    std::size_t index = 0;
  };
  const auto spread = [&](const std::vector<std::size_t>& indices, std::int64_t n) {
    std::vector<Indexed> list;
    list.reserve(indices.size());
    for (std::size_t k : indices) list.push_back({candidates[k].a, candidates[k].b, k});
    std::vector<std::size_t> out;
    for (const Indexed& chosen : spread_candidates(list, n)) out.push_back(chosen.index);
    return out;
  };
  if (internal_share.empty() || cross_share.empty()) return records(spread(ranked, budget));

  const std::int64_t reserve = std::max<std::int64_t>(1, budget / 4);
  std::vector<std::size_t> selected = spread(internal_share, reserve);
  for (std::size_t k : spread(cross_share, reserve)) selected.push_back(k);
  std::set<CandidatePairKey> chosen_keys;
  for (std::size_t k : selected) chosen_keys.insert(ranks[k].pair_key);
  std::vector<std::size_t> remaining;
  for (std::size_t k : ranked)
    if (!chosen_keys.count(ranks[k].pair_key)) remaining.push_back(k);
  for (std::size_t k :
       spread(remaining, std::max<std::int64_t>(0, budget - static_cast<std::int64_t>(selected.size()))))
    selected.push_back(k);
  if (static_cast<std::int64_t>(selected.size()) > budget) selected.resize(static_cast<std::size_t>(budget));
  std::stable_sort(selected.begin(), selected.end(),
                   [&](std::size_t x, std::size_t y) { return rank_less(ranks[x], ranks[y]); });
  return records(selected);
}

}  // namespace korvel::matching::relations
