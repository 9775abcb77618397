#pragma once
// The numbers of verified crops, by the kind of evidence that cut them. A crop
// is the unit "<unit id>-verified-<number>" (see crop_item), and a match shows
// a crop of each side: the ranges keep the crops that different searches cut
// from one unit apart, and the ids that reports, the window and stored JSON
// hold depend on them, so they must not change.
//
// - verified(k): the k-th geometric model (from 0) of one pair, 1 and 2, 3 and 4, ...
// - kSparseCrops, kTextureCrops: the one channel registration of a pair.
// - inset(k): the k-th (from 0) zoom source cut from an inset's parent, 1200, 1201, ...
//   (one side only: the inset itself is the other).
// - micro(k): the k-th (from 0) small copied block of a unit, 10001 and 10002, ...
#include <cstddef>

namespace korvel::matching::engine::crop_numbers {

// The numbers of side A and side B of one match.
struct CropPair {
  int a = 0;
  int b = 0;
};

constexpr CropPair verified(std::size_t k) {
  const int first = 2 * static_cast<int>(k) + 1;
  return CropPair{first, first + 1};
}

inline constexpr CropPair kSparseCrops{901, 902};
inline constexpr CropPair kTextureCrops{911, 912};

constexpr int inset(std::size_t k) { return 1200 + static_cast<int>(k); }

constexpr CropPair micro(std::size_t k) {
  const int first = 10001 + 2 * static_cast<int>(k);
  return CropPair{first, first + 1};
}

}  // namespace korvel::matching::engine::crop_numbers
