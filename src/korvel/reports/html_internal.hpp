#pragma once
// Internals of the compact one-page report, for its own file and its tests.
#include <string>
#include <vector>

#include "korvel/models.hpp"
#include "korvel/reports/html.hpp"

namespace korvel::reports::html {

// The unit's picture fitted within 1400 x 1000, as a JPEG (quality 90,
// optimised Huffman tables) data URI.
std::string _preview(const ImageItem& item);
// Source image of side A with region A outlined in yellow and B in red, or ""
// when the sides come from different files, either lacks a region, or the file
// cannot be read as an image (over the pixel limit included).
std::string _location_preview(const Match& match);
// One block per (source, parent image, layer) with relations of score >= 0.65
// between regions of that parent; "" when there is none.
std::string _overview(const std::vector<MatchPtr>& matches);

}  // namespace korvel::reports::html
