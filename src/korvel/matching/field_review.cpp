/*
 * Looks for panels of one figure that show the same structure, by registering normalised
 * brightness planes instead of comparing pixels. review_fields supplies the picture loading and
 * the assessment to _review_fields, which groups units by figure, drops overlapping panels and
 * asks _prepare for a plane of each remaining one. _assess then tries the second plane in eight
 * turns; assess_turn registers and measures each turn, and _grade turns the measures into a
 * strength. Strengths that link panels build a graph, and every pair inside a connected set
 * becomes a Match. verify_field_pair uses the same preparation and assessment for two pictures
 * without the grouping.
 */
#include "korvel/matching/field_review.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "korvel/errors.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching {
namespace field_review {
namespace {

constexpr int kInterior = SIZE - 2 * MARGIN;  // 152
// Applies to normalised planes, whose values run from 0 to 1. _prepare and assess_turn share it,
// so both mean the same pixels by foreground.
constexpr double kForeground = 0.25;

std::vector<double> values_of(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  // The vector is filled from one pointer over total() values, which is valid only when the rows
  // lie without gaps.
  if (!d.isContinuous()) d = d.clone();
  return std::vector<double>(d.ptr<double>(), d.ptr<double>() + d.total());
}

double population_stddev_of(const cv::Mat& m) { return util::population_stddev(values_of(m)); }

double fraction_above(const cv::Mat& m, double level) {
  // The comparison is strict, so a pixel equal to the level is not counted. The plane must have
  // one channel and at least one pixel, because its size is the divisor.
  const cv::Mat above = m > level;
  return static_cast<double>(cv::countNonZero(above)) / static_cast<double>(m.total());
}

// Per-pixel largest and smallest channel of a 3-channel image, in its own type.
void channel_extremes(const cv::Mat& rgb, cv::Mat& hi, cv::Mat& lo) {
  cv::Mat ch[3];
  cv::split(rgb, ch);
  hi = cv::max(cv::max(ch[0], ch[1]), ch[2]);
  lo = cv::min(cv::min(ch[0], ch[1]), ch[2]);
}

// Returns a view on the same pixels, not a copy, so callers that need an independent array clone
// it.
cv::Mat interior(const cv::Mat& m) { return m(cv::Rect(MARGIN, MARGIN, kInterior, kInterior)); }

cv::Mat residual_of(const cv::Mat& plane) {
  cv::Mat blurred;
  // A zero kernel size lets OpenCV derive it from the sigma of 6. Subtracting the blur removes
  // broad brightness changes and keeps finer detail, so two panels cannot agree here merely by
  // being bright in the same area.
  cv::GaussianBlur(plane, blurred, cv::Size(0, 0), 6);
  return plane - blurred;
}


cv::Point2d apply(const cv::Matx23d& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

cv::Matx23d to_matx(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  // The constructor reads six consecutive doubles, so the matrix has to be converted to CV_64F
  // first.
  return cv::Matx23d(d.ptr<double>());
}

// Guards against registrations that converged on a meaningless warp. The inputs are already
// turned, so only a modest remaining affine change is accepted.
bool plausible(const cv::Matx23d& w) {
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(w.val[i])) return false;
  }
  const double det = w(0, 0) * w(1, 1) - w(0, 1) * w(1, 0);
  // A determinant of zero collapses the plane and a negative one mirrors it. Writing the test as a
  // negation rejects not-a-number too.
  if (!(det > 0)) return false;
  cv::Matx22d linear(w(0, 0), w(0, 1), w(1, 0), w(1, 1));
  cv::Mat singular;
  // The singular values are the largest and smallest stretch in any direction, so shear and uneven
  // scaling are limited along with plain zoom. A warp that stretches x by 1.2 and shrinks y to 0.7
  // fails on the 0.7.
  cv::SVD::compute(cv::Mat(linear), singular, cv::SVD::NO_UV);
  const double s_max = std::max(singular.at<double>(0), singular.at<double>(1));
  const double s_min = std::min(singular.at<double>(0), singular.at<double>(1));
  if (s_min < 0.75 || s_max > 1.3) return false;
  // The centre of pixel indices 0 to 191 is 95.5. Measuring the shift there, not from the
  // translation column, keeps scaling about the origin from counting as movement; up to 48 pixels
  // is allowed.
  const cv::Point2d centre(95.5, 95.5);
  const cv::Point2d moved = apply(w, centre);
  return std::hypot(moved.x - centre.x, moved.y - centre.y) <= SIZE * 0.25;
}

// Quarter turns only rearrange pixels, so they need no interpolation. They agree with the matrix
// _assess builds about 95.5: at 90 degrees pixel (10, 20) moves to (20, 181) either way, so the
// inverse matrix is valid for every angle. Diagonal turns are interpolated and lose the corners
// that leave the square.
cv::Mat turned(const cv::Mat& plane, int angle, const cv::Mat& turning) {
  cv::Mat out;
  switch (angle) {
    case 0: return plane.clone();
    case 90: cv::rotate(plane, out, cv::ROTATE_90_COUNTERCLOCKWISE); return out;
    case 180: cv::rotate(plane, out, cv::ROTATE_180); return out;
    case 270: cv::rotate(plane, out, cv::ROTATE_90_CLOCKWISE); return out;
    default: cv::warpAffine(plane, out, turning, cv::Size(SIZE, SIZE)); return out;
  }
}

// The measured assessment of one turn, or nothing when its warp is implausible.
// OpenCV errors propagate to the caller, which discards the turn.
std::optional<FieldAssessment> assess_turn(const cv::Mat& first, const cv::Mat& rotated, int angle,
                                           const cv::Matx23d& inverse_turning) {
  const cv::TermCriteria forward_criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 70, 0.0001);
  const cv::TermCriteria backward_criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 40, 0.0001);

  cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
  // ECC refines from the identity and yields a warp from coordinates of the first plane to
  // coordinates of the rotated one. The later steps depend on this direction.
  cv::findTransformECC(first, rotated, warp, cv::MOTION_AFFINE, forward_criteria, cv::noArray(), 5);
  const cv::Matx23d w = to_matx(warp);
  if (!plausible(w)) return std::nullopt;

  cv::Mat aligned;
  // The warp already leads from output to input pixels, hence WARP_INVERSE_MAP; without that flag
  // OpenCV would invert it first.
  cv::warpAffine(rotated, aligned, warp, cv::Size(SIZE, SIZE), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar(0));

  cv::Mat back;
  // The backward registration starts at the inverse of the forward result and swaps the roles of
  // the planes. A stable match comes back to nearly the same points, while a chance one tends to
  // drift.
  cv::invertAffineTransform(warp, back);
  back.convertTo(back, CV_32F);
  cv::findTransformECC(rotated, first, back, cv::MOTION_AFFINE, backward_criteria, cv::noArray(), 5);
  const cv::Matx23d bw = to_matx(back);

  // Keeps the worst round trip among nine points spread over the plane, so a warp that fits one
  // part only is noticed.
  double cycle = 0.0;
  for (const double y : {40.0, 96.0, 152.0}) {
    for (const double x : {40.0, 96.0, 152.0}) {
      const cv::Point2d p(x, y);
      const cv::Point2d q = apply(bw, apply(w, p));
      cycle = std::max(cycle, std::hypot(q.x - p.x, q.y - p.y));
    }
  }

  const cv::Mat inner_a = interior(first);
  const cv::Mat inner_b = interior(aligned);
  // A negative correlation means opposite brightness and is reported as 0.
  const double correlation = std::clamp(_corr(inner_a, inner_b), 0.0, 1.0);

  const cv::Mat residual_a = residual_of(first);
  const cv::Mat residual_b = residual_of(aligned);
  // Starts 28 pixels in and is 136 wide. Staying 8 pixels inside the interior keeps out most of
  // the false detail that the blur creates where the zeroed frame meets the picture.
  const cv::Rect window(MARGIN + 8, MARGIN + 8, SIZE - 2 * (MARGIN + 8), SIZE - 2 * (MARGIN + 8));
  const double structure = std::max(0.0, _corr(residual_a(window), residual_b(window)));

  const cv::Mat fg_a = inner_a > kForeground;
  const cv::Mat fg_b = inner_b > kForeground;
  const double both = cv::countNonZero(fg_a & fg_b);
  const double either = cv::countNonZero(fg_a | fg_b);
  // The floor of one avoids dividing by zero when neither plane has foreground; the ratio is then
  // 0.
  const double signal_iou = both / std::max(1.0, either);

  FieldAssessment out;
  std::set<int> rows, cols;
  // Four tiles of 38 pixels cover the 152-pixel interior exactly.
  constexpr int kTile = 38;
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      const int x = MARGIN + kTile * col;
      const int y = MARGIN + kTile * row;
      const cv::Rect tile(x, y, kTile, kTile);
      const cv::Mat ta = first(tile), tb = aligned(tile);
      // Both tiles must have contrast and at least a tenth of foreground before they are
      // correlated. Otherwise two nearly empty tiles could agree through noise alone.
      if (std::min(population_stddev_of(ta), population_stddev_of(tb)) < 0.08) continue;
      if (std::min(fraction_above(ta, kForeground), fraction_above(tb, kForeground)) < 0.1) continue;
      if (_corr(ta, tb) < 0.6) continue;
      if (_corr(residual_a(tile), residual_b(tile)) < 0.35) continue;
      const cv::Point2d corners[4] = {{double(x), double(y)},
                                      {double(x + kTile), double(y)},
                                      {double(x), double(y + kTile)},
                                      {double(x + kTile), double(y + kTile)}};
      bool inside = true;
      cv::Point2d own[4];
      for (int i = 0; i < 4 && inside; ++i) {
        const cv::Point2d m = apply(w, corners[i]);
        // A tile whose image reaches into the rotated plane's frame is dropped, because the frame
        // was zeroed and holds no picture.
        inside = m.x >= MARGIN && m.x <= SIZE - MARGIN && m.y >= MARGIN && m.y <= SIZE - MARGIN;
        // m lies in the turned plane. Undoing the turn gives coordinates in the second panel as it
        // was supplied, which is what the reported region needs.
        own[i] = apply(inverse_turning, m);
      }
      if (!inside) continue;
      // These start outside the range 0 to 1, so the first accepted corner replaces all four.
      double x_lo = 2, y_lo = 2, x_hi = -1, y_hi = -1;
      for (auto& p : own) {
        p.x /= SIZE;
        p.y /= SIZE;
        if (p.x < 0 || p.x > 1 || p.y < 0 || p.y > 1) inside = false;
        x_lo = std::min(x_lo, p.x);
        y_lo = std::min(y_lo, p.y);
        x_hi = std::max(x_hi, p.x);
        y_hi = std::max(y_hi, p.y);
      }
      if (!inside) continue;
      out.regions.push_back({double(x) / SIZE, double(y) / SIZE, double(x + kTile) / SIZE,
                             double(y + kTile) / SIZE, x_lo, y_lo, x_hi, y_hi});
      rows.insert(row);
      cols.insert(col);
    }
  }
  // Four agreeing tiles in a single row are not enough: rows would have size 1. This stops one
  // shared band from passing for a shared field.
  const bool distributed = rows.size() >= 2 && cols.size() >= 2;
  out.grade = _grade(correlation, structure, signal_iou, out.regions.size(), distributed, cycle);
  out.correlation = correlation;
  out.signal_iou = signal_iou;
  out.cycle_error = cycle;
  out.rotation = angle;
  out.structure_correlation = structure;
  return out;
}

