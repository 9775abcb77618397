#include "support/scenes.hpp"

#include <algorithm>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/matching/engine.hpp"
#include "support/textures.hpp"

namespace korvel::testing {

MultiPanelFigure make_multipanel_figure(std::uint64_t seed, bool copy_last) {
  const int pw = 300, ph = 220, gutter = 12;
  MultiPanelFigure out;
  out.rgb = cv::Mat(gutter * 3 + ph * 2, gutter * 3 + pw * 2, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Mat wide = make_texture(cv::Size(pw + 20, ph + 20), seed);
  for (int k = 0; k < 4; ++k) {
    const int x = gutter + (k % 2) * (pw + gutter), y = gutter + (k / 2) * (ph + gutter);
    cv::Mat panel;
    if (k == 0) {
      panel = wide(cv::Rect(0, 0, pw, ph)).clone();
    } else if (k == 3 && copy_last) {
      panel = wide(cv::Rect(9, 6, pw, ph)).clone();
    } else {
      panel = make_texture(cv::Size(pw, ph), seed * 31 + static_cast<std::uint64_t>(k));
    }
    cv::rectangle(panel, cv::Rect(0, 0, pw, ph), cv::Scalar(20, 20, 20), 1, cv::LINE_8);
    panel.copyTo(out.rgb(cv::Rect(x, y, pw, ph)));
    out.panels.push_back(Box{x, y, x + pw, y + ph});
  }
  return out;
}

ZoomInsetScene make_zoom_inset(std::uint64_t seed) {
  ZoomInsetScene out;
  out.figure = make_texture(cv::Size(900, 600), seed);
  out.source = Box{90, 70, 240, 170};
  const cv::Mat region = out.figure(cv::Rect(out.source.x1, out.source.y1, 150, 100)).clone();
  cv::resize(region, out.inset, cv::Size(375, 250), 0, 0, cv::INTER_CUBIC);
  out.placed = Box{490, 320, 865, 570};
  cv::rectangle(out.figure, cv::Rect(out.placed.x1 - 2, out.placed.y1 - 2, 379, 254), cv::Scalar(255, 255, 255),
                cv::FILLED);
  out.inset.copyTo(out.figure(cv::Rect(out.placed.x1, out.placed.y1, 375, 250)));
  return out;
}

FluorescencePair make_dark_fluorescence_pair(std::uint64_t seed, cv::Size size, cv::Point shift) {
  cv::RNG rng(seed);
  cv::Mat canvas = cv::Mat::zeros(size.height + std::abs(shift.y), size.width + std::abs(shift.x), CV_32FC3);
  const int blobs = rng.uniform(20, 41);
  for (int k = 0; k < blobs; ++k) {
    const cv::Point centre(rng.uniform(6, canvas.cols - 6), rng.uniform(6, canvas.rows - 6));
    const double sigma = rng.uniform(1.5, 3.5);
    const int channel = rng.uniform(0, 2);  // 0 red, 1 green
    const double peak = rng.uniform(120.0, 230.0);
    const int reach = static_cast<int>(sigma * 3) + 1;
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        const int x = centre.x + dx, y = centre.y + dy;
        if (x < 0 || y < 0 || x >= canvas.cols || y >= canvas.rows) continue;
        const double v = peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
        float& sample = canvas.at<cv::Vec3f>(y, x)[channel];
        sample = std::min(255.0f, sample + static_cast<float>(v));
      }
    }
  }
  cv::Mat bytes;
  canvas.convertTo(bytes, CV_8UC3);
  const int ox = std::max(0, shift.x), oy = std::max(0, shift.y);
  FluorescencePair out;
  out.first = bytes(cv::Rect(ox, oy, size.width, size.height)).clone();
  out.second = bytes(cv::Rect(ox - shift.x, oy - shift.y, size.width, size.height)).clone();
  return out;
}

cv::Mat make_block_copy(std::uint64_t seed, int side, cv::Point from, cv::Point to) {
  cv::Mat rgb(300, 400, CV_8UC3, cv::Scalar(236, 236, 236));
  const cv::Mat block = make_texture(cv::Size(side, side), seed);
  block.copyTo(rgb(cv::Rect(from.x, from.y, side, side)));
  block.copyTo(rgb(cv::Rect(to.x, to.y, side, side)));
  return rgb;
}

ItemPtr unit_of(const cv::Mat& rgb, const UnitFields& fields) {
  ImageItemFields f;
  f.id = fields.id;
  f.source = fields.source.empty() ? "/nowhere/" + fields.id + ".png" : fields.source;
  f.display_name = fields.id;
  f.page = fields.page;
  f.image_bytes = std::make_shared<const Bytes>(imageio::encode_png(rgb));
  f.parent_id = fields.parent_id;
  f.region = fields.region;
  f.source_size = fields.source_size;
  return std::make_shared<const ImageItem>(std::move(f));
}

ItemPtr panel_of(const ItemPtr& figure_unit, const cv::Mat& figure, const Box& box, int number) {
  UnitFields f;
  f.id = figure_unit->id() + "-panel-" + std::to_string(number);
  f.source = figure_unit->source().string();
  f.page = figure_unit->page();
  f.parent_id = figure_unit->id();
  f.region = box;
  f.source_size = PixelSize{figure.cols, figure.rows};
  return unit_of(figure(cv::Rect(box.x1, box.y1, box.width(), box.height())), f);
}

std::vector<Match> scan_units(const std::vector<ItemPtr>& items, const std::string& mode, bool internal,
                              bool cross) {
  matching::DuplicateEngine engine(0.72, 200, mode, true, internal, cross);
  return engine.scan(items);
}

std::vector<Match> with_method(const std::vector<Match>& matches, wording::Method method) {
  std::vector<Match> kept;
  std::copy_if(matches.begin(), matches.end(), std::back_inserter(kept),
               [&](const Match& m) { return m.evidence.method() == method; });
  return kept;
}

}  // namespace korvel::testing
