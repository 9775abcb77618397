#include "support/real_scan.hpp"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/matching/engine.hpp"
#include "support/scenes.hpp"

namespace korvel::testing {

namespace {

void write_figure(RealScan& scan, const std::filesystem::path& folder, const std::string& name, const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  if (!cv::imwrite((folder / name).string(), bgr)) throw std::runtime_error("cannot write " + name);
  scan.figures.push_back({name, rgb.size()});
}

}  // namespace

RealScan scan_generated_figures(const std::filesystem::path& folder, bool internal) {
  RealScan scan;
  const MultiPanelFigure panels = make_multipanel_figure(5);
  scan.panels = panels.panels;
  write_figure(scan, folder, "panels.png", panels.rgb);

  const cv::Point from(40, 50), to(250, 160);
  constexpr int kSide = 96;
  write_figure(scan, folder, "block.png", make_block_copy(7, kSide, from, to));
  scan.block_from = {from.x, from.y, from.x + kSide, from.y + kSide};
  scan.block_to = {to.x, to.y, to.x + kSide, to.y + kSide};

  const ZoomInsetScene zoom = make_zoom_inset(9);
  scan.zoom_source = zoom.source;
  scan.zoom_placed = zoom.placed;
  write_figure(scan, folder, "zoom.png", zoom.figure);
  write_figure(scan, folder, "inset.png", zoom.inset);

  scan.items = input::discover({folder});
  matching::DuplicateEngine engine(0.72, 200, "accuracy", true, internal);
  for (Match& match : engine.scan(scan.items)) scan.matches.push_back(std::make_shared<const Match>(std::move(match)));
  return scan;
}

}  // namespace korvel::testing