// Tests the dynamic type, so classes derived from these three are skippable as well. A
// cv::Exception is none of them and is rethrown by the caller.
bool is_skippable(const std::exception& error) {
  return dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
         dynamic_cast<const OsError*>(&error) != nullptr ||
         dynamic_cast<const std::system_error*>(&error) != nullptr;
}

const char* kExplanationTail =
    "。依据去颜色后的主体形态配准，不代表像素复制，也不认定学术不端。框选为直接通过局部结构核验的分块；"
    "弱证据或未通过的组合仅供排查，不能用其他配对推定成立。";

Match review_match(const ItemPtr& a, const ItemPtr& b, const FieldAssessment& result, std::size_t panels) {
  Evidence e(0, 0, 0, 0, 0, 0, 0, 0);
  e.set_method(wording::Method::kFieldReview);
  e.set_reason(wording::Reason::kSameFieldDirectReview);
  e.registration_correlation = result.correlation;
  e.signal_iou = result.signal_iou;
  e.gradient_correlation = result.structure_correlation;
  e.cycle_error = result.cycle_error;
  e.validated_tiles = static_cast<std::int64_t>(result.regions.size());
  e.set_strength(result.grade);
  e.field_rotation = result.rotation;
  e.field_regions = result.regions;
  // The count is the size of the linked set, not of all panels in the figure.
  std::string explanation = "本组 " + std::to_string(panels) + " 张面板的每一种组合均独立核验；本对证据" +
                            result.strength() + kExplanationTail;
  return Match{a, b, result.correlation, wording::RiskGrade::kFieldReview,
               wording::Transformation::field_review(result.grade), std::move(e), std::move(explanation)};
}

}  // namespace

