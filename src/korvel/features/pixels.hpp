#pragma once
// Per-pixel extremes over the channels of an image. The results keep the 8-bit
// element type; a caller forming the spread (max - min) widens both to int16 first.
#include <opencv2/core.hpp>

namespace korvel::features {

// Per-pixel minimum over the channels (a new single-channel plane of the same depth).
cv::Mat channel_min(const cv::Mat& rgb);
// Per-pixel maximum over the channels.
cv::Mat channel_max(const cv::Mat& rgb);

}  // namespace korvel::features
