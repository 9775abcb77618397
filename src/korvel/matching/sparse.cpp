/*
 * Finds the same scattered coloured objects in two mostly dark pictures, one colour channel at a
 * time, and allows only a shift between them. verify_sparse_channels tries a against b and then b
 * against a; each direction brings both to one work size, prepares a normalised plane and a
 * validity mask per channel, aligns the planes and demands that several separate objects agree.
 * The recall half works on 96 x 96 planes: phase_neighbor_pairs proposes pairs of pictures and
 * recall_score rates two of them. Optional memos keep medians and prepared planes between calls.
 */
#include "korvel/matching/sparse.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "korvel/features/pixels.hpp"
#include "korvel/matching/masks.hpp"
#include "korvel/matching/session_caches.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching {

namespace sparse {
namespace {

// Percentile over the elements of a CV_32FC1 plane, optionally only where `mask` is set.
double plane_percentile(const cv::Mat& plane, double p, const cv::Mat& mask = cv::Mat()) {
  std::vector<double> values;
  values.reserve(plane.total());
  for (int y = 0; y < plane.rows; ++y) {
    const float* row = plane.ptr<float>(y);
    const std::uint8_t* keep = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < plane.cols; ++x)
      if (keep == nullptr || keep[x]) values.push_back(row[x]);
  }
  return util::percentile(values, p);
}

float plane_median(const cv::Mat& plane) {
  const cv::Mat plain = plane.isContinuous() ? plane : plane.clone();
  return util::median(std::span<const float>(plain.ptr<float>(0), plain.total()));
}

}  // namespace

std::size_t planes_cost(const std::optional<SparsePlanes>& value) {
  using namespace preparation_cache;
  // An absent result still has a cost, so that remembered failures count towards the memo's bound
  // too.
  if (!value) return kValueCost;
  return kRecordCost + _size(value->plane) + _size(value->valid);
}

namespace {

// Text lines in coloured ink: groups of at least three bright glyphs that the
// horizontal dilation merges into one wide, low band.
void add_coloured_text_lines(const cv::Mat& ink, cv::Mat& text) {
  const int height = ink.rows, width = ink.cols;
  cv::Mat ink_labels;
  const int ink_count = cv::connectedComponents(ink, ink_labels, 8, CV_32S);
  cv::Mat grouped;
  // Grows ink by 3 pixels sideways and 1 up and down, so glyphs up to 6 empty columns apart join
  // while lines of text more than 2 rows apart stay separate.
  cv::dilate(ink, grouped, cv::Mat::ones(3, 7, CV_8U));
  cv::Mat group_labels, group_stats, centroids;
  const int group_count = cv::connectedComponentsWithStats(grouped, group_labels, group_stats, centroids, 8, CV_32S);

  // Every ink component lies inside exactly one group (the dilation grows it
  // in place), so a group's members are the ink components mapped to it.
  std::vector<int> group_of(static_cast<std::size_t>(ink_count), 0);
  for (int y = 0; y < height; ++y) {
    const int* il = ink_labels.ptr<int>(y);
    const int* gl = group_labels.ptr<int>(y);
    for (int x = 0; x < width; ++x)
      if (il[x] > 0 && group_of[il[x]] == 0) group_of[il[x]] = gl[x];
  }
  std::vector<int> members(static_cast<std::size_t>(group_count), 0);
  for (int label = 1; label < ink_count; ++label) ++members[group_of[label]];

  for (int g = 1; g < group_count; ++g) {
    const int gx = group_stats.at<int>(g, cv::CC_STAT_LEFT);
    const int gy = group_stats.at<int>(g, cv::CC_STAT_TOP);
    const int gw = group_stats.at<int>(g, cv::CC_STAT_WIDTH);
    const int gh = group_stats.at<int>(g, cv::CC_STAT_HEIGHT);
    // Sizes are those of the dilated group. In a 400 x 300 plane, four glyphs in a 60 x 12 box
    // pass: 60 > 24, 12 < 60 and 60 < 220.
    const bool text_line = members[g] >= 3 && gw > 2 * gh && gh < 0.2 * height && gw < 0.55 * width;
    if (!text_line) continue;
    const int x0 = std::max(0, gx - 3), y0 = std::max(0, gy - 3);
    const int x1 = std::min(width - 1, gx + gw + 2), y1 = std::min(height - 1, gy + gh + 2);
    text(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)).setTo(1);
  }
}