std::optional<Plane> _prepare(const cv::Mat& rgb) {
  if (rgb.dims != 2 || rgb.type() != CV_8UC3) return std::nullopt;
  if (std::min(rgb.rows, rgb.cols) < 80) return std::nullopt;

  cv::Mat small;
  // The aspect ratio is not kept: a 400 x 100 panel also becomes a square. Regions are therefore
  // reported as fractions of width and height, not as pixels.
  cv::resize(rgb, small, cv::Size(SIZE, SIZE), 0, 0, cv::INTER_AREA);
  cv::Mat small_f;
  small.convertTo(small_f, CV_32F);
  cv::Mat hi, lo;
  channel_extremes(small_f, hi, lo);
  const cv::Mat spread = hi - lo;  // float, whole plane

  const double colored_fraction = fraction_above(interior(spread), 18.0);
  // The interior has 23104 pixels, so at least 578 of them must exceed the spread. A few tinted
  // pixels do not make a panel coloured.
  const bool colored = colored_fraction > 0.025;

  cv::Mat plane = hi.clone();
  {
    std::vector<float> inner;
    const cv::Mat core = interior(plane);
    for (int r = 0; r < core.rows; ++r) {
      const float* row = core.ptr<float>(r);
      inner.insert(inner.end(), row, row + core.cols);
    }
    // Measured on the unblurred brightness, before anything is erased, so that removing bright
    // pixels cannot make a light page look like a dark field.
    if (util::median(std::span<const float>(inner)) > 140.0f) return std::nullopt;
  }
  if (colored) {
    // In a coloured panel, bright pixels almost without colour, such as white lettering, are
    // erased. An uncoloured panel skips this step, since its signal is neutral too and would be
    // erased with them.
    const cv::Mat neutral = (spread < 15.0f) & (plane > 150.0f);
    plane.setTo(0.0f, neutral);
  }
  cv::GaussianBlur(plane, plane, cv::Size(0, 0), 3);

  const std::vector<double> inner = values_of(interior(plane));
  const double p_lo = util::percentile(inner, 20);
  const double p_hi = util::percentile(inner, 99);
  // Fewer than 8 brightness levels between the percentiles is treated as flat. The check also
  // keeps the divisor below from being zero.
  if (p_hi - p_lo < 8) return std::nullopt;

  cv::Mat normalized(plane.size(), CV_32F);
  const float f_lo = static_cast<float>(p_lo), f_range = static_cast<float>(p_hi - p_lo);
  for (int r = 0; r < plane.rows; ++r) {
    const float* in = plane.ptr<float>(r);
    float* out = normalized.ptr<float>(r);
    // With p_lo 10 and p_hi 110, a value of 60 becomes 0.5 and one of 130 is cut to 1. Using the
    // 99th percentile keeps a few glaring pixels from squeezing the rest.
    for (int c = 0; c < plane.cols; ++c) out[c] = std::clamp((in[c] - f_lo) / f_range, 0.0f, 1.0f);
  }
  normalized.rowRange(0, MARGIN).setTo(0.0f);
  normalized.rowRange(SIZE - MARGIN, SIZE).setTo(0.0f);
  normalized.colRange(0, MARGIN).setTo(0.0f);
  normalized.colRange(SIZE - MARGIN, SIZE).setTo(0.0f);

  const cv::Mat core = interior(normalized).clone();
  const double f = fraction_above(core, kForeground);
  // Sparse specks give registration too little to hold on to, and a nearly full plane has too
  // little background to compare shapes.
  if (f < 0.07 || f > 0.85) return std::nullopt;
  if (population_stddev_of(core) < 0.1) return std::nullopt;
  const cv::Mat residual = residual_of(core);  // blurred as its own 152 x 152 array
  if (population_stddev_of(residual(cv::Rect(8, 8, kInterior - 16, kInterior - 16))) < 0.025) {
    return std::nullopt;
  }
  return Plane{normalized, colored};
}

