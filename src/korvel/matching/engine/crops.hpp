#pragma once
// Verified crops: the matched part of a unit as a unit of its own.
#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::matching::engine {

// A new unit holding the item's pixels inside `box` (clamped to the image):
// id "<id>-verified-<index>" (the numbers each kind of evidence uses are in
// crop_numbers.hpp), region in top-level coordinates, parent the item's parent
// or the item itself. Throws std::invalid_argument "empty crop
// box" when nothing is left after clamping.
ItemPtr crop_item(const ImageItem& item, const Box& box, int index);
// The same, cutting from the item's already decoded pixels `rgb`.
ItemPtr crop_item(const ImageItem& item, const cv::Mat& rgb, const Box& box, int index);

// The item itself when the unclamped box covers at least 92 % of it or is empty
// once clamped, else crop_item of the same arguments.
ItemPtr refine(const ItemPtr& item, const Box& box, int index);
ItemPtr refine(const ItemPtr& item, const cv::Mat& rgb, const Box& box, int index);

}  // namespace korvel::matching::engine
