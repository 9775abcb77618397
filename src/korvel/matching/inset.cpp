// Zoomed-inset source proposals by a multi-scale tile search.
#include "korvel/matching/inset.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "korvel/util/numeric.hpp"

namespace korvel::matching {

namespace inset {

namespace {

// A double cut to an int without overflow (the inputs are pixel coordinates).
int to_int(double value) {
  // Casting a double outside the range of int is undefined behaviour, so the value is limited
  // first.
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(value, lo, hi));
}

// Zoom hypotheses: how large the inset's content would appear in the image. All lie below 1, as
// the source of an enlargement is smaller than the inset.
constexpr std::array<double, 7> kRatios = {0.2, 0.25, 1.0 / 3.0, 0.4, 0.5, 2.0 / 3.0, 0.8};

}  // namespace

cv::Size _working_size(int width, int height, double factor) {
  const auto side = [factor](int extent) {
    // Rounds halves to even, so 45 * 0.5 = 22.5 becomes 22, and keeps at least one pixel for
    // cv::resize.
    return static_cast<int>(std::max<std::int64_t>(1, util::round_half_even(extent * factor)));
  };
  return cv::Size(side(width), side(height));
}

// Rounds outwards so that partly covered pixels are cleared too: rows 11 to 21 at factor 0.5 clear
// 5 up to, but not including, 11.
void _clear_excluded(cv::Mat& allowed, const Box& excluded, double factor) {
  const int rows = allowed.rows, cols = allowed.cols;
  const int r0 = std::max(0, to_int(std::trunc(excluded.y1 * factor)));
  const int r1 = std::min(rows, to_int(std::ceil(excluded.y2 * factor)));
  const int c0 = std::max(0, to_int(std::trunc(excluded.x1 * factor)));
  const int c1 = std::min(cols, to_int(std::ceil(excluded.x2 * factor)));
  if (r0 < r1 && c0 < c1) allowed(cv::Range(r0, r1), cv::Range(c0, c1)).setTo(0);
}

// Start, midpoint and end of the given range: extent 200 with 0.06 and 0.66 gives 12, 72 and 132.
std::array<int, 3> _tile_starts(int extent, double low, double high) {
  const double a = low * extent, b = high * extent;
  return {to_int(std::trunc(a)), to_int(std::trunc(a + 1 * (b - a) / 2)), to_int(std::trunc(b))};
}

// Turns a peak into a padded box in full-size pixels. A 200 by 100 inset at ratio 0.5, origin (50,
// 40) and factor 0.5 gets pad 4 and spans x from 92 to 308 and y from 72 to 188. What remains
// after clipping must measure at least 24 pixels each way.
std::optional<Box> _peak_box(const Peak& peak, int inset_width, int inset_height, double factor, int width,
                             int height) {
  const double pad = std::max(4.0, 0.06 * std::min(inset_width, inset_height) * peak.ratio);
  const int x0 = std::max(0, to_int(std::trunc((peak.origin_x - pad) / factor)));
  const int y0 = std::max(0, to_int(std::trunc((peak.origin_y - pad) / factor)));
  const int x1 = std::min(width, to_int(std::ceil((peak.origin_x + inset_width * peak.ratio + pad) / factor)));
  const int y1 = std::min(height, to_int(std::ceil((peak.origin_y + inset_height * peak.ratio + pad) / factor)));
  if (std::min(x1 - x0, y1 - y0) < 24) return std::nullopt;
  return Box{x0, y0, x1, y1};
}

// Compares the intersection with the smaller box, so a box inside another counts as the same. The
// product is formed in 64 bits because two int sides can overflow.
bool _same(const Box& accepted, const Box& next) {
  const std::int64_t inter = std::int64_t(std::max(0, std::min(accepted.x2, next.x2) - std::max(accepted.x1, next.x1))) *
                             std::int64_t(std::max(0, std::min(accepted.y2, next.y2) - std::max(accepted.y1, next.y1)));
  const std::int64_t smaller = std::max<std::int64_t>(1, std::min(accepted.area(), next.area()));
  return static_cast<double>(inter) / static_cast<double>(smaller) > 0.7;
}

std::vector<Box> _select_proposals(std::vector<Peak> peaks, int w, int h, double factor, int W, int H) {
  std::sort(peaks.begin(), peaks.end(), std::greater<>());
  std::vector<Box> proposals;
  for (const Peak& peak : peaks) {
    // A peak needs support from a second tile that, at the same ratio, puts the inset's origin
    // within 4 pixels. The peak finds itself too, hence the minimum of 2.
    std::set<std::pair<int, int>> cells;
    for (const Peak& other : peaks) {
      if (other.ratio == peak.ratio && std::abs(other.origin_x - peak.origin_x) <= 4 &&
          std::abs(other.origin_y - peak.origin_y) <= 4)
        cells.emplace(other.row, other.column);
    }
    if (cells.size() < 2) continue;
    const std::optional<Box> box = _peak_box(peak, w, h, factor, W, H);
    if (!box) continue;
    if (std::any_of(proposals.begin(), proposals.end(), [&](const Box& b) { return _same(b, *box); }))
      continue;
    proposals.push_back(*box);
  }
  return proposals;
}

}  // namespace inset