double _corr(const cv::Mat& a, const cv::Mat& b) {
  if (a.total() != b.total()) throw std::invalid_argument("arrays must have the same number of elements");
  std::vector<double> x = values_of(a), y = values_of(b);
  if (x.empty()) return 0.0;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= double(x.size());
  my /= double(y.size());
  double dot = 0, nx = 0, ny = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    dot += dx * dy;
    nx += dx * dx;
    ny += dy * dy;
  }
  // For a constant array every deviation is zero, so the dot product is zero and the floor on the
  // divisor turns 0/0 into 0.
  return dot / std::max(1e-9, std::sqrt(nx) * std::sqrt(ny));
}

// The tiers are tried from the top and each needs all its conditions. Correlation 0.85, structure
// 0.5, overlap 0.5 and five distributed tiles with cycle 2 miss strong on structure and come out
// medium. Weak rests on correlation alone.
wording::FieldStrength _grade(double correlation, double structure_correlation, double signal_iou, std::size_t tiles,
                   bool distributed, double cycle) {
  using wording::FieldStrength;
  if (correlation >= 0.8 && structure_correlation >= 0.55 && signal_iou >= 0.45 && tiles >= 4 &&
      distributed && cycle <= 3) {
    return FieldStrength::kStrong;
  }
  if (correlation >= 0.6 && structure_correlation >= 0.45 && signal_iou >= 0.25 && tiles >= 3 &&
      distributed && cycle <= 5) {
    return FieldStrength::kMedium;
  }
  if (correlation >= 0.35) return FieldStrength::kWeak;
  return FieldStrength::kFailed;
}

