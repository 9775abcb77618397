#pragma once
// Generated figures for the engine's tests: multi-panel figures, zoomed insets,
// dark fluorescence pairs and exact block copies. Everything is deterministic
// (seeded), small and built in memory; colour pictures are CV_8UC3 RGB.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::testing {

// A 2 x 2 figure of 300 x 220 textured panels between 12-px white gutters,
// each panel with a 1-px dark frame; with `copy_last`, panel 4 shows panel 1's
// texture shifted by (9, 6) px.
struct MultiPanelFigure {
  cv::Mat rgb;
  std::vector<Box> panels;  // reading order, in the figure's pixels
};
MultiPanelFigure make_multipanel_figure(std::uint64_t seed, bool copy_last = true);

// A 900 x 600 texture whose 150 x 100 region `source` is enlarged x2.5
// (INTER_CUBIC) into `inset`, which is pasted into the figure at `placed`
// (inside a 2-px white frame), away from the source.
struct ZoomInsetScene {
  cv::Mat figure;  // the texture with the inset pasted in
  cv::Mat inset;   // 375 x 250
  Box source;      // in the figure's pixels
  Box placed;      // where the inset sits in the figure (frame excluded)
};
ZoomInsetScene make_zoom_inset(std::uint64_t seed);

// Two dark fluorescence-like pictures of small Gaussian blobs in the green and
// red channels on black; the second shows the first shifted by `shift`.
struct FluorescencePair {
  cv::Mat first;
  cv::Mat second;
};
FluorescencePair make_dark_fluorescence_pair(std::uint64_t seed, cv::Size size = cv::Size(240, 200),
                                             cv::Point shift = cv::Point(7, 4));

// A flat light 400 x 300 picture with one textured `side` x `side` block at
// `from` copied pixel for pixel to `to`.
cv::Mat make_block_copy(std::uint64_t seed, int side, cv::Point from, cv::Point to);

// A unit holding `rgb` as PNG bytes with the given lineage fields.
struct UnitFields {
  std::string id;
  std::string source;
  std::optional<int> page;
  std::optional<std::string> parent_id;
  std::optional<Box> region;
  std::optional<PixelSize> source_size;
};
ItemPtr unit_of(const cv::Mat& rgb, const UnitFields& fields);

// The panel `box` of `figure` (held by `figure_unit`) as a unit the way panel
// segmentation makes one: id "<figure id>-panel-<number>", parent the figure.
ItemPtr panel_of(const ItemPtr& figure_unit, const cv::Mat& figure, const Box& box, int number);

// One complete scan with the engine's defaults but the given mode and scopes.
std::vector<Match> scan_units(const std::vector<ItemPtr>& items, const std::string& mode = "accuracy",
                              bool internal = true, bool cross = true);
// The matches verified by `method`, in their order.
std::vector<Match> with_method(const std::vector<Match>& matches, wording::Method method);

}  // namespace korvel::testing
