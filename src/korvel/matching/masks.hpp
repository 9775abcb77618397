#pragma once
// The scientific-content mask: which pixels of a figure carry content, apart
// from text, annotation ink, frames, rules and margins. Masks are CV_8UC1
// planes holding 0 or 1.
#include <memory>
#include <utility>

#include <opencv2/core.hpp>

namespace korvel::matching {

struct ContentMask {
  cv::Mat valid;        // CV_8UC1 0/1: pixels of scientific content
  cv::Mat text_like;    // CV_8UC1 0/1: text-like annotation ink
  cv::Mat border_like;  // CV_8UC1 0/1: frames, rules and long lines
  double information_ratio = 0.0;  // share of `valid` pixels
};

using ContentMaskPtr = std::shared_ptr<const ContentMask>;

// The mask of an 8-bit RGB image (CV_8UC3) of at least 3 x 3 pixels. The input is
// never changed. Other sample types are cast to 8 bits (fractions truncated, values
// outside 0 to 255 saturated). Throws std::invalid_argument "rgb must have shape
// (height, width, 3)" or "rgb must be at least 3 by 3 pixels".
ContentMask build_scientific_mask(const cv::Mat& rgb);

namespace masks {
// The interior of an image of this size: 0 on a margin frame of 5 % of each side
// (ties to even, at least one pixel), 1 elsewhere. CV_8UC1 0/1.
cv::Mat _perimeter(cv::Size size);
// (text_like, border_like) of an 8-bit gray plane (CV_8UC1): text lines, labels
// near the edge and long lines or frames reaching the edge band, widened by 7 and
// by 2 pixels. `interior` gives only the size of the two new CV_8UC1 0/1 masks;
// its values are not read. Throws std::invalid_argument for another plane type.
std::pair<cv::Mat, cv::Mat> _annotation_components(const cv::Mat& gray, const cv::Mat& interior);
// The long straight lines of `ink` (CV_8UC1 0/1) with a 3-pixel margin: the
// pixels on a horizontal run of at least `horizontal_length` or a vertical run
// of at least `vertical_length` (openings with 1-pixel-wide all-ones
// elements), widened by a 7 x 7 dilation. A new CV_8UC1 0/1 mask. The callers
// choose the lengths from the picture's sides, each in its own way (the
// channel-texture check from the side along the line, the sparse-object
// planes from the side across it).
cv::Mat _long_line_zone(const cv::Mat& ink, int horizontal_length, int vertical_length);
}  // namespace masks

}  // namespace korvel::matching
