#pragma once
// Exact micro copies: small regions of one image whose RGB pixels equal those of
// another, non-overlapping region of the same image.
#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::matching {

using BoxPair = std::pair<Box, Box>;

// Box pairs (a, b) of equal size, b displaced from a by (dx, dy) with a's
// top-left pixel first in row-major order. `rgb` is CV_8UC3, `valid` a CV_8UC1
// 0/1 plane of the same size; any other input gives an empty result.
std::vector<BoxPair> find_micro_copies(const cv::Mat& rgb, const cv::Mat& valid);

namespace micro {

// Buckets of more identical blocks than this are periodic texture, not copies,
// and are not examined pair by pair.
inline constexpr std::size_t kMaxBucketBlocks = 64;
// Rendered graphics: a block in which at least this many of its 480 pairs of
// horizontally or vertically neighbouring pixels are identical in RGB (a
// fifth) and whose flat pixels (those identical to a neighbour) fall into at
// most kMaxFlatColours colours of an 8-level scale per channel, each colour
// counted when it holds at least kMinFlatColourPixels of them.
inline constexpr int kMinIdenticalNeighbours = 96;
inline constexpr int kMaxFlatColours = 8;
inline constexpr int kMinFlatColourPixels = 6;
// Upper bound on block-pair comparisons per image.
inline constexpr std::int64_t kMaxPairExaminations = 20000000;

// Sum of `values` over every size x size window, as CV_64F of
// (H - size + 1) x (W - size + 1) entries.
cv::Mat _window_sum(const cv::Mat& values, int size);

// Whether the 16 x 16 block at (x, y) is rendered graphics by the rule above,
// given its count of identical neighbour pairs and the image's 0/1 plane of
// flat pixels.
bool _rendered_block(const cv::Mat& rgb, const cv::Mat& flat, int x, int y, int identical_pairs);

}  // namespace micro
}  // namespace korvel::matching