std::optional<SparsePlanes> compute_planes(const cv::Mat& rgb, int channel) {
  const int height = rgb.rows, width = rgb.cols;
  cv::Mat channel8;
  cv::extractChannel(rgb, channel8, channel);
  cv::Mat raw;
  channel8.convertTo(raw, CV_32F);

  cv::Mat high, low, chroma;
  features::channel_max(rgb).convertTo(high, CV_16S);
  features::channel_min(rgb).convertTo(low, CV_16S);
  cv::subtract(high, low, chroma);

  // Grey pixels (text, axes, grey-scale content) carry no signal.
  raw.setTo(0.0f, chroma < 12);
  // The zeroed grey pixels count in the median, so the background is 0 whenever they make up more
  // than half of the picture.
  const float background = plane_median(raw);
  raw -= background;
  raw = cv::max(raw, 0.0f);

  const double p = plane_percentile(raw, 99.0);
  // Too few pixels stand out from the background by 8 levels. Leaving here also keeps the division
  // by p away from zero.
  if (p < 8.0) return std::nullopt;

  // Scaled to 0..255 and truncated (a rounding conversion would differ).
  cv::Mat norm(height, width, CV_8U);
  const float pf = static_cast<float>(p);
  for (int y = 0; y < height; ++y) {
    const float* r = raw.ptr<float>(y);
    std::uint8_t* n = norm.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x) n[x] = static_cast<std::uint8_t>(std::clamp(r[x] / pf * 255.0f, 0.0f, 255.0f));
  }

  const cv::Mat interior = masks::_perimeter(cv::Size(width, height));
  auto [text_like, border_like] = masks::_annotation_components(channel8, interior);
  cv::Mat text = (text_like != 0) & 1;
  const cv::Mat border = (border_like != 0) & 1;

  const cv::Mat ink = (norm > 80) & 1;
  add_coloured_text_lines(ink, text);

  // Long straight bright runs. Unlike the channel-texture check, the
  // horizontal element's length follows the plane's height and the vertical
  // one's its width: a short horizontal run on a wide crop counts as a line
  // here, and the planes (and the registrations found on them) rely on it.
  const cv::Mat line_zone = masks::_long_line_zone(ink, std::max(25, height / 4), std::max(25, width / 4));

  // Reaches 4 pixels around each coloured pixel; border-like pixels within that reach are not
  // excluded for being border-like, so an object touching a frame can survive.
  cv::Mat coloured;
  cv::dilate((chroma > 15) & 1, coloured, cv::Mat::ones(9, 9, CV_8U));

  cv::Mat valid = (interior != 0) & (text == 0) & ~((border != 0) & (coloured == 0)) & (line_zone == 0);
  valid &= 1;
  // A true division: cv::mean scales by 1 / n, which puts an exact fifth below 0.2.
  if (static_cast<double>(cv::countNonZero(valid)) / static_cast<double>(valid.total()) < 0.2) return std::nullopt;

  cv::Mat plane;
  cv::GaussianBlur(raw, plane, cv::Size(3, 3), 0.0);
  // Divided element by element: Mat /= s multiplies by a rounded 1 / s instead.
  const float q = static_cast<float>(std::max(1.0, plane_percentile(plane, 99.0, valid)));
  // Masked-out pixels have no part in the scale q. With q = 40, a value of 30 becomes 0.75 and 40
  // or more becomes 1.
  for (int y = 0; y < height; ++y) {
    float* row = plane.ptr<float>(y);
    for (int x = 0; x < width; ++x) row[x] = std::clamp(row[x] / q, 0.0f, 1.0f);
  }
  // The phase correlation in register_channel takes no mask, so excluded content has to be zero in
  // the plane itself.
  plane.setTo(0.0f, valid == 0);
  return SparsePlanes{plane, valid};
}

}  // namespace

SparsePlanesPtr _prepare(const cv::Mat& rgb, int channel, ChannelMemos* memos) {
  if (!memos) return std::make_shared<const std::optional<SparsePlanes>>(compute_planes(rgb, channel));
  // The channel goes in beside the pixels because each channel has its own planes. Failure comes
  // back as a pointer to an empty optional, so callers test the value behind the pointer.
  return memos->sparse_planes(rgb, {channel}, [&] { return compute_planes(rgb, channel); });
}

