// Region summaries: where each side of a relation lies in its original image
// and how large its box is against that image.
#include <algorithm>
#include <filesystem>
#include <string>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel {

namespace {

// The header of the unit's frame: its stored size and EXIF orientation, or
// nothing when the file cannot be read as an image (missing, unreadable, not
// an image, no such frame, or a header announcing more pixels than the decoder
// accepts).
struct StoredFrame {
  PixelSize size;
  int orientation = 1;
};

std::optional<StoredFrame> stored_frame(const ImageItem& item, const std::string& suffix) {
  try {
    auto image = imageio::Image::open_file(item.source());
    if (item.page() && *item.page() != 0 && (suffix == ".tif" || suffix == ".tiff")) {
      image.select_frame(*item.page() - 1);
    }
    const imageio::FrameInfo frame = image.frame();
    return StoredFrame{{static_cast<int>(frame.width), static_cast<int>(frame.height)}, frame.orientation};
  } catch (const OsError&) {
  } catch (const imageio::ImageDataError&) {
  } catch (const imageio::DecompressionBomb&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  return std::nullopt;
}

}  // namespace

util::Json RegionSummary::to_json() const {
  util::Json j = util::Json::object();
  j["box"] = box ? util::Json::array({box->x1, box->y1, box->x2, box->y2}) : util::Json(nullptr);
  j["source_size"] =
      source_size ? util::Json::array({source_size->width, source_size->height}) : util::Json(nullptr);
  j["box_percent"] = box_percent ? util::Json(*box_percent) : util::Json(nullptr);
  return j;
}

RegionSummary region_summary(const ImageItem& item) {
  RegionSummary summary;
  summary.source_size = item.source_size();
  const std::string suffix = input::loader::suffix_of(item.source());
  if (suffix != ".pdf" && suffix != ".docx") {
    // Regions are in upright pixels, while sizes are recorded as stored: a
    // quarter-turned photo (EXIF orientation 5 to 8) is measured transposed.
    const std::optional<StoredFrame> frame = stored_frame(item, suffix);
    if (!summary.source_size && frame) summary.source_size = frame->size;
    if (frame && frame->orientation >= 5 && summary.source_size == frame->size) {
      summary.source_size = PixelSize{frame->size.height, frame->size.width};
    }
  }
  if (item.region()) {
    summary.box = *item.region();
  } else if (summary.source_size) {
    summary.box = Box{0, 0, summary.source_size->width, summary.source_size->height};
  }
  if (summary.box && summary.source_size) {
    const std::int64_t width = summary.source_size->width;
    const std::int64_t height = summary.source_size->height;
    if (std::min(width, height) > 0) {
      const Box& b = *summary.box;
      const std::int64_t w = std::max<std::int64_t>(0, std::min<std::int64_t>(width, b.x2) - std::max(0, b.x1));
      const std::int64_t h = std::max<std::int64_t>(0, std::min<std::int64_t>(height, b.y2) - std::max(0, b.y1));
      const double share = static_cast<double>(100 * w * h) / static_cast<double>(width * height);
      summary.box_percent = util::round_decimals(share, 2);
    }
  }
  return summary;
}

namespace report_generator {

std::string _region_description(const Match& match) {
  const auto part = [](const char* label, const ImageItem& item) {
    const RegionSummary summary = region_summary(item);
    std::string box_text = "(未知)";
    if (summary.box) {
      const Box& b = *summary.box;
      box_text = "(" + std::to_string(b.x1) + ", " + std::to_string(b.y1) + ", " + std::to_string(b.x2) +
                 ", " + std::to_string(b.y2) + ")";
    }
    const std::string ratio =
        summary.box_percent ? util::fixed_text(*summary.box_percent, 2) + "%" : std::string("未提供原图尺寸");
    return std::string(label) + " 坐标 " + box_text + " · 定位框面积 " + ratio;
  };
  return part("A", *match.a) + "；" + part("B", *match.b) +
         "。占比为定位矩形占原图面积，不是逐像素重复率或学术不端概率。";
}

}  // namespace report_generator
}  // namespace korvel
