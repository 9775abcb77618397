#pragma once
// Pair enumeration in memory-bounded spans: every unordered pair of a scan's
// units exactly once, made lazily span by span, so that the pairs the
// verification queue recalls are never all held at once. Each pair carries its
// position among all pairs of the units, which orders the queue whatever the
// span order was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "korvel/models.hpp"

namespace korvel::matching::pair_enumeration {

using Span = std::pair<std::size_t, std::size_t>;  // [start, end)

// The bytes a unit is reckoned to take in a span: ten per pixel of its region,
// else of its source size, else of 512 x 512 (each side at least 1).
std::int64_t _unit_estimate(const ImageItem& item);

struct PairTriple {
  std::int64_t ordinal = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  ItemPtr first;
  ItemPtr second;
};

// Every pair of the units exactly once, span by span; computed lazily. The unit
// list must outlive the sequence and stay unchanged while it is consumed.
class BlockedPairs {
 public:
  BlockedPairs(const std::vector<ItemPtr>& items, int block_size);
  std::optional<PairTriple> next();

 private:
  const std::vector<ItemPtr>* items_;
  int block_size_;
  bool started_ = false;
  std::vector<Span> spans_;
  std::size_t left_span_ = 0, right_span_ = 0, i_ = 0, j_ = 0;
};

BlockedPairs _blocked_pairs(const std::vector<ItemPtr>& items, int block_size = 12);

// The spans: consecutive units, at most `block_size` of them and together at
// most kSpanBudgetBytes (a unit beyond it alone).
inline constexpr std::int64_t kSpanBudgetBytes = 50331648;
std::vector<Span> _pair_blocks(const std::vector<ItemPtr>& items, int block_size = 12);
// Zero-based position of (i, j), i < j, among all 2-combinations of n units.
std::int64_t _pair_ordinal(std::int64_t i, std::int64_t j, std::int64_t n);

}  // namespace korvel::matching::pair_enumeration
