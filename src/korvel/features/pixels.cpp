/*
 * Reduces the channels of a picture to one plane of extremes, and converts pictures of other
 * depths to 8 bits. The minimum and maximum share one routine that folds the split planes into a
 * running result.
 */
#include "korvel/features/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace korvel::features {

namespace {
cv::Mat channel_extreme(const cv::Mat& image, bool take_max) {
  if (image.empty() || image.dims != 2) throw std::invalid_argument("expected a two-dimensional image");
  // Cloned so that the caller can write to the result without changing the input, as in the
  // multi-channel path.
  if (image.channels() == 1) return image.clone();
  std::vector<cv::Mat> planes;
  cv::split(image, planes);
  cv::Mat result = planes[0].clone();
  for (std::size_t i = 1; i < planes.size(); ++i) {
    if (take_max) cv::max(result, planes[i], result);
    else cv::min(result, planes[i], result);
  }
  return result;
}
}  // namespace

cv::Mat channel_min(const cv::Mat& rgb) { return channel_extreme(rgb, false); }
cv::Mat channel_max(const cv::Mat& rgb) { return channel_extreme(rgb, true); }

cv::Mat clip_to_8bit(const cv::Mat& picture) {
  const int depth = picture.depth();
  if (depth == CV_8U) return picture;
  cv::Mat out;
  if (depth != CV_16F && depth != CV_32F && depth != CV_64F) {
    picture.convertTo(out, CV_8U);  // integers: saturation is the clip
    return out;
  }
  // Reals: clip, then truncate (the converter would round 254.7 to 255).
  cv::Mat wide = picture;
  if (depth == CV_16F) picture.convertTo(wide, CV_32F);  // exact
  cv::Mat values;
  // Widening to double holds float values exactly and lets one loop serve all real depths.
  wide.convertTo(values, CV_64F);
  out.create(picture.size(), CV_MAKETYPE(CV_8U, picture.channels()));
  const int row_length = picture.cols * picture.channels();
  for (int y = 0; y < picture.rows; ++y) {
    const double* in = values.ptr<double>(y);
    std::uint8_t* o = out.ptr<std::uint8_t>(y);
    // NaN is tested first, because clamp puts no bound on it and converting it to an integer is
    // undefined. Clamping comes before the cast for the same reason: 300.2 becomes 255 and -3.5
    // becomes 0.
    for (int i = 0; i < row_length; ++i)
      o[i] = std::isnan(in[i]) ? 0 : static_cast<std::uint8_t>(std::trunc(std::clamp(in[i], 0.0, 255.0)));
  }
  return out;
}

}  // namespace korvel::features
