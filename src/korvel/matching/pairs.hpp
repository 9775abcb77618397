#pragma once
// Point-pair normalisation: the verified point pairs of a relation as fractions
// of the two units the relation finally shows. No state; opens a shown unit's
// image only when it has no region, and passes the errors of opening through.
#include <array>
#include <span>
#include <vector>

#include "korvel/models.hpp"

namespace korvel::matching {

using PointPair = std::array<double, 4>;  // (xa, ya, xb, yb) or (ua, va, ub, vb)

// At most 48 pairs, in input order, each value finite and in [0, 1); empty when
// a shown unit's frame has no area.
std::vector<PointPair> normalize_pairs(std::span<const PointPair> pairs, const ImageItem& original_a,
                                       const ImageItem& original_b, const ImageItem& result_a,
                                       const ImageItem& result_b);

namespace pairs {

inline constexpr std::size_t kMaxPairs = 48;

// (offset x, offset y, width, height) of the shown unit inside the verified unit.
struct Frame {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  friend bool operator==(const Frame&, const Frame&) = default;
};
Frame frame(const ImageItem& original, const ImageItem& result);

}  // namespace pairs
}  // namespace korvel::matching