FieldAssessment _assess(const std::optional<Plane>& a, const std::optional<Plane>& b) {
  FieldAssessment best;
  if (!a || !b) return best;
  for (const int angle : {0, 90, 180, 270, 45, 135, 225, 315}) {
    const cv::Mat turning = cv::getRotationMatrix2D(cv::Point2f(95.5f, 95.5f), angle, 1.0);
    cv::Mat inverse;
    cv::invertAffineTransform(turning, inverse);
    const cv::Mat rotated = turned(b->data, angle, turning);
    std::optional<FieldAssessment> found;
    try {
      found = assess_turn(a->data, rotated, angle, to_matx(inverse));
    } catch (const cv::Exception& error) {
      if (error.code == cv::Error::StsNoMem) throw;  // not a property of this turn
      // ECC throws when it cannot converge; that only rules out this turn, and the remaining ones
      // are still tried.
      continue;
    }
    if (!found) continue;
    const auto key = std::make_pair(wording::strength_rank(found->grade), found->correlation);
    // Rank is compared before correlation, so a higher-ranked turn wins even with a lower
    // correlation. The comparison is strict, so on a tie the earlier angle stays. A failed turn
    // with positive correlation can still replace the empty record and bring its measures along.
    if (key > std::make_pair(wording::strength_rank(best.grade), best.correlation)) best = std::move(*found);
  }
  return best;
}

