#pragma once
// Per-pixel extremes over the channels of an image. The results keep the 8-bit
// element type; a caller forming the spread (max - min) widens both to int16 first.
#include <opencv2/core.hpp>

namespace korvel::features {

// Per-pixel minimum over the channels (a new single-channel plane of the same depth).
cv::Mat channel_min(const cv::Mat& rgb);
// Per-pixel maximum over the channels.
cv::Mat channel_max(const cv::Mat& rgb);

// A 2-D picture of any depth as 8 bits, channel for channel: integers saturate at
// 0 and 255; real values are clamped to 0..255 and their fractions dropped (254.7
// gives 254), NaN gives 0. An 8-bit picture is returned itself (shared, not copied).
cv::Mat clip_to_8bit(const cv::Mat& picture);

}  // namespace korvel::features
