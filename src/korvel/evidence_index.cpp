/*
 * Gives original images and match records stable numbers, turns those into labels, and works out
 * where a match lies on its original. The constructor fills the key and relation tables once, and
 * the later lookups only read them. An image label goes from unit to source key to number, while a
 * relation label starts from the record's address. The box calculation at the end uses none of
 * these tables.
 */
#include "korvel/evidence_index.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "korvel/util/paths.hpp"

namespace korvel {

namespace {

// Pads by the missing digits, so 7 becomes 007; 1000 and negative numbers stay unpadded.
std::string padded(std::int64_t number) {
  std::string digits = std::to_string(number);
  if (number >= 0 && digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits;
}

// A region is given when present: a Box always holds its four values.
bool region_given(const ImageItem& item) { return item.region().has_value(); }

}  // namespace

// An absent page mixes in a fixed value, so equal keys hash alike; a collision with a real page is
// settled by key equality.
std::size_t OriginalKeyHash::operator()(const OriginalKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.path);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(key.page ? std::hash<int>{}(*key.page) : 0x5bd1e995U);
  mix(std::hash<std::string>{}(key.id));
  return h;
}

// An empty parent id counts as none, so such units are keyed by their own id instead of merging
// under a blank one.
OriginalKey source_key(const ImageItem& item) {
  OriginalKey key;
  key.path = util::native_text(util::resolve_path(item.source()));
  key.page = item.page();
  key.id = item.parent_id() && !item.parent_id()->empty() ? *item.parent_id() : item.id();
  return key;
}

std::string image_label_text(std::int64_t number) { return "图" + padded(number); }
std::string relation_label_text(std::int64_t number) { return "R" + padded(number); }

EvidenceIndex::EvidenceIndex(std::span<const ItemPtr> items, std::span<const MatchPtr> matches)
    : items_(items.begin(), items.end()), matches_(matches.begin(), matches.end()) {
  auto add = [this](const ItemPtr& item) {
    if (!item) throw std::invalid_argument("evidence index: null image unit");
    OriginalKey key = source_key(*item);
    if (!entries_.contains(key)) entries_[key] = item;
  };
  for (const ItemPtr& item : items_) add(item);
  for (const MatchPtr& match : matches_) {
    if (!match) throw std::invalid_argument("evidence index: null match");
    add(match->a);
    add(match->b);
  }
  // Relies on the map iterating in insertion order: keys met as A, A, B get A=1 and B=2.
  int next = 1;
  for (const auto& [key, item] : entries_) numbers_.emplace(key, next++);
  // Positions are visited in ascending order, so a record at positions 1 and 3 gets the list 1, 3.
  for (std::size_t i = 0; i < matches_.size(); ++i)
    relations_[matches_[i].get()].push_back(static_cast<int>(i + 1));
}

int EvidenceIndex::number(const OriginalKey& key) const {
  auto it = numbers_.find(key);
  if (it == numbers_.end()) throw MissingKeyError("original image not in the evidence index: " + key.path);
  return it->second;
}

const std::vector<int>& EvidenceIndex::relation_numbers(const Match& match) const {
  auto it = relations_.find(&match);
  if (it == relations_.end()) throw RelationIndexError("match not in the evidence index");
  return it->second;
}

std::string EvidenceIndex::image_label(const ImageItem& item) const {
  return image_label_text(number(source_key(item)));
}

std::string EvidenceIndex::relation_label(const Match& match) const {
  return relation_label_text(relation_numbers(match).front());
}

std::vector<NumberedRelation> EvidenceIndex::numbered(std::span<const MatchPtr> matches) const {
  std::vector<NumberedRelation> out;
  out.reserve(matches.size());
  std::unordered_map<const Match*, std::size_t> seen;
  for (const MatchPtr& match : matches) {
    if (!match) throw RelationIndexError("match not in the evidence index");
    const std::vector<int>& numbers = relation_numbers(*match);
    // The count is local to the call, so each call starts again at the record's first number. With
    // numbers 1 and 3, a third occurrence throws.
    std::size_t& count = seen[match.get()];
    if (count >= numbers.size()) throw RelationIndexError("match listed more often than in the evidence index");
    out.emplace_back(numbers[count++], match);
  }
  return out;
}

std::int64_t EvidenceIndex::summary(std::span<const MatchPtr> matches) const {
  return std::count_if(matches.begin(), matches.end(), [](const MatchPtr& m) { return !is_field_review(*m); });
}

Box localization_box(const ImageItem& item, const Match& match, int side, PixelSize size) {
  const Box whole{0, 0, size.width, size.height};
  const Box fallback = region_given(item) ? *item.region() : whole;
  // A region equal to the whole image says nothing about location, so the detail pairs are tried
  // instead.
  if (fallback != whole) return fallback;
  const auto& pairs = match.evidence.detail_pairs;
  if (pairs.size() < 3) return fallback;
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  int points = 0;
  for (const auto& pair : pairs) {
    // One bad value drops the pair for both sides, so both boxes rest on the same points.
    const bool valid = std::all_of(pair.begin(), pair.end(), [](double v) {
      return std::isfinite(v) && v >= 0.0 && v < 1.0;
    });
    if (!valid) continue;
    const double fx = side == 0 ? pair[0] : pair[2];
    const double fy = side == 0 ? pair[1] : pair[3];
    min_x = std::min(min_x, fx);
    max_x = std::max(max_x, fx);
    min_y = std::min(min_y, fy);
    max_y = std::max(max_y, fy);
    ++points;
  }
  if (points < 3) return fallback;
  // Rounding outward keeps the extreme points inside: at width 200, fractions 0.101 to 0.5 give 20
  // to 100.
  const Box box{static_cast<int>(std::floor(min_x * size.width)), static_cast<int>(std::floor(min_y * size.height)),
                static_cast<int>(std::ceil(max_x * size.width)), static_cast<int>(std::ceil(max_y * size.height))};
  // Points sharing one coordinate on a pixel boundary give zero extent: 0.5 of 200 floors and
  // ceils to 100, so the whole image is returned.
  if (box.x2 > box.x1 && box.y2 > box.y1) return box;
  return fallback;
}


}  // namespace korvel
