#pragma once
// Deterministic test scenes: textured pictures, masks and in-memory image units.
// One convention for every test: sizes are cv::Size(width, height), masks hold 0/1,
// colour pictures are CV_8UC3 RGB.
#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::testing {

// Blurred uniform noise with 60 filled ellipses (line type 8, no anti-aliasing), from
// cv::RNG(seed): rich in keypoints, the same on every platform.
cv::Mat make_texture(cv::Size size, std::uint64_t seed);
// The same recipe on one channel (CV_8UC1).
cv::Mat make_gray_texture(cv::Size size, std::uint64_t seed);

// Recipes of their own, kept because tests pin numbers measured on their exact pixels.
// 40 filled ellipses with axes up to a sixth of each side over blurred noise (RGB).
cv::Mat make_blob_texture(cv::Size size, std::uint64_t seed);
// Coarse noise (an eighth of the size) upsampled bicubically plus normal noise of
// deviation 12 (RGB): smooth blobs with fine grain.
cv::Mat make_cloud_texture(cv::Size size, std::uint64_t seed);
// Coarse noise 30..200 (a sixth of the size) upsampled bicubically plus uniform
// noise 0..24 (gray).
cv::Mat make_gray_cloud_texture(cv::Size size, std::uint64_t seed);
// Random filled circles, ellipses, rectangles and anti-aliased lines on mid gray,
// blurred, with mild normal noise (gray): many scales and orientations.
cv::Mat make_shape_texture(cv::Size size, std::uint64_t seed);
// Blurred noise stretched to 0..200 with six bright discs (RGB).
cv::Mat make_spotted_texture(cv::Size size, std::uint64_t seed);

// A CV_8UC1 plane of ones (an all-valid boolean mask) or zeros.
cv::Mat ones_mask(cv::Size size);
cv::Mat zeros_mask(cv::Size size);

// An image unit holding `rgb` as PNG bytes, with source "/nowhere/<id>.png" unless given.
ItemPtr item_of(const cv::Mat& rgb, const std::string& id,
                std::optional<std::string> source = std::nullopt);

}  // namespace korvel::testing
