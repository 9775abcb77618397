#pragma once
// Same-field-of-view review: panels cut from one figure that show one field of
// view more than once (single fluorescence channels and their merge) are no
// pixel copies, yet a reader must look at them. Each panel becomes a colour-free
// structure plane (its brightest channel, contrast-normalised, 192 x 192); pairs
// of planes are registered by ECC under eight turns and graded 强/中/弱/未通过;
// panels linked by 强 or 中 form sets, and every pair of a set is reported.
//
// Errors: review_fields skips a panel whose picture fails to open or prepare with
// an operating-system error (OsError, std::system_error) or a value error
// (std::invalid_argument, InputError included); every other error, OpenCV's
// outside the guarded registration steps among them, reaches the caller.
// Nothing is cached or kept between calls; all operations may run on any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching {

// Outcome of registering two field-review planes. The default record stands for
// "nothing found".
struct FieldAssessment {
  wording::FieldStrength grade = wording::FieldStrength::kFailed;
  // The grade's text: "强", "中", "弱" or "未通过".
  std::string strength() const { return wording::strength_text(grade); }
  double correlation = 0.0;         // interiors after registration, clamped to 0..1
  double signal_iou = 0.0;          // foreground (> 0.25) overlap of the interiors
  double cycle_error = 999.0;       // forward-then-backward drift in plane pixels; 999: not measured
  std::int64_t rotation = 0;        // counter-clockwise turn of the second plane: 0, 90, ..., 315
  // Agreeing tiles, each (x1, y1, x2, y2) in the first panel then the bounding box
  // of its image in the second, all as fractions of the panel's width and height.
  std::vector<std::vector<double>> regions;
  double structure_correlation = 0.0;  // fine-detail residuals in the inner window, >= 0
  friend bool operator==(const FieldAssessment&, const FieldAssessment&) = default;
};

// The review matches of the panels among `items` (units with a non-empty
// parent_id and a region), figure by figure in first-seen order. Risk
// "同视野核验", method "field-review"; the units become the matches' sides.
std::vector<Match> review_fields(const std::vector<ItemPtr>& items);

// The assessment of two 8-bit RGB images given directly (no colour gate);
// the default assessment when either yields no plane.
FieldAssessment verify_field_pair(const cv::Mat& rgb_a, const cv::Mat& rgb_b);

namespace field_review {

inline constexpr int SIZE = 192;   // side of every plane
inline constexpr int MARGIN = 20;  // frame excluded from statistics and zero in a plane

// The colour-free structure plane of one panel.
struct Plane {
  cv::Mat data;          // CV_32FC1 SIZE x SIZE, values 0..1, frame exactly 0
  bool colored = false;  // more than 2.5 % of the interior has a channel spread above 18
};

// The plane of an 8-bit RGB picture, or nothing when it does not look like
// structure on a dark background (any other type, a side under 80 pixels, a
// bright background, flat, too little or too much foreground, no fine detail).
std::optional<Plane> _prepare(const cv::Mat& rgb);

// Pearson correlation of the values of two arrays of equal element count, in
// double; 0.0 when either is constant. Throws std::invalid_argument when the
// counts differ.
double _corr(const cv::Mat& a, const cv::Mat& b);

// The grade of one registered turn from its measures.
wording::FieldStrength _grade(double correlation, double structure_correlation, double signal_iou,
                   std::size_t tiles, bool distributed, double cycle);

// The best of eight turns of `b` registered onto `a` (a is the reference).
FieldAssessment _assess(const std::optional<Plane>& a, const std::optional<Plane>& b);

// Intersection area of two boxes (0 when they only touch or lie apart).
std::int64_t _overlap(const Box& a, const Box& b);

// The review with its two outside steps replaceable: the plane of one unit
// (by default open_image then _prepare) and the assessment of two planes.
using PlaneFn = std::function<std::optional<Plane>(const ImageItem&)>;
using AssessFn = std::function<FieldAssessment(const Plane&, const Plane&)>;
std::vector<Match> _review_fields(const std::vector<ItemPtr>& items, const PlaneFn& plane_of,
                                  const AssessFn& assess);

}  // namespace field_review
}  // namespace korvel::matching
