/*
 * Cuts a box out of a decoded picture and wraps the PNG-encoded pixels in a new unit that inherits
 * its parent's origin. The box is clamped in the parent's own pixels first, and only then moved to
 * top-level coordinates, because the crop needs the former and the recorded region the latter.
 */
#include "korvel/input/child_units.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvel/imageio/imageio.hpp"

namespace korvel::input {

ItemPtr child_unit(const ImageItem& parent, const cv::Mat& rgb, const Box& box, const ChildName& name) {
  const int width = rgb.cols, height = rgb.rows;
  const Box cut{std::max(0, box.x1), std::max(0, box.y1), std::min(width, box.x2), std::min(height, box.y2)};
  // Encoding an empty picture would fail deep in the codec; name the cause instead.
  if (cut.x2 <= cut.x1 || cut.y2 <= cut.y1) throw std::invalid_argument("empty crop box");
  std::vector<std::uint8_t> png = imageio::encode_png(rgb(cv::Rect(cut.x1, cut.y1, cut.width(), cut.height())));

  const int ox = parent.region() ? parent.region()->x1 : 0;
  const int oy = parent.region() ? parent.region()->y1 : 0;
  // With a parent region starting at (100,50), a cut of (10,20) to (30,40) is recorded as (110,70)
  // to (130,90).
  const Box region{cut.x1 + ox, cut.y1 + oy, cut.x2 + ox, cut.y2 + oy};
  const std::string number = std::to_string(name.number);

  ImageItemFields f;
  f.id = parent.id() + "-" + std::string(name.kind) + "-" + number;
  f.source = parent.source();
  // " · " with a middle dot (U+00B7), ")–(" with an en dash (U+2013).
  f.display_name = parent.display_name() + " \xC2\xB7 " + std::string(name.label) + " " + number + " (" +
                   std::to_string(region.x1) + "," + std::to_string(region.y1) + ")\xE2\x80\x93(" +
                   std::to_string(region.x2) + "," + std::to_string(region.y2) + ")";
  f.page = parent.page();
  f.image_bytes = std::make_shared<const Bytes>(std::move(png));
  // Parentage stays one level deep: cutting a child again points to the top-level unit, while the
  // new id still extends the direct parent's id.
  const auto& grandparent = parent.parent_id();
  f.parent_id = (grandparent && !grandparent->empty()) ? *grandparent : parent.id();
  f.region = region;
  f.source_size = parent.source_size() ? parent.source_size() : std::optional<PixelSize>(PixelSize{width, height});
  return std::make_shared<const ImageItem>(std::move(f));
}

}  // namespace korvel::input
