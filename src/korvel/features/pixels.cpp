#include "korvel/features/pixels.hpp"

#include <stdexcept>
#include <vector>

namespace korvel::features {

namespace {
cv::Mat channel_extreme(const cv::Mat& image, bool take_max) {
  if (image.empty() || image.dims != 2) throw std::invalid_argument("expected a two-dimensional image");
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

}  // namespace korvel::features
