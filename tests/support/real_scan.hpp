#pragma once
// A small task scanned the way a user's scan runs: generated figures written as
// PNG files into a folder, the folder discovered by the intake, the units scanned
// by the real matching engine, and every match wrapped into a MatchPtr once so
// the drawings and reports can key on its identity.
//   panels.png  a 2 x 2 figure; panel 4 repeats panel 1 shifted by (9, 6)
//   block.png   a flat 400 x 300 picture with one textured block copied
//   zoom.png    a 900 x 600 texture holding an x2.5 enlargement of one region
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::testing {

struct ScannedFigure {
  std::string file_name;
  cv::Size size;
};

struct RealScan {
  std::vector<ScannedFigure> figures;  // in the order written
  std::vector<ItemPtr> items;          // as discovered
  std::vector<MatchPtr> matches;       // the engine's, in its order
  // Where the copies were placed, in the figures' pixels.
  Box block_from, block_to;            // on block.png
  Box zoom_source, zoom_placed;        // on zoom.png
  std::vector<Box> panels;             // on panels.png, reading order
};

// Writes the figures into `folder` (which must exist), discovers and scans them.
// `internal` switches the engine's checks inside one image on or off.
RealScan scan_generated_figures(const std::filesystem::path& folder, bool internal = true);

}  // namespace korvel::testing
