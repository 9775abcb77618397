// Verified crops: the matched part of a unit as a unit of its own.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "korvel/input/child_units.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/engine/crops.hpp"

namespace korvel::matching::engine {

namespace {

Box clamp_to(const Box& box, int width, int height) {
  return Box{std::max(0, box.x1), std::max(0, box.y1), std::min(width, box.x2), std::min(height, box.y2)};
}

bool empty_box(const Box& b) { return b.x2 <= b.x1 || b.y2 <= b.y1; }

}  // namespace

ItemPtr crop_item(const ImageItem& item, const cv::Mat& rgb, const Box& box, int index) {
  return input::child_unit(item, rgb, box, input::ChildName{"verified", "验证区域", index});
}

ItemPtr crop_item(const ImageItem& item, const Box& box, int index) {
  return crop_item(item, input::open_image(item), box, index);
}

ItemPtr refine(const ItemPtr& item, const cv::Mat& rgb, const Box& box, int index) {
  const std::int64_t area = std::int64_t(std::max(0, box.x2 - box.x1)) * std::int64_t(std::max(0, box.y2 - box.y1));
  // The unclamped box's area against 92 % of the picture, evaluated left to right.
  if (static_cast<double>(area) >= 0.92 * static_cast<double>(rgb.cols) * static_cast<double>(rgb.rows)) return item;
  // A box that misses the picture leaves nothing to show: keep the whole unit.
  if (empty_box(clamp_to(box, rgb.cols, rgb.rows))) return item;
  return crop_item(*item, rgb, box, index);
}

ItemPtr refine(const ItemPtr& item, const Box& box, int index) {
  return refine(item, input::open_image(*item), box, index);
}

}  // namespace korvel::matching::engine