cv::Mat _signal(const cv::Mat& plane, const cv::Mat& valid) {
  // Valid pixels are gathered in a list because the threshold is computed over everything it is
  // given: masked zeros would distort it.
  std::vector<std::uint8_t> sample;
  for (int y = 0; y < plane.rows; ++y) {
    const float* p = plane.ptr<float>(y);
    const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
    for (int x = 0; x < plane.cols; ++x)
      if (v[x]) sample.push_back(static_cast<std::uint8_t>(std::clamp(p[x] * 255.0f, 0.0f, 255.0f)));
  }
  // No comparable pixel, no signal (Otsu has no threshold for an empty sample).
  if (sample.empty()) return cv::Mat::zeros(plane.size(), CV_8U);
  cv::Mat thresholded;
  const double otsu = cv::threshold(cv::Mat(1, static_cast<int>(sample.size()), CV_8U, sample.data()), thresholded,
                                    0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  // The floor of 0.08 keeps faint noise from counting as signal: an Otsu value of 10 gives 0.039
  // and is raised, 51 gives 0.2 and stands.
  const float threshold = static_cast<float>(std::max(0.08, otsu / 255.0));
  cv::Mat signal = (plane > threshold) & (valid != 0);
  return signal & 1;
}

double _correlation(std::span<const double> a, std::span<const double> b) {
  if (a.size() < 20 || a.size() != b.size()) return 0.0;
  const double n = static_cast<double>(a.size());
  double mean_a = 0.0, mean_b = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    mean_a += a[i];
    mean_b += b[i];
  }
  mean_a /= n;
  mean_b /= n;
  double var_a = 0.0, var_b = 0.0, cov = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double da = a[i] - mean_a, db = b[i] - mean_b;
    var_a += da * da;
    var_b += db * db;
    cov += da * db;
  }
  const double sd_a = std::sqrt(var_a / n), sd_b = std::sqrt(var_b / n);
  // Near-flat samples have no meaningful correlation; the test also prevents a division by zero.
  // The planes run from 0 to 1, so 0.015 is 1.5 % of the range.
  if (std::min(sd_a, sd_b) < 0.015) return 0.0;
  return std::clamp(cov / n / (sd_a * sd_b), -1.0, 1.0);
}

std::vector<SparseRegistration> _best_registration(std::vector<SparseRegistration> found) {
  // More matched objects outrank a higher correlation. The stable sort leaves full ties in input
  // order, here the lower channel.
  std::stable_sort(found.begin(), found.end(), [](const SparseRegistration& l, const SparseRegistration& r) {
    if (l.objects != r.objects) return l.objects > r.objects;
    return l.correlation > r.correlation;
  });
  if (found.size() > 1) found.resize(1);
  return found;
}

namespace {

int rounded(double value) { return static_cast<int>(util::round_half_even(value)); }

std::size_t count(const cv::Mat& mask) { return static_cast<std::size_t>(cv::countNonZero(mask)); }

double mean_of(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Registration of one channel of the two work images; nothing when a test fails.
std::optional<SparseRegistration> register_channel(int channel, const SparsePlanes& pa, const SparsePlanes& pb,
                                                   int aw, int ah, int bw, int bh) {
  const cv::Mat& x = pa.plane;
  const cv::Mat& y = pb.plane;
  const int w = x.cols, h = x.rows;
  const double area = static_cast<double>(w) * h;

  // Content at p in x lies at p + shift in y.
  const cv::Point2d shift = cv::phaseCorrelate(x, y);
  if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) return std::nullopt;
  // A larger shift would leave too little overlap. At 512 x 400 the limits are about 179 columns
  // and 140 rows.
  if (std::max(std::abs(shift.x) / w, std::abs(shift.y) / h) > 0.35) return std::nullopt;

  // The phase shift is the starting point that the next step refines; the matrix takes a position
  // in x to its position in y.
  cv::Mat matrix = (cv::Mat_<float>(2, 3) << 1.0f, 0.0f, static_cast<float>(shift.x), 0.0f, 1.0f,
                    static_cast<float>(shift.y));
  const cv::Mat both = (pa.valid != 0) & (pb.valid != 0) & 1;
  double cc = 0.0;
  try {
    cc = cv::findTransformECC(x, y, matrix, cv::MOTION_TRANSLATION,
                              cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 70, 1e-05), both, 3);
  } catch (const cv::Exception& error) {
    if (error.code == cv::Error::StsNoMem) throw;  // not a property of this channel
    return std::nullopt;  // no convergence or a degenerate problem: this channel only
  }
  if (cc < 0.84 || !cv::checkRange(matrix)) return std::nullopt;