std::int64_t _overlap(const Box& a, const Box& b) {
  // Negative extents are cut to 0 before multiplying; otherwise two negative sides would give a
  // positive area. Boxes (0,0,10,10) and (5,5,20,20) overlap by 25.
  const std::int64_t w = std::max(0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const std::int64_t h = std::max(0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  return w * h;
}

std::vector<Match> _review_fields(const std::vector<ItemPtr>& items, const PlaneFn& plane_of,
                                  const AssessFn& assess) {
  using Key = std::tuple<std::string, std::optional<int>, std::string>;
  // The map sorts by key, so this list keeps the order in which the figures first appeared.
  std::vector<Key> order;
  std::map<Key, std::vector<ItemPtr>> groups;
  for (const ItemPtr& item : items) {
    if (!item || !item->parent_id() || item->parent_id()->empty() || !item->region()) continue;
    Key key{item->source().string(), item->page(), *item->parent_id()};
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(item);
  }

  std::vector<Match> result;
  for (const Key& key : order) {
    std::vector<ItemPtr> units = groups[key];
    // Larger panels are considered first and so win over smaller ones that overlap them. The
    // stable sort leaves panels of equal area in input order.
    std::stable_sort(units.begin(), units.end(), [](const ItemPtr& x, const ItemPtr& y) {
      return x->region()->area() > y->region()->area();
    });
    std::vector<ItemPtr> panels;
    for (const ItemPtr& unit : units) {
      const Box& box = *unit->region();
      const bool covered = std::any_of(panels.begin(), panels.end(), [&](const ItemPtr& kept) {
        // The share is taken of the box under test. A 100 x 100 panel with 1600 pixels already
        // covered is dropped; one with exactly 1500 stays.
        return double(_overlap(box, *kept->region())) > 0.15 * double(box.area());
      });
      if (!covered) panels.push_back(unit);
    }

    std::vector<std::pair<ItemPtr, Plane>> prepared;
    for (const ItemPtr& unit : panels) {
      std::optional<Plane> plane;
      try {
        plane = plane_of(*unit);
      } catch (const std::exception& error) {
        if (!is_skippable(error)) throw;
        continue;
      }
      if (plane) prepared.emplace_back(unit, std::move(*plane));
    }

    const std::size_t n = prepared.size();
    std::map<std::pair<std::size_t, std::size_t>, FieldAssessment> direct;
    std::vector<std::set<std::size_t>> graph(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        // Two uncoloured panels are not assessed on their own and cannot start a set. They can
        // still end up together when a coloured panel links to both.
        if (!prepared[i].second.colored && !prepared[j].second.colored) continue;
        FieldAssessment found = assess(prepared[i].second, prepared[j].second);
        if (wording::links_panels(found.grade)) {
          graph[i].insert(j);
          graph[j].insert(i);
        }
        // Results that do not link are kept too, so the reporting below can reuse them without
        // another registration.
        direct.emplace(std::make_pair(i, j), std::move(found));
      }
    }

    std::vector<bool> seen(n, false);
    for (std::size_t start = 0; start < n; ++start) {
      if (seen[start] || graph[start].empty()) continue;
      // The set keeps indices ascending, so i is smaller than j for every reported pair, matching
      // how the keys of direct were written.
      std::set<std::size_t> component{start};
      std::vector<std::size_t> stack{start};
      while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        for (const std::size_t next : graph[at]) {
          if (component.insert(next).second) stack.push_back(next);
        }
      }
      for (const std::size_t member : component) seen[member] = true;
      const std::vector<std::size_t> members(component.begin(), component.end());
      for (std::size_t x = 0; x < members.size(); ++x) {
        for (std::size_t y = x + 1; y < members.size(); ++y) {
          const std::size_t i = members[x], j = members[y];
          const auto found = direct.find({i, j});
          // A pair absent from direct consists of two uncoloured panels joined through others. For
          // grey panels G and H both linked to merge M, G with H is assessed only here, and is
          // reported whatever its grade.
          const FieldAssessment assessment =
              found != direct.end() ? found->second : assess(prepared[i].second, prepared[j].second);
          result.push_back(review_match(prepared[i].first, prepared[j].first, assessment, members.size()));
        }
      }
    }
  }
  return result;
}

}  // namespace field_review

std::vector<Match> review_fields(const std::vector<ItemPtr>& items) {
  return field_review::_review_fields(
      items, [](const ImageItem& item) { return field_review::_prepare(input::open_image(item)); },
      [](const field_review::Plane& a, const field_review::Plane& b) {
        return field_review::_assess(a, b);
      });
}

FieldAssessment verify_field_pair(const cv::Mat& rgb_a, const cv::Mat& rgb_b) {
  // Nothing is caught around the preparation here, so its errors reach the caller.
  const auto a = field_review::_prepare(rgb_a);
  const auto b = field_review::_prepare(rgb_b);
  return field_review::_assess(a, b);
}

}  // namespace korvel::matching
