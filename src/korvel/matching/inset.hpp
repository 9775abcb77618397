#pragma once
// Zoomed-inset source proposals: where in a larger gray image a smaller image
// may have been enlarged from.
//
// Pure: no state, no progress, nothing validated or caught. Inputs too small for
// a meaningful search, or a search that finds nothing, give an empty list.
#include <array>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::matching {

// Boxes in `gray`'s pixels (x2, y2 exclusive, both sides at least 24 px), best
// first. `gray` and `inset` are CV_8UC1; `valid` is a 0/1 CV_8UC1 mask of
// `gray`'s size; no source is sought inside `excluded` (in `gray`'s pixels).
std::vector<Box> propose_zoom_sources(const cv::Mat& gray, const cv::Mat& inset, const cv::Mat& valid,
                                      const Box& excluded);

namespace inset {

// One tile's best placement: where the whole shrunk inset would sit.
struct Peak {
  double score = 0.0;
  double origin_x = 0.0;
  double origin_y = 0.0;
  double ratio = 0.0;
  int row = 0;
  int column = 0;
  friend auto operator<=>(const Peak&, const Peak&) = default;
};

// Working size of a width x height picture at `factor`: each side rounded half
// to even, at least 1.
cv::Size _working_size(int width, int height, double factor);

// Clears, in the working-size 0/1 plane `allowed`, the rows and columns that the
// excluded box covers at `factor` (starts rounded down, ends up).
void _clear_excluded(cv::Mat& allowed, const Box& excluded, double factor);

// Tile row (or column) starts for a working extent: 6 % (5 %) to 66 % (65 %).
std::array<int, 3> _tile_starts(int extent, double low, double high);

// The full-resolution box of a supported peak (the shrunk inset's footprint
// grown by its pad, clipped to width x height), none when a side is under 24 px.
std::optional<Box> _peak_box(const Peak& peak, int inset_width, int inset_height, double factor, int width,
                             int height);

// Stage 3: the peaks best first (records compared field by field, descending);
// each peak that a second tile cell of its ratio supports within 4 working px
// gives its box unless the box is too small or the same as an earlier one.
std::vector<Box> _select_proposals(std::vector<Peak> peaks, int inset_width, int inset_height, double factor,
                                   int width, int height);

// Whether `next` overlaps `accepted` by more than 70 % of the smaller area.
bool _same(const Box& accepted, const Box& next);

}  // namespace inset
}  // namespace korvel::matching