  cv::Mat aligned, moved_valid;
  // With WARP_INVERSE_MAP, the output at p is read from y at p + shift, which lays y over x.
  // Nearest-neighbour sampling keeps the mask at 0 and 1, and pixels from beyond y's edge come in
  // as 0, hence invalid.
  cv::warpAffine(y, aligned, matrix, cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  cv::warpAffine(pb.valid, moved_valid, matrix, cv::Size(w, h), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
  const cv::Mat valid = (pa.valid != 0) & (moved_valid != 0) & 1;
  if (static_cast<double>(count(valid)) / area < 0.3) return std::nullopt;

  // Each side gets its own threshold over the same pixels, so a difference in brightness alone
  // need not spoil the overlap.
  const cv::Mat sa = _signal(x, valid);
  const cv::Mat sb = _signal(aligned, valid);
  const cv::Mat joint = sa | sb;
  const cv::Mat common = sa & sb;
  const double iou = static_cast<double>(count(common)) / static_cast<double>(std::max<std::size_t>(1, count(joint)));
  if (iou < 0.45) return std::nullopt;
  const double union_share = static_cast<double>(count(joint)) / area;
  // Nearly empty planes and densely filled ones are both refused. At 512 x 400, 204800 pixels, the
  // joint signal must cover 615 to 45055 pixels.
  if (!(0.003 < union_share && union_share < 0.22)) return std::nullopt;

  cv::Mat labels, stats, centers;
  // Components come from the union of both signals, so something present in one picture only is
  // also examined, and then has little local overlap to show.
  const int labels_count = cv::connectedComponentsWithStats(joint, labels, stats, centers, 8, CV_32S);
  std::vector<int> good;
  std::vector<double> correlations, areas;
  const cv::Mat dilation = cv::Mat::ones(7, 7, CV_8U);
  for (int i = 1; i < labels_count; ++i) {
    const int left = stats.at<int>(i, cv::CC_STAT_LEFT), top = stats.at<int>(i, cv::CC_STAT_TOP);
    const int cw = stats.at<int>(i, cv::CC_STAT_WIDTH), ch = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    const int object_area = stats.at<int>(i, cv::CC_STAT_AREA);
    // At 512 x 400 the upper limit is 5120 pixels; together with the side tests below this leaves
    // compact blobs, for example 30 x 10 but not 31 x 10.
    if (object_area < 18 || object_area > area * 0.025) continue;
    if (std::min(cw, ch) < 4) continue;
    if (static_cast<double>(std::max(cw, ch)) / std::min(cw, ch) > 3.0) continue;

    // The 7 x 7 dilation reaches 3 pixels out: work in the box grown by 3.
    const int x0 = std::max(0, left - 3), y0 = std::max(0, top - 3);
    const int x1 = std::min(w, left + cw + 3), y1 = std::min(h, top + ch + 3);
    const cv::Rect box(x0, y0, x1 - x0, y1 - y0);
    const cv::Mat object = (labels(box) == i) & 1;
    cv::Mat grown;
    cv::dilate(object, grown, dilation, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    // The ring of background around the object gives the correlation its contrast. An evenly
    // bright object on its own would have almost no spread, and _correlation would return 0.
    const cv::Mat roi = grown & valid(box);

    std::vector<double> va, vb;
    std::size_t common_roi = 0, joint_roi = 0;
    for (int yy = 0; yy < box.height; ++yy) {
      const std::uint8_t* r = roi.ptr<std::uint8_t>(yy);
      const float* xa = x.ptr<float>(y0 + yy) + x0;
      const float* xb = aligned.ptr<float>(y0 + yy) + x0;
      const std::uint8_t* s1 = sa.ptr<std::uint8_t>(y0 + yy) + x0;
      const std::uint8_t* s2 = sb.ptr<std::uint8_t>(y0 + yy) + x0;
      for (int xx = 0; xx < box.width; ++xx) {
        if (!r[xx]) continue;
        va.push_back(xa[xx]);
        vb.push_back(xb[xx]);
        if (s1[xx] && s2[xx]) ++common_roi;
        if (s1[xx] || s2[xx]) ++joint_roi;
      }
    }
    const double corr = _correlation(va, vb);
    const double local_iou = static_cast<double>(common_roi) / static_cast<double>(std::max<std::size_t>(1, joint_roi));
    if (corr >= 0.88 && local_iou >= 0.72) {
      good.push_back(i);
      correlations.push_back(corr);
      areas.push_back(object_area);
    }
  }
  if (good.size() < 3) return std::nullopt;

  std::vector<cv::Point2f> centroids, hull;
  for (int i : good)
    centroids.emplace_back(static_cast<float>(centers.at<double>(i, 0)), static_cast<float>(centers.at<double>(i, 1)));
  cv::convexHull(centroids, hull);
  // Area of the hull around the object centres: at 512 x 400 it has to reach 8192 pixels, and
  // objects on one straight line give 0 and fail.
  const double coverage = cv::contourArea(hull) / area;
  const double correlation = util::median(correlations);
  if (coverage < 0.04 || correlation < 0.93) return std::nullopt;
  const double minimum = *std::min_element(correlations.begin(), correlations.end());
  // Three objects are the weakest evidence accepted, so all three and the overall overlap must be
  // nearly perfect.
  if (good.size() == 3 && (minimum < 0.97 || iou < 0.9)) return std::nullopt;
  // Demands some variety in size, as near-equal marks can be mistaken for one another. Areas 100,
  // 100, 100 give 0 and fail; 80, 100, 120 give about 0.16 and pass.
  if (util::population_stddev(areas) / std::max(1.0, mean_of(areas)) < 0.1) return std::nullopt;

  // The validated objects' extent, from their component boxes.
  int min_x = w, min_y = h, max_x = -1, max_y = -1;
  for (int i : good) {
    const int left = stats.at<int>(i, cv::CC_STAT_LEFT), top = stats.at<int>(i, cv::CC_STAT_TOP);
    min_x = std::min(min_x, left);
    min_y = std::min(min_y, top);
    max_x = std::max(max_x, left + stats.at<int>(i, cv::CC_STAT_WIDTH) - 1);
    max_y = std::max(max_y, top + stats.at<int>(i, cv::CC_STAT_HEIGHT) - 1);
  }
  // A margin of 6 pixels. The upper ends are exclusive, so max_x gets 1 more, giving 7.
  const std::array<double, 4> bounds = {std::max(0.0, min_x - 6.0), std::max(0.0, min_y - 6.0),
                                        std::min(double(w), max_x + 7.0), std::min(double(h), max_y + 7.0)};
  const double tx = matrix.at<float>(0, 2), ty = matrix.at<float>(1, 2);
  const std::array<double, 4> other = {std::clamp(bounds[0] + tx, 0.0, double(w)),
                                       std::clamp(bounds[1] + ty, 0.0, double(h)),
                                       std::clamp(bounds[2] + tx, 0.0, double(w)),
                                       std::clamp(bounds[3] + ty, 0.0, double(h))};
  // Both pictures were resized to w x h, so each needs its own factors back: widths of 1024 and
  // 900 at w = 512 give 2.0 and about 1.76.
  const double sax = static_cast<double>(aw) / w, say = static_cast<double>(ah) / h;
  const double sbx = static_cast<double>(bw) / w, sby = static_cast<double>(bh) / h;

  SparseRegistration record;
  record.channel = channel;
  record.correlation = correlation;
  record.signal_iou = iou;
  record.objects = static_cast<int>(good.size());
  record.coverage = coverage;
  record.box_a = Box{rounded(bounds[0] * sax), rounded(bounds[1] * say), rounded(bounds[2] * sax),
                     rounded(bounds[3] * say)};
  record.box_b = Box{rounded(other[0] * sbx), rounded(other[1] * sby), rounded(other[2] * sbx),
                     rounded(other[3] * sby)};
  record.minimum_correlation = minimum;
  return record;
}

}  // namespace

std::vector<SparseRegistration> _verify_one_direction(const cv::Mat& a, const cv::Mat& b, ChannelMemos* memos) {
  const int ah = a.rows, aw = a.cols, bh = b.rows, bw = b.cols;
  if (std::min({ah, aw, bh, bw}) < 80) return {};
  ArrayMemo<double>* medians = memos ? &memos->medians : nullptr;
  // Only pictures with a dark background qualify, because objects are sought as bright on dark.
  if (std::max(cached_median(a, medians), cached_median(b, medians)) > 45.0) return {};
  // b is stretched to a's proportions below, so the two must be alike to begin with. The limits
  // are reciprocal, which makes the test the same in either direction.
  const double aspect = (static_cast<double>(aw) / ah) / (static_cast<double>(bw) / bh);
  if (!(0.8 < aspect && aspect < 1.25)) return {};

  // The work size follows a alone and never enlarges it: 2048 x 1024 becomes 512 x 256. Swapping
  // the pictures can therefore change the result.
  const double scale = std::min(1.0, 512.0 / std::max(ah, aw));
  const int w = rounded(aw * scale), h = rounded(ah * scale);
  // A very elongated picture can round a work side to 0: nothing to register.
  if (w < 1 || h < 1) return {};
  cv::Mat ra, rb;
  cv::resize(a, ra, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  cv::resize(b, rb, cv::Size(w, h), 0, 0, cv::INTER_AREA);

  std::vector<SparseRegistration> results;
  for (int channel = 0; channel < 3; ++channel) {
    const SparsePlanesPtr pa = _prepare(ra, channel, memos);
    const SparsePlanesPtr pb = _prepare(rb, channel, memos);
    if (!*pa || !*pb) continue;
    if (auto record = register_channel(channel, **pa, **pb, aw, ah, bw, bh)) results.push_back(*record);
  }
  return _best_registration(std::move(results));
}

}  // namespace sparse

std::vector<SparseRegistration> verify_sparse_channels(const cv::Mat& a, const cv::Mat& b, ChannelMemos* memos) {
  std::vector<SparseRegistration> forward = sparse::_verify_one_direction(a, b, memos);
  if (!forward.empty()) return forward;
  std::vector<SparseRegistration> backward = sparse::_verify_one_direction(b, a, memos);
  // The backward run saw b as its first picture, so its boxes are exchanged to make box_a lie in a
  // again.
  for (SparseRegistration& record : backward) std::swap(record.box_a, record.box_b);
  return backward;
}

// ---------------------------------------------------------------------------
// Colour-phase recall.

namespace {
constexpr int kRecallSide = 96;
constexpr int kRecallFrame = 5;
constexpr int kSpectrumSide = 24;
// The spectrum of a real plane is symmetric, so columns 0 to 12 hold all of its magnitudes.
constexpr int kSpectrumColumns = kSpectrumSide / 2 + 1;
constexpr int kSpectrumLength = kSpectrumSide * kSpectrumColumns;  // 312
constexpr int kAllPairsUpTo = 40;

// Unit-length log-magnitude spectrum of a plane reduced to 24 x 24.
std::vector<float> spectrum_vector(const cv::Mat& plane) {
  // Only magnitudes are kept, since a shift of the content changes mainly the phase; pictures with
  // displaced objects can then be compared without aligning them.
  cv::Mat reduced, reduced64, spectrum;
  cv::resize(plane, reduced, cv::Size(kSpectrumSide, kSpectrumSide));
  reduced.convertTo(reduced64, CV_64F);
  cv::dft(reduced64, spectrum, cv::DFT_COMPLEX_OUTPUT);
  std::vector<double> values;
  values.reserve(kSpectrumLength);
  for (int r = 0; r < kSpectrumSide; ++r) {
    const cv::Vec2d* row = spectrum.ptr<cv::Vec2d>(r);
    for (int c = 0; c < kSpectrumColumns; ++c) values.push_back(std::log1p(std::hypot(row[c][0], row[c][1])));
  }
  // The first value is the plane's sum, which would outweigh the pattern.
  values[0] = 0.0;
  double norm = 0.0;
  for (double v : values) norm += v * v;
  // The floor lets an all-zero plane give a zero vector instead of a division by zero.
  norm = std::max(std::sqrt(norm), 1e-09);
  std::vector<float> unit(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) unit[i] = static_cast<float>(values[i] / norm);
  return unit;
}
}  // namespace

RecallPlanes recall_planes(const cv::Mat& rgb, ChannelMemos* memos) {
  // The same size and darkness limits as in _verify_one_direction, so a picture that could not be
  // verified yields no planes.
  if (std::min(rgb.rows, rgb.cols) < 80) return {};
  if (cached_median(rgb, memos ? &memos->medians : nullptr) > 45.0) return {};
  cv::Mat small8, small;
  cv::resize(rgb, small8, cv::Size(kRecallSide, kRecallSide), 0, 0, cv::INTER_AREA);
  small8.convertTo(small, CV_32F);
  const cv::Mat dimmest = features::channel_min(small);

  RecallPlanes planes;
  for (int c = 0; c < 3; ++c) {
    cv::Mat plane;
    cv::extractChannel(small, plane, c);
    // Removes the grey share: (200, 50, 50) leaves 150, 0 and 0, and a neutral pixel leaves
    // nothing.
    plane -= dimmest;
    if (sparse::plane_percentile(plane, 99.0) < 8.0) continue;
    // Clears a frame of 5 pixels. An edge line at the same place in two pictures would otherwise
    // draw the phase correlation towards a zero shift.
    plane.rowRange(0, kRecallFrame).setTo(0.0f);
    plane.rowRange(kRecallSide - kRecallFrame, kRecallSide).setTo(0.0f);
    plane.colRange(0, kRecallFrame).setTo(0.0f);
    plane.colRange(kRecallSide - kRecallFrame, kRecallSide).setTo(0.0f);
    cv::Mat smoothed;
    cv::GaussianBlur(plane, smoothed, cv::Size(3, 3), 0.0);
    planes.emplace(c, smoothed);
  }
  return planes;
}

double recall_score(const RecallPlanes& first, const RecallPlanes& second) {
  double strongest = 0.0;
  for (const auto& [c1, p1] : first) {
    // Channels are crossed, so an object shown in another colour can still score. An empty set on
    // either side leaves 0.
    for (const auto& [c2, p2] : second) {
      double response = 0.0;
      const cv::Point2d shift = cv::phaseCorrelate(p1, p2, cv::noArray(), &response);
      if (!std::isfinite(response) || !std::isfinite(shift.x) || !std::isfinite(shift.y)) continue;
      if (std::max(std::abs(shift.x), std::abs(shift.y)) >= 34.0) continue;
      strongest = std::max(strongest, std::min(response, 1.0));
    }
  }
  return strongest;
}

std::vector<std::pair<int, int>> phase_neighbor_pairs(std::span<const RecallPlanes> planes, int neighbors) {
  const int count = static_cast<int>(planes.size());
  std::vector<std::pair<int, int>> pairs;
  if (count <= kAllPairsUpTo) {
    for (int i = 0; i < count; ++i)
      for (int j = i + 1; j < count; ++j) pairs.emplace_back(i, j);
    return pairs;
  }
  // vectors[i][c]: the spectrum of channel c of picture i, zero when absent.
  std::vector<std::array<std::vector<float>, 3>> vectors(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    for (auto& v : vectors[i]) v.assign(kSpectrumLength, 0.0f);
    for (const auto& [c, plane] : planes[i]) vectors[i][c] = spectrum_vector(plane);
  }
  auto dot = [](const std::vector<float>& l, const std::vector<float>& r) {
    float sum = 0.0f;
    for (int k = 0; k < kSpectrumLength; ++k) sum += l[k] * r[k];
    return sum;
  };
  // Here count is at least 41, so the upper bound is valid; it also leaves no room for the picture
  // itself, which ends up last in the order.
  const int keep = std::clamp(neighbors, 0, count - 1);
  std::set<std::pair<int, int>> edges;
  std::vector<float> scores(static_cast<std::size_t>(count));
  std::vector<int> order(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      float best = -std::numeric_limits<float>::infinity();
      for (int cj = 0; cj < 3; ++cj)
        for (int ci = 0; ci < 3; ++ci) best = std::max(best, dot(vectors[j][cj], vectors[i][ci]));
      scores[j] = best;
    }
    scores[i] = -std::numeric_limits<float>::infinity();
    for (int j = 0; j < count; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](int l, int r) { return scores[l] > scores[r]; });
    // Stored smaller index first in a set, so a pair chosen from both ends appears once. A picture
    // can still end up in more pairs than it chose, when others choose it.
    for (int k = 0; k < keep; ++k) edges.emplace(std::min(i, order[k]), std::max(i, order[k]));
  }
  return {edges.begin(), edges.end()};
}

}  // namespace korvel::matching
