#pragma once
// Cutting one figure into its panels: a fixed sequence of image heuristics
// (shape boxes of three threshold masks, dark panels, the cells between dark
// divider lines, a title-block filter, container suppression and thin
// horizontal strips) that yields 2 to 64 panel units in reading order, or none.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::segmentation {

// The panels of one figure as child units (ids "<id>-panel-<n>", PNG bytes of
// the crop, `parent_id` the figure's id, `region` in top-level pixels), in
// reading order; empty when the figure is not split. Errors of decoding and
// encoding reach the caller.
std::vector<ItemPtr> propose_panels(const ImageItem& item);

namespace proposals {

// The steps of propose_panels after decoding: `rgb` is the item's picture
// (CV_8UC3, RGB order). propose_panels is open_image followed by this.
std::vector<ItemPtr> _panels_from_rgb(const ImageItem& item, const cv::Mat& rgb);

// Intersection over union; a union below 1 counts as 1, areas are not clamped.
double _iou(const Box& first, const Box& second);

// The bounding box of every contour of a mask (outer and hole boundaries alike),
// in the order the contours are found; no filtering.
std::vector<Box> _component_boxes(const cv::Mat& mask);

// Whether a box may be a panel of an image of the given size.
bool _valid_box(const Box& box, int width, int height);

// Boxes sorted into reading order (y1, x1, x2, y2), without near-duplicates
// (an overlap of 0.82 or more with an earlier survivor).
std::vector<Box> _deduplicate(const std::vector<Box>& boxes);

// The grid cells around every crossing of a full-page or symmetrically inset
// dark vertical rule with such a horizontal rule; each cell is a valid box.
std::vector<Box> _line_split_boxes(const cv::Mat& gray);

// Mutually non-overlapping regions (overlap at most 0.2), largest first; regions
// of equal area keep their order.
std::vector<Box> independent(const std::vector<Box>& regions);

// Exact area of the union of the boxes.
std::int64_t _union_area(const std::vector<Box>& boxes);

// The candidates without those whose independent inner boxes, or whose grid
// cells lying mostly inside them, cover 0.45 or more of their area.
std::vector<Box> _suppress_containers(const std::vector<Box>& boxes,
                                      const std::vector<Box>& grid_boxes = {});

// The boxes without wide blocks across the top of the figure that have two or
// more boxes below them and no scientific content; order kept.
std::vector<Box> _filter_title_boxes(const std::vector<Box>& boxes, const cv::Mat& rgb);

// Whether an RGB image (usually a crop) shows edges together with colour or fine
// structure spread over most of it; a high-contrast image always does.
bool _has_scientific_content(const cv::Mat& rgb);

// Counts of integer values in [lo, hi]. Its median and percentiles equal those
// of util::median and util::percentile over the same values, without copying
// and sorting every pixel of a large crop. Both throw on an empty histogram.
class IntegerHistogram {
 public:
  IntegerHistogram(int lo, int hi);
  void add(int value) {
    ++counts_[static_cast<std::size_t>(value - lo_)];
    ++total_;
  }
  std::uint64_t size() const { return total_; }
  double median() const;
  double percentile(double p) const;
  double population_stddev() const;

 private:
  int lo_;
  std::vector<std::int64_t> counts_;
  std::uint64_t total_ = 0;
};

// Every value of an 8-bit matrix (all channels, any layout).
IntegerHistogram byte_histogram(const cv::Mat& m);

}  // namespace proposals
}  // namespace korvel::segmentation
