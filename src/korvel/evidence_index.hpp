#pragma once
// The per-task numbering of evidence: original images as 图001, 图002, ... and
// relations as R001, R002, ..., fixed once when the index is built and shared by
// the window, every drawing and every report of the task. No Qt: the analysis
// may use it.
//
// Identity: relation numbers are keyed by the Match record itself (the address
// behind a MatchPtr), never by its contents, so callers pass the same MatchPtrs
// that built the index; an equal copy is not found. The index holds the
// MatchPtrs and ItemPtrs it was built from, so no address is reused while it
// lives. It never changes after construction and takes no lock: one thread uses
// it at a time.
//
// Errors: a unit whose original is not in the index gives MissingKeyError; a
// record that is not in the index, or is asked for more often than it occurs,
// gives RelationIndexError. Both are std::out_of_range.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"
#include "korvel/util/ordered_map.hpp"

namespace korvel {

// The original image a unit comes from: its resolved source path (absolute,
// links followed, dot parts removed; a missing tail kept as written), its page
// or frame, and its parent's id (else its own). A whole image and all its
// panels and crops share one key. An absent page equals only an absent page.
struct OriginalKey {
  std::string path;
  std::optional<int> page;
  std::string id;
  friend auto operator<=>(const OriginalKey&, const OriginalKey&) = default;
};

struct OriginalKeyHash {
  std::size_t operator()(const OriginalKey& key) const;
};

// The key of a unit; the path is resolved on every call.
OriginalKey source_key(const ImageItem& item);

// A relation number with its record.
using NumberedRelation = std::pair<int, MatchPtr>;

class MissingKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class RelationIndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// "图" + number, zero-padded to at least three digits (图007, 图1000).
std::string image_label_text(std::int64_t number);
// "R" + number in the same form (R012, R1234).
std::string relation_label_text(std::int64_t number);

class EvidenceIndex {
 public:
  using Entries = util::InsertionOrderedMap<OriginalKey, ItemPtr, OriginalKeyHash>;

  // Numbers the originals in order of first appearance (every unit of `items`,
  // then side a and side b of each match) and the relations by their 1-based
  // position in `matches`. The first unit met with a key represents it. Null
  // units or matches are a caller's error (std::invalid_argument).
  EvidenceIndex(std::span<const ItemPtr> items, std::span<const MatchPtr> matches);

  // Original-image key to its representative unit, in numbering order.
  const Entries& entries() const { return entries_; }
  // The image number (1-based) of a key; MissingKeyError when absent.
  int number(const OriginalKey& key) const;
  // The relation numbers of one record, ascending; RelationIndexError when absent.
  const std::vector<int>& relation_numbers(const Match& match) const;
  // Number of relations the index was built from.
  std::size_t relation_count() const { return matches_.size(); }

  std::string image_label(const ImageItem& item) const;
  // Label of the record's first relation number.
  std::string relation_label(const Match& match) const;
  std::string relation_label(const MatchPtr& match) const { return relation_label(*match); }

  // (number, match) for each element in order: the k-th occurrence of a record
  // in `matches` takes its k-th number. Throws RelationIndexError at an element
  // that is unknown or occurs once too often.
  std::vector<NumberedRelation> numbered(std::span<const MatchPtr> matches) const;

  // Copy candidates among `matches` (evidence method other than "field-review");
  // a record listed twice counts twice.
  std::int64_t summary(std::span<const MatchPtr> matches) const;

 private:
  Entries entries_;
  std::unordered_map<OriginalKey, int, OriginalKeyHash> numbers_;
  std::unordered_map<const Match*, std::vector<int>> relations_;
  std::vector<ItemPtr> items_;
  std::vector<MatchPtr> matches_;
};

// The box (x1, y1, x2, y2) of one side of `match` on its original image of
// `size` (width, height): the side's region when it has one other than the whole
// image; else the bounding box of at least three valid detail pairs (all four
// values finite and in [0, 1)), floor of the smallest and ceiling of the largest
// fraction times the size; else the whole image. `side` 0 is match.a, 1 match.b.
Box localization_box(const ImageItem& item, const Match& match, int side, PixelSize size);


}  // namespace korvel
