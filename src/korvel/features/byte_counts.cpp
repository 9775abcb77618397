/*
 * Builds 256-bin histograms of 8-bit pictures, pooled over all channels or kept apart per channel.
 * Both public functions run the same argument check first, then walk the picture row by row
 * through ptr(y), so padding between rows is not counted. An empty mask admits every pixel;
 * otherwise one nonzero mask byte admits all channels of its pixel.
 */
#include "korvel/features/byte_counts.hpp"

#include <stdexcept>

namespace korvel::features {

namespace {

void check(const cv::Mat& picture, const cv::Mat& where) {
  // A default-constructed Mat has dims 0, so it is refused here as well.
  if (picture.dims != 2 || picture.depth() != CV_8U) throw std::invalid_argument("byte counts of a non-8-bit picture");
  if (!where.empty() && (where.type() != CV_8UC1 || where.size() != picture.size()))
    throw std::invalid_argument("byte counts under a mask of another shape");
}

}  // namespace

ByteCounts byte_counts(const cv::Mat& picture, const cv::Mat& where) {
  check(picture, where);
  ByteCounts counts{};
  const int channels = picture.channels();
  for (int y = 0; y < picture.rows; ++y) {
    const std::uint8_t* row = picture.ptr<std::uint8_t>(y);
    if (where.empty()) {
      // Channels are interleaved, so without a mask the row is one flat run: 4 columns of 3
      // channels are 12 values.
      for (int i = 0; i < picture.cols * channels; ++i) ++counts[row[i]];
      continue;
    }
    const std::uint8_t* w = where.ptr<std::uint8_t>(y);
    for (int x = 0; x < picture.cols; ++x)
      if (w[x])
        for (int c = 0; c < channels; ++c) ++counts[row[x * channels + c]];
  }
  return counts;
}

std::vector<ByteCounts> channel_byte_counts(const cv::Mat& picture, const cv::Mat& where) {
  check(picture, where);
  const int channels = picture.channels();
  std::vector<ByteCounts> counts(static_cast<std::size_t>(channels), ByteCounts{});
  for (int y = 0; y < picture.rows; ++y) {
    const std::uint8_t* row = picture.ptr<std::uint8_t>(y);
    const std::uint8_t* w = where.empty() ? nullptr : where.ptr<std::uint8_t>(y);
    for (int x = 0; x < picture.cols; ++x) {
      if (w != nullptr && !w[x]) continue;
      for (int c = 0; c < channels; ++c) ++counts[static_cast<std::size_t>(c)][row[x * channels + c]];
    }
  }
  return counts;
}

}  // namespace korvel::features
