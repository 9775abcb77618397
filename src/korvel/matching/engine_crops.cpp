// Verified crops: the matched part of a unit as a unit of its own.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/engine_internal.hpp"

namespace korvel::matching::engine {

namespace {

Box clamp_to(const Box& box, int width, int height) {
  return Box{std::max(0, box.x1), std::max(0, box.y1), std::min(width, box.x2), std::min(height, box.y2)};
}

bool empty_box(const Box& b) { return b.x2 <= b.x1 || b.y2 <= b.y1; }

}  // namespace

ItemPtr crop_item(const ImageItem& item, const cv::Mat& rgb, const Box& box, int index) {
  const int width = rgb.cols, height = rgb.rows;
  const Box cut = clamp_to(box, width, height);
  // Encoding an empty picture would fail deep in the codec; name the cause instead.
  if (empty_box(cut)) throw std::invalid_argument("empty crop box");
  std::vector<std::uint8_t> png = imageio::encode_png(rgb(cv::Rect(cut.x1, cut.y1, cut.width(), cut.height())));

  const int ox = item.region() ? item.region()->x1 : 0;
  const int oy = item.region() ? item.region()->y1 : 0;
  const Box region{cut.x1 + ox, cut.y1 + oy, cut.x2 + ox, cut.y2 + oy};
  const std::string number = std::to_string(index);

  ImageItemFields f;
  f.id = item.id() + "-verified-" + number;
  f.source = item.source();
  f.display_name = item.display_name() + " · 验证区域 " + number + " (" + std::to_string(region.x1) + "," +
                   std::to_string(region.y1) + ")–(" + std::to_string(region.x2) + "," +
                   std::to_string(region.y2) + ")";
  f.page = item.page();
  f.image_bytes = std::make_shared<const Bytes>(std::move(png));
  const auto& parent = item.parent_id();
  f.parent_id = (parent && !parent->empty()) ? *parent : item.id();
  f.region = region;
  f.source_size = item.source_size() ? item.source_size() : std::optional<PixelSize>(PixelSize{width, height});
  return std::make_shared<const ImageItem>(std::move(f));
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
