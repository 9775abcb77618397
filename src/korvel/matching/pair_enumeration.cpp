/*
 * Cuts the unit list into consecutive spans by count and estimated bytes, then walks the pairs of
 * one span against another. BlockedPairs builds the spans on its first next() and keeps a cursor
 * of two span and two unit indices, so each call resumes where the last one stopped. The ordinal
 * follows from the pair's indices and the unit count alone.
 */
#include "korvel/matching/pair_enumeration.hpp"

#include <algorithm>

namespace korvel::matching::pair_enumeration {

std::int64_t _unit_estimate(const ImageItem& item) {
  std::int64_t width = 512, height = 512;
  if (const auto& size = item.source_size()) {
    width = size->width;
    height = size->height;
  }
  if (const auto& region = item.region()) {
    width = std::int64_t(region->x2) - region->x1;
    height = std::int64_t(region->y2) - region->y1;
  }
  return std::max<std::int64_t>(1, width) * std::max<std::int64_t>(1, height) * 10;
}

std::vector<Span> _pair_blocks(const std::vector<ItemPtr>& items, int block_size) {
  std::vector<Span> spans;
  std::size_t start = 0;
  std::int64_t cost = 0;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const std::int64_t estimate = _unit_estimate(*items[index]);
    // The index > start test keeps a span from closing empty, so a unit over the budget still gets
    // one. Units of 1000 x 1000 cost 10,000,000 each: five fit, the sixth opens a new span.
    if (index > start && (std::int64_t(index - start) >= block_size || cost + estimate > kSpanBudgetBytes)) {
      spans.emplace_back(start, index);
      start = index;
      cost = 0;
    }
    cost += estimate;
  }
  if (start < items.size()) spans.emplace_back(start, items.size());
  return spans;
}

// The first term counts the pairs led by units before i: with n = 4, (1, 3) gives 3 + 1 = 4.
std::int64_t _pair_ordinal(std::int64_t i, std::int64_t j, std::int64_t n) {
  return i * (2 * n - i - 1) / 2 + j - i - 1;
}

BlockedPairs::BlockedPairs(const std::vector<ItemPtr>& items, int block_size)
    : items_(&items), block_size_(block_size) {}

std::optional<PairTriple> BlockedPairs::next() {
  if (!started_) {
    started_ = true;
    spans_ = _pair_blocks(*items_, block_size_);
    if (spans_.empty()) return std::nullopt;
    i_ = spans_[0].first;
    j_ = i_ + 1;
  }
  while (left_span_ < spans_.size()) {
    const auto [left, left_end] = spans_[left_span_];
    const auto [right, right_end] = spans_[right_span_];
    if (i_ < left_end) {
      if (j_ < right_end) {
        const std::size_t i = i_, j = j_++;
        const auto n = static_cast<std::int64_t>(items_->size());
        return PairTriple{_pair_ordinal(std::int64_t(i), std::int64_t(j), n), i, j, (*items_)[i], (*items_)[j]};
      }
      ++i_;
      // Within one span j starts just above i; against a later span it starts at that span's
      // beginning.
      j_ = std::max(i_ + 1, right);
      continue;
    }
    if (++right_span_ >= spans_.size()) {
      if (++left_span_ >= spans_.size()) return std::nullopt;
      right_span_ = left_span_;
    }
    i_ = spans_[left_span_].first;
    j_ = std::max(i_ + 1, spans_[right_span_].first);
  }
  return std::nullopt;
}

BlockedPairs _blocked_pairs(const std::vector<ItemPtr>& items, int block_size) {
  return BlockedPairs(items, block_size);
}

}  // namespace korvel::matching::pair_enumeration
