#pragma once
// A part of a unit as a unit of its own: the panels of a figure, the internal
// candidate regions and the verified crops of the matching are all made here,
// so every child carries its parent's fields the same way.
#include <string_view>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::input {

// What a child is called: id "<parent id>-<kind>-<number>", display name
// "<parent's display name> · <label> <number> (x1,y1)–(x2,y2)" with its region
// in top-level coordinates.
struct ChildName {
  std::string_view kind;
  std::string_view label;
  int number = 0;
};

// The parent's pixels `rgb` (its decoded picture) inside `box` (parent
// coordinates, clamped to the picture) as a new unit: source and page the
// parent's, the pixels PNG-encoded, region in top-level coordinates (the box
// moved by the parent's region), parent id the top-level unit's (the parent's
// own non-empty parent id, else the parent's id), source size the parent's or,
// when it has none, the picture's. Throws std::invalid_argument "empty crop
// box" when nothing of the box is left once clamped.
ItemPtr child_unit(const ImageItem& parent, const cv::Mat& rgb, const Box& box, const ChildName& name);

}  // namespace korvel::input
