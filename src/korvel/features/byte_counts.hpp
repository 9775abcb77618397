#pragma once
// Counts of the values of 8-bit pictures, over all pixels or under a mask: the
// histograms that exact 8-bit medians and percentiles are read from (with
// util::histogram_median and util::histogram_percentile).
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace korvel::features {

using ByteCounts = std::array<std::int64_t, 256>;

// Counts of the values of a 2-D CV_8U picture of any channel count (all channels
// together) at the pixels where `where` is nonzero; at every pixel when `where`
// is empty. `where` is CV_8UC1 of the picture's size. Any memory layout.
ByteCounts byte_counts(const cv::Mat& picture, const cv::Mat& where = cv::Mat());

// The same for each channel of a 2-D CV_8U picture, channel by channel.
std::vector<ByteCounts> channel_byte_counts(const cv::Mat& picture, const cv::Mat& where = cv::Mat());

}  // namespace korvel::features