std::vector<Box> propose_zoom_sources(const cv::Mat& gray, const cv::Mat& inset_gray, const cv::Mat& valid,
                                      const Box& excluded) {
  using inset::Peak;
  if (std::min(inset_gray.rows, inset_gray.cols) < 80 || std::min(gray.rows, gray.cols) < 100) return {};
  const int W = gray.cols, H = gray.rows;
  // Limits the longer side to 900 without ever enlarging: 1800 gives 0.5. The inset shrinks by the
  // same factor, which keeps the ratios valid.
  const double factor = std::min(1.0, 900.0 / std::max(W, H));

  const cv::Size work = inset::_working_size(W, H, factor);
  cv::Mat image, target, allowed;
  cv::resize(gray, image, work, 0, 0, cv::INTER_AREA);
  cv::resize(inset_gray, target, inset::_working_size(inset_gray.cols, inset_gray.rows, factor), 0, 0,
             cv::INTER_AREA);
  // The comparison yields 255; masking with 1 makes the integral image count pixels.
  // Nearest-neighbour resizing then keeps the values at 0 and 1.
  cv::Mat valid01 = (valid != 0) & 1;
  cv::resize(valid01, allowed, work, 0, 0, cv::INTER_NEAREST);
  inset::_clear_excluded(allowed, excluded, factor);
  cv::Mat integral;
  cv::integral(allowed, integral, CV_32S);

  const int h = target.rows, w = target.cols;
  const int tile = std::max(24, std::min(h, w) / 4);
  if (tile > std::min(h, w)) return {};
  const std::array<int, 3> ys = inset::_tile_starts(h, 0.06, 0.66);
  const std::array<int, 3> xs = inset::_tile_starts(w, 0.05, 0.65);

  std::vector<Peak> peaks;
  for (double ratio : inset::kRatios) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const int y = ys[i], x = xs[j];
        const cv::Mat patch = target(cv::Range(y, std::min(h, y + tile)), cv::Range(x, std::min(w, x + tile)));
        cv::Mat templ;
        cv::resize(patch, templ, cv::Size(), ratio, ratio, cv::INTER_AREA);
        const int th = templ.rows, tw = templ.cols;
        if (std::min(th, tw) < 12 || th >= image.rows || tw >= image.cols) continue;
        cv::Scalar mean, deviation;
        cv::meanStdDev(templ, mean, deviation);
        // A nearly flat patch has too little contrast for a normalised correlation to mean much.
        if (deviation[0] < 6) continue;
        cv::Mat scores;
        cv::matchTemplate(image, templ, scores, cv::TM_CCOEFF_NORMED);
        const double needed = 0.65 * th * tw;
        for (int p = 0; p < scores.rows; ++p) {
          float* row = scores.ptr<float>(p);
          const int* top = integral.ptr<int>(p);
          const int* bottom = integral.ptr<int>(p + th);
          for (int q = 0; q < scores.cols; ++q) {
            // The integral image has one extra row and column, so four corner reads give the
            // allowed pixels under the template. Windows less than 65 percent allowed get the
            // lowest possible score and cannot reach 0.7.
            const int covered = bottom[q + tw] - top[q + tw] - bottom[q] + top[q];
            if (covered < needed) row[q] = -1.0f;
          }
        }
        double best = 0.0;
        cv::Point at;
        cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
        // Subtracting the tile's scaled offset gives the origin of the whole inset, which makes
        // tiles comparable: a tile at x = 72 found at 86 with ratio 0.5 puts it at 50.
        if (best >= 0.7) peaks.push_back(Peak{best, at.x - x * ratio, at.y - y * ratio, ratio, i, j});
      }
    }
  }

  return inset::_select_proposals(std::move(peaks), w, h, factor, W, H);
}

}  // namespace korvel::matching
