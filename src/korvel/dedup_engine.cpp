/*
 * Grades, filters and orders the matches of the matching engine, and keeps the evidence of those
 * it turns down together with a reason code. DedupEngine::scan runs the engine and passes its
 * matches to apply_candidate_policy, which picks the mode policy or the legacy policy. Both move
 * accepted matches into a new list, then sort and cap it. Field reviews are appended after that
 * step, so they are neither graded nor capped here. The policy rejections are reset at the start
 * of each scan and joined to the engine's own by rejection_audit.
 */
#include "korvel/dedup_engine_internal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/matching/field_review.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/util/stop.hpp"
#include "korvel/wording.hpp"

namespace korvel {
namespace dedup_engine {
namespace {

using wording::Method;
using wording::Reason;
using wording::RiskGrade;

bool registration_labelled(const Match& match) { return match.transform().registration(); }

// printf's "%g": six significant digits, trailing zeros dropped.
std::string general_text(double value) {
  // Handled apart so that a NaN with its sign bit set cannot come out as "-nan".
  if (std::isnan(value)) return "nan";
  char buffer[64];
  // to_chars ignores the locale, so the decimal sign stays a point, and it writes no terminator,
  // so the text ends at result.ptr. Six significant digits with sign and exponent fit easily into
  // 64 characters, which is why the error code is not looked at.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return std::string(buffer, result.ptr);
}

std::string percent(double value, int decimals) { return util::fixed_text(value * 100.0, decimals) + "%"; }

// Sort keys rank numbers in descending order; NaN ranks below every number,
// so that the order stays a strict weak ordering whatever the evidence holds.
int compare_desc(double x, double y) { return util::compare_doubles(y, x, util::NanRank::kLowest); }

using SortKey = std::array<double, 5>;

// Replaces `accepted` by its matches in descending key order, cut to the policy's cap. The keys
// are taken once, before the matches are moved, and carry the old index. Entries are compared from
// first to last, so a later one matters only on a tie, and matches with equal keys keep their
// earlier order.
void sort_and_cap(std::vector<Match>& accepted, const CandidatePolicy& policy, SortKey (*key_of)(const Match&)) {
  std::vector<std::pair<SortKey, std::size_t>> keys;
  keys.reserve(accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) keys.emplace_back(key_of(accepted[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
    for (std::size_t k = 0; k < x.first.size(); ++k) {
      const int c = compare_desc(x.first[k], y.first[k]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  // Each index occurs once in `keys`, so no match is moved from twice.
  std::vector<Match> sorted;
  sorted.reserve(accepted.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(accepted[index]));

  // A negative cap drops that many from the end: with 10 matches, -3 keeps 7 and -12 keeps none.
  // Zero keeps none, and a cap above the size keeps all. Without a value the list is not cut.
  if (policy.max_candidates) {
    const auto n = static_cast<std::int64_t>(sorted.size());
    std::int64_t keep = *policy.max_candidates;
    if (keep < 0) keep = std::max<std::int64_t>(0, n + keep);
    sorted.erase(sorted.begin() + std::min(keep, n), sorted.end());
  }
  accepted = std::move(sorted);
}

// The two leading flags put kHigh before kMedium and both before the other grades, so a high match
// with 12 inliers precedes a medium one with 300. kLow and kReview share the flags 0, 0 and are
// ranked against each other by inlier count, effective coverage and score.
SortKey policy_key(const Match& m) {
  const RiskGrade grade = m.grade();
  return {grade == RiskGrade::kHigh ? 1.0 : 0.0, grade == RiskGrade::kMedium ? 1.0 : 0.0,
          static_cast<double>(m.evidence.inlier_count), m.evidence.effective_coverage, m.score};
}

// Uses the same grade flags as policy_key, but ranks within a grade by plain coverage and inlier
// ratio, the two values grade_risk works with.
SortKey legacy_key(const Match& m) {
  const RiskGrade grade = m.grade();
  return {grade == RiskGrade::kHigh ? 1.0 : 0.0, grade == RiskGrade::kMedium ? 1.0 : 0.0, m.evidence.coverage,
          m.evidence.inlier_ratio, m.score};
}

bool finite_all(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Both correlations must be exactly 1.0, with no tolerance, and coverage must lie strictly between
// 0 and 1. A NaN fails its comparison.
bool micro_confirmed(const Evidence& e) {
  return e.reason() == Reason::kMicroPixelConfirmed && e.registration_correlation == 1.0 &&
         e.gradient_correlation == 1.0 && std::isfinite(e.coverage) && 0.0 < e.coverage && e.coverage < 1.0;
}

// The finiteness test is needed for infinities, which would otherwise pass the "at least" bounds.
// Values equal to a bound pass.
bool texture_confirmed(const Evidence& e) {
  return finite_all({e.registration_correlation, e.gradient_correlation, e.registration_peak_margin,
                     static_cast<double>(e.validated_tiles), e.coverage}) &&
         e.reason() == Reason::kChannelTextureConfirmed && e.registration_correlation >= 0.91 &&
         e.gradient_correlation >= 0.8 && e.registration_peak_margin >= 0.07 && e.validated_tiles >= 6 &&
         e.coverage >= 0.1;
}

// Three validated objects need closer agreement than four. With three, a lowest object correlation
// of 0.95 fails the last condition because 0.97 is asked for; with four objects the same 0.95 is
// enough, provided the other bounds hold.
bool sparse_confirmed(const Evidence& e) {
  return finite_all({e.registration_correlation, e.minimum_object_correlation, e.signal_iou, e.coverage,
                     static_cast<double>(e.validated_objects)}) &&
         e.reason() == Reason::kSparseChannelConfirmed && e.validated_objects >= 3 &&
         e.registration_correlation >= 0.93 && e.minimum_object_correlation >= 0.88 && e.signal_iou >= 0.45 &&
         e.coverage >= 0.04 &&
         (e.validated_objects >= 4 || (e.minimum_object_correlation >= 0.97 && e.signal_iou >= 0.9));
}

// The first geometry gate that fails, or nothing. A value that is not finite
// fails its gate: evidence without a measured geometry is never graded.
const char* failed_geometry_gate(const Evidence& e, const CandidatePolicy& p) {
  // The explicit finiteness test matters because comparing NaN with a bound yields false, which
  // would let it through. A value equal to its bound passes.
  auto below = [](double value, double bound) { return !std::isfinite(value) || value < bound; };
  if (e.inlier_count < p.minimum_inlier_count) return "low-inliers";
  if (below(e.dispersion, p.minimum_dispersion)) return "low-dispersion";
  if (!std::isfinite(e.cycle_error) || e.cycle_error > p.maximum_cycle_error) return "high-cycle-error";
  if (below(e.coverage, p.minimum_coverage)) return "low-coverage";
  if (below(e.inlier_ratio, p.minimum_inlier_ratio)) return "low-inlier-ratio";
  if (below(e.effective_coverage, p.minimum_effective_coverage)) return "low-effective-coverage";
  return nullptr;
}

// Applies the accuracy or balanced rules. Accepted matches are moved out of `matches`, which holds
// moved-from entries afterwards. A rejected match leaves one audit entry, with the code of the
// first test it failed.
std::vector<Match> apply_mode_policy(std::vector<Match>& matches, const CandidatePolicy& policy,
                                     std::vector<Evidence>* audit) {
  const bool accuracy = policy.mode == wording::Mode::kAccuracy;
  std::vector<Match> accepted;
  for (Match& match : matches) {
    const Evidence& e = match.evidence;
    const Method method = e.method();
    // These three methods skip the geometry gates and the mode's reason check; their own fixed
    // thresholds decide instead. An accepted match is marked kReview in either mode and keeps its
    // explanation without the decision basis.
    if (method == Method::kMicroPixel || method == Method::kChannelTexture || method == Method::kSparseChannel) {
      const bool ok = method == Method::kMicroPixel       ? micro_confirmed(e)
                      : method == Method::kChannelTexture ? texture_confirmed(e)
                                                          : sparse_confirmed(e);
      if (!ok) {
        const char* code = method == Method::kMicroPixel       ? "micro-not-confirmed"
                           : method == Method::kChannelTexture ? "texture-not-confirmed"
                                                               : "sparse-not-confirmed";
        _record_policy_rejection(audit, e, code);
        continue;
      }
      match.set_grade(RiskGrade::kReview);
      accepted.push_back(std::move(match));
      continue;
    }

    if (const char* code = failed_geometry_gate(e, policy)) {
      _record_policy_rejection(audit, e, code);
      continue;
    }
    const Reason reason = e.reason();
    if (accuracy) {
      if (reason != Reason::kAccuracyConfirmed) {
        _record_policy_rejection(audit, e, "accuracy-not-confirmed");
        continue;
      }
      // An inset match is capped at kReview even when its coverage and inlier ratio would reach a
      // higher grade.
      match.set_grade(method == Method::kInsetGeometry ? RiskGrade::kReview : grade_risk(match, policy));
    } else {
      if (reason != Reason::kBalancedReview && reason != Reason::kAccuracyConfirmed) {
        _record_policy_rejection(audit, e, "balanced-not-reviewable");
        continue;
      }
      // Balanced mode never grades by coverage: a match whose reason is kAccuracyConfirmed also
      // gets kReview here.
      match.set_grade(RiskGrade::kReview);
    }
    // `e` refers into `match`, so the text has to be built before the match is moved away on the
    // next line.
    match.explanation += _decision_basis(e);
    accepted.push_back(std::move(match));
  }
  sort_and_cap(accepted, policy, policy_key);
  return accepted;
}

// Applies the rules for policies without a known mode. The tests run in a fixed order and stop at
// the first failure, so the audit gets one code per rejected match even if several tests would
// fail. The area and support tests use fixed bounds; the coverage, inlier ratio and pHash bounds
// come from the policy.
std::vector<Match> apply_legacy_policy(std::vector<Match>& matches, const CandidatePolicy& policy,
                                       std::vector<Evidence>* audit) {
  auto below = [](double value, double bound) { return !std::isfinite(value) || value < bound; };
  std::vector<Match> accepted;
  for (Match& match : matches) {
    const Evidence& e = match.evidence;
    const wording::Transformation& transform = match.transform();
    const wording::TransformationMarks& marks = transform.marks;
    if (!_minimum_repeated_area(match)) {
      _record_policy_rejection(audit, e, "insufficient-repeat-area");
      continue;
    }
    if (!_two_dimensional_support(match)) {
      _record_policy_rejection(audit, e, "insufficient-2d-support");
      continue;
    }
    // Four ways in which layout can vouch for a match, each with its own confidence or coverage
    // bound. One is enough to skip both the colour check and the content check below, and with
    // them the opening of the two pictures.
    const bool layout_channel = marks.channel_panel && e.local_confidence >= 0.15;
    const bool dense_layout = marks.dense_channel_panel && e.local_confidence >= 0.42;
    const bool containment = marks.channel_in_merge && e.coverage >= 0.72;
    const bool dense_channel = transform.registration() && e.local_confidence >= 0.55 && e.coverage >= 0.65;
    const bool layout_supported = layout_channel || dense_layout || containment || dense_channel;

    if (!layout_supported && !_compatible_fluorescence_channels(match)) {
      _record_policy_rejection(audit, e, "incompatible-fluorescence-channels");
      continue;
    }
    if (below(e.coverage, policy.minimum_coverage)) {
      _record_policy_rejection(audit, e, "low-coverage");
      continue;
    }
    if (below(e.inlier_ratio, policy.minimum_inlier_ratio)) {
      _record_policy_rejection(audit, e, "low-inlier-ratio");
      continue;
    }
    if (e.phash_similarity < policy.minimum_phash_similarity) {
      _record_policy_rejection(audit, e, "low-phash-similarity");
      continue;
    }
    // Matches marked as the same view need an inlier ratio of 0.7, even when the policy's minimum
    // is lower.
    if (marks.same_view && e.inlier_ratio < 0.7) {
      _record_policy_rejection(audit, e, "weak-view-consensus");
      continue;
    }
    // Comes after the numeric tests because it opens and filters both pictures.
    if (!layout_supported && !_scientific_content_quality(match).first) {
      _record_policy_rejection(audit, e, "low-content-quality");
      continue;
    }
    // Has to be settled before the transformation is replaced, since the match's present label is
    // one of the hints it reads.
    const bool registration = is_cross_channel_registration(match);
    match.set_grade(grade_risk(match, policy));
    if (registration) match.set_transformation(wording::Transformation::of(wording::RelationKind::kRegistration));
    // Replaces the engine's explanation, whereas the mode policy appends to it.
    match.explanation = describe_match(match, registration);
    accepted.push_back(std::move(match));
  }
  sort_and_cap(accepted, policy, legacy_key);
  return accepted;
}

// Colour role of one picture: whether a single channel carries its colour, and which.
struct ColourRole {
  bool single = false;
  int dominant = 0;
};

// Counts, in the central part of the picture, the pixels that clearly lean to one channel. The
// crop spans 14% to 84% of the height and 12% to 88% of the width, so a 100 by 100 picture
// contributes 70 by 76, or 5320 pixels.
ColourRole colour_role(const ImageItem& item) {
  const cv::Mat rgb = input::open_image(item);
  if (rgb.type() != CV_8UC3) throw std::invalid_argument("not an 8-bit RGB picture");
  const int h = rgb.rows, w = rgb.cols;
  const int y1 = static_cast<int>(0.14 * h), y2 = static_cast<int>(0.84 * h);
  const int x1 = static_cast<int>(0.12 * w), x2 = static_cast<int>(0.88 * w);
  ColourRole role;
  if (y2 <= y1 || x2 <= x1) return role;  // an empty crop has no dominant colour
  std::array<std::int64_t, 3> counts{0, 0, 0};
  for (int y = y1; y < y2; ++y) {
    const cv::Vec3b* row = rgb.ptr<cv::Vec3b>(y);
    for (int x = x1; x < x2; ++x) {
      const int r = row[x][0], g = row[x][1], b = row[x][2];
      const int chroma = std::max({r, g, b}) - std::min({r, g, b});
      // Near-grey pixels are skipped. Past this point a channel must lead both others by more than
      // 6, so a pixel counts for one channel at most: (40, 30, 10) counts as red, while (40, 36,
      // 10) counts for none.
      if (chroma <= 10) continue;
      if (r - std::max(g, b) > 6) ++counts[0];
      if (g - std::max(r, b) > 6) ++counts[1];
      if (b - std::max(r, g) > 6) ++counts[2];
    }
  }
  const double total = static_cast<double>(y2 - y1) * static_cast<double>(x2 - x1);
  std::array<int, 3> order{0, 1, 2};
  // Stable, so equal counts go to the earlier channel in red, green, blue order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return counts[a] > counts[b]; });
  const double largest = counts[order[0]] / total, second = counts[order[1]] / total;
  // The leading channel must hold over 1% of the crop, and the runner-up must stay below the
  // larger of 2% of the crop and 28% of the leader. With a leader at 30% that limit is 8.4%; with
  // a leader at 5% it is 2%, as 28% of it would be just 1.4%.
  role.single = largest > 0.01 && second < std::max(0.02, 0.28 * largest);
  role.dominant = order[0];
  return role;
}

struct SideQuality {
  bool passed = false;
  std::string reason;
  cv::Mat normalized;
};

// Judges whether one side holds enough picture structure to compare. On success it returns the
// grey core with its local contrast equalised; on failure it returns a reason in Chinese and an
// empty picture. Size and shape are tested first, before edges and components are computed.
SideQuality side_quality(const ImageItem& item) {
  cv::Mat rgb = input::open_image(item);
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  rgb.release();
  const int h = gray.rows, w = gray.cols;
  if (std::min(h, w) < 90) return {false, "区域尺寸过小，易受文字或标尺干扰", {}};
  const double aspect = static_cast<double>(w) / std::max(1, h);
  if (aspect > 3.2 || aspect < 0.31) return {false, "细长文字/比例尺区域", {}};

  // Trims 7% from each edge, to keep border marks out of the measurements: a side of 100 keeps
  // pixels 7 to 92.
  const int my = static_cast<int>(0.07 * h), mx = static_cast<int>(0.07 * w);
  const int y2 = std::max(my + 1, h - my), x2 = std::max(mx + 1, w - mx);
  // Cloned so that the filters below work on the trimmed area alone; on a view into `gray`, OpenCV
  // filters may take border pixels from outside it.
  const cv::Mat core = gray(cv::Range(my, y2), cv::Range(mx, x2)).clone();
  const double total = static_cast<double>(core.total());

  cv::Mat edges;
  cv::Canny(core, edges, 55, 150);
  const double edge_density = cv::countNonZero(edges) / total;
  const double bright = cv::countNonZero(core > 225) / total;
  const double dark = cv::countNonZero(core < 18) / total;

  cv::Mat strips_mask = (core > 215) / 255;
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(strips_mask, labels, stats, centroids, 8, CV_32S);
  const double W = core.cols, H = core.rows;
  std::int64_t line_area = 0;
  // Label 0 is the background. A bright component counts as a line when it is long one way and
  // thin the other: in a 200 by 200 core, wider than 50 and less than 20 high, or the reverse. The
  // floor of 5 pixels keeps thin lines detectable in small cores.
  for (int label = 1; label < n; ++label) {
    const int cw = stats.at<int>(label, cv::CC_STAT_WIDTH), ch = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    const bool horizontal = cw > 0.25 * W && ch < std::max(5.0, 0.1 * H);
    const bool vertical = ch > 0.25 * H && cw < std::max(5.0, 0.1 * W);
    if (horizontal || vertical) line_area += stats.at<int>(label, cv::CC_STAT_AREA);
  }
  const double line_fraction = static_cast<double>(line_area) / std::max(1.0, W * H);
  // Fails when bright lines cover over 10% of the core, or when over 58% of it is bright with few
  // edges. A bright picture with an edge density of 0.035 or more is not refused by the second
  // test.
  if (line_fraction > 0.1 || (bright > 0.58 && edge_density < 0.035)) {
    return {false, "文字、标尺或页面留白主导", {}};
  }
  if (dark > 0.985 || edge_density < 0.006) return {false, "有效图像结构不足", {}};

  cv::Mat normalized;
  cv::createCLAHE(2.0, cv::Size(8, 8))->apply(core, normalized);
  return {true, "", normalized};
}

}  // namespace

// Does nothing without an audit list. The reason is set on a copy, so the match's own evidence
// stays unchanged.
void _record_policy_rejection(std::vector<Evidence>* rejection_audit, const Evidence& evidence,
                              const std::string& reason) {
  if (!rejection_audit) return;
  Evidence copy = evidence;
  copy.set_rejection(reason);
  rejection_audit->push_back(std::move(copy));
}

// Starts with a space because it is appended to an existing explanation. Effective coverage is a
// fraction shown as a percentage, so 0.0834 reads 8.3%.
std::string _decision_basis(const Evidence& e) {
  return " 决策依据：" + e.decision_reason() + "；双向几何内点 " + std::to_string(e.inlier_count) + "，分散度 " +
         general_text(e.dispersion) + "，循环误差 " + util::fixed_text(e.cycle_error, 2) + "px，密集有效覆盖 " +
         util::fixed_text(e.effective_coverage * 100.0, 1) + "%。";
}

// Two regions share a row when their vertical overlap is at least 65% of the smaller height: rows
// 0 to 100 and 30 to 130 overlap by 70 of 100 and pass. Items without a region never do. The floor
// of 1 avoids dividing by zero for a flat box.
bool _same_row(const ImageItem& a, const ImageItem& b) {
  if (!a.region() || !b.region()) return false;
  const Box& ra = *a.region();
  const Box& rb = *b.region();
  const std::int64_t overlap = std::max(0, std::min(ra.y2, rb.y2) - std::max(ra.y1, rb.y1));
  const std::int64_t smaller = std::max(1, std::min(ra.height(), rb.height()));
  return static_cast<double>(overlap) / static_cast<double>(smaller) >= 0.65;
}

// Applies when both sides have a region; otherwise the match passes. Each side must measure at
// least 90 pixels both ways and not be too elongated: 100 by 400 gives 0.25, below 0.28, and
// fails.
bool _minimum_repeated_area(const Match& match) {
  if (!match.a->region() || !match.b->region()) return true;
  std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
  for (const ItemPtr& side : {match.a, match.b}) {
    const Box& r = *side->region();
    const int w = r.width(), h = r.height();
    if (w < 90 || h < 90) return false;
    if (static_cast<double>(std::min(w, h)) / static_cast<double>(std::max(w, h)) < 0.28) return false;
    smallest = std::min(smallest, r.area());
  }
  return smallest >= 8100 && match.evidence.coverage >= 0.18;
}

// A match labelled as registration needs more coverage but a slightly lower inlier ratio. Coverage
// 0.3 with ratio 0.6 passes without the label and fails with it. Matches lacking a region on
// either side pass.
bool _two_dimensional_support(const Match& match) {
  if (!match.a->region() || !match.b->region()) return true;
  const bool labelled = registration_labelled(match);
  const double min_coverage = labelled ? 0.34 : 0.22;
  const double min_ratio = labelled ? 0.5 : 0.55;
  return match.evidence.coverage >= min_coverage && match.evidence.inlier_ratio >= min_ratio;
}

// Checks each side alone, then compares the two after stretching `b` to the size of `a`. Both
// correlation and edge overlap must reach their minimum, which is lower for matches labelled as
// registration. An exception, for instance from opening a picture, counts as a failed check and
// does not end the scan.
std::pair<bool, std::string> _scientific_content_quality(const Match& match) {
  try {
    std::vector<cv::Mat> images;
    for (const ItemPtr& side : {match.a, match.b}) {
      SideQuality q = side_quality(*side);
      if (!q.passed) return {false, q.reason};
      images.push_back(std::move(q.normalized));
    }
    cv::Mat b_resized;
    cv::resize(images[1], b_resized, images[0].size(), 0, 0, cv::INTER_AREA);
    cv::Mat blur_a, blur_b;
    cv::GaussianBlur(images[0], blur_a, cv::Size(0, 0), 2);
    cv::GaussianBlur(b_resized, blur_b, cv::Size(0, 0), 2);
    cv::Mat response;
    // Both pictures have the same size, so the response is a single value: their correlation
    // without a shift.
    cv::matchTemplate(blur_a, blur_b, response, cv::TM_CCOEFF_NORMED);
    const double correlation = response.at<float>(0, 0);
    cv::Mat edges_a, edges_b;
    cv::Canny(blur_a, edges_a, 45, 130);
    cv::Canny(blur_b, edges_b, 45, 130);
    const double both = cv::countNonZero(edges_a & edges_b);
    const double smaller = std::min(cv::countNonZero(edges_a), cv::countNonZero(edges_b));
    // Measured against the side with fewer edge pixels: 400 and 1000 with 60 in common give 0.15,
    // enough for a labelled match (0.12) but not for another (0.18). The floor of 1 covers a side
    // without edges.
    const double edge_overlap = both / std::max(1.0, smaller);
    const bool labelled = registration_labelled(match);
    const double minimum_corr = labelled ? 0.2 : 0.34;
    const double minimum_edge = labelled ? 0.12 : 0.18;
    if (correlation < minimum_corr || edge_overlap < minimum_edge) return {false, "配准后主体结构不一致"};
    return {true, ""};
  } catch (const std::exception&) {
    return {false, "内容复核失败"};
  }
}

// Looks for the channel words in the display name and the source's file name without extension,
// after case folding. A word also counts when it is part of a longer one.
bool _channel_hint(const ImageItem& item) {
  const std::string name =
      util::fold_case(item.display_name() + " " + reinterpret_cast<const char*>(item.source().stem().u8string().c_str()));
  return std::any_of(CHANNEL_WORDS.begin(), CHANNEL_WORDS.end(),
                     [&](const std::string& word) { return name.find(word) != std::string::npos; });
}

// Incompatible means that each side has a single dominant colour and the two differ; a mixed or
// grey side is compatible with everything. An error while judging a side counts as incompatible,
// so the legacy policy then rejects the match unless its layout supports it.
bool _compatible_fluorescence_channels(const Match& match) {
  try {
    const ColourRole a = colour_role(*match.a);
    const ColourRole b = colour_role(*match.b);
    return !(a.single && b.single && a.dominant != b.dominant);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace dedup_engine

// Builds the preset bounds of a mode. Neither preset caps the number of matches, and any other
// mode throws.
CandidatePolicy CandidatePolicy::for_mode(wording::Mode mode) {
  if (mode == wording::Mode::kAccuracy) {
    return CandidatePolicy{.minimum_coverage = 0.06,
                           .minimum_inlier_ratio = 0.5,
                           .minimum_phash_similarity = 0.0,
                           .high_coverage = 0.25,
                           .high_inlier_ratio = 0.7,
                           .medium_coverage = 0.08,
                           .medium_inlier_ratio = 0.5,
                           .max_candidates = std::nullopt,
                           .mode = mode,
                           .minimum_inlier_count = 12,
                           .minimum_dispersion = 4.0,
                           .maximum_cycle_error = 3.5,
                           .minimum_effective_coverage = 0.08};
  }
  if (mode == wording::Mode::kBalanced) {
    // The high and medium bounds do not set a grade in apply_mode_policy, which marks accepted
    // balanced matches kReview.
    return CandidatePolicy{.minimum_coverage = 0.035,
                           .minimum_inlier_ratio = 0.42,
                           .minimum_phash_similarity = 0.0,
                           .high_coverage = 1.0,
                           .high_inlier_ratio = 1.0,
                           .medium_coverage = 0.035,
                           .medium_inlier_ratio = 0.42,
                           .max_candidates = std::nullopt,
                           .mode = mode,
                           .minimum_inlier_count = 9,
                           .minimum_dispersion = 3.0,
                           .maximum_cycle_error = 3.5,
                           .minimum_effective_coverage = 0.035};
  }
  throw std::invalid_argument("mode must be 'accuracy' or 'balanced'");
}

// Both values must reach a grade's bounds. Under the accuracy preset, coverage 0.30 with ratio
// 0.75 is high, the same coverage with ratio 0.65 is medium, and coverage 0.07 is low, although it
// passes that preset's minimum of 0.06. A NaN ends as low.
wording::RiskGrade grade_risk(const Match& match, const CandidatePolicy& policy) {
  const Evidence& e = match.evidence;
  using wording::RiskGrade;
  if (e.coverage >= policy.high_coverage && e.inlier_ratio >= policy.high_inlier_ratio) return RiskGrade::kHigh;
  if (e.coverage >= policy.medium_coverage && e.inlier_ratio >= policy.medium_inlier_ratio) return RiskGrade::kMedium;
  return RiskGrade::kLow;
}

std::string describe_match(const Match& match, bool registration) {
  const Evidence& e = match.evidence;
  const std::string reuse = registration ? "疑似跨通道共注册" : match.transformation();
  const std::string action =
      registration ? "优先核对原始数据与图注。" : "建议结合图注、样本编号和原始数据人工复核。";
  return "复用类型：" + reuse + "；几何一致性（RANSAC 内点 " + dedup_engine::percent(e.inlier_ratio, 0) +
         "）；有效覆盖 " + dedup_engine::percent(e.coverage, 1) + "，pHash " +
         dedup_engine::percent(e.phash_similarity, 1) + "。建议操作：" + action;
}

// Takes the matches by value because the policies move from them. Without a policy the default one
// is used; a policy whose mode is absent or not known goes to the legacy rules.
std::vector<Match> apply_candidate_policy(std::vector<Match> matches, const std::optional<CandidatePolicy>& policy,
                                          std::vector<Evidence>* rejection_audit) {
  const CandidatePolicy chosen = policy.value_or(CandidatePolicy{});
  if (chosen.mode && wording::known_mode(*chosen.mode)) {
    return dedup_engine::apply_mode_policy(matches, chosen, rejection_audit);
  }
  return dedup_engine::apply_legacy_policy(matches, chosen, rejection_audit);
}

// Requires two different regions of the same non-empty parent, lying in one row. Beyond that, one
// hint is enough: a channel word in either name, an existing registration label, or a panel-like
// layout.
bool is_cross_channel_registration(const Match& match) {
  const ImageItem& a = *match.a;
  const ImageItem& b = *match.b;
  const bool same_parent = a.parent_id() && !a.parent_id()->empty() && a.parent_id() == b.parent_id();
  const bool separated = a.region() && b.region() && *a.region() != *b.region();
  const bool named = dedup_engine::_channel_hint(a) || dedup_engine::_channel_hint(b);
  const bool prior_hint = dedup_engine::registration_labelled(match);
  if (!(same_parent && separated && dedup_engine::_same_row(a, b))) return false;
  const Box& ra = *a.region();
  const Box& rb = *b.region();
  const double aw = ra.width(), bw = rb.width();
  const double distance = std::abs(static_cast<double>(ra.x1 + ra.x2) - static_cast<double>(rb.x1 + rb.x2)) / 2.0;
  const double width_ratio = aw / std::max(1.0, bw);
  // The centres may be up to 2.45 mean widths apart and the widths must be similar. Regions 200
  // and 160 wide have a ratio of 1.25 and may lie up to 441 pixels apart.
  const bool layout_channel = distance <= 2.45 * (aw + bw) / 2.0 && 0.65 <= width_ratio && width_ratio <= 1.55;
  return named || prior_hint || layout_channel;
}

namespace {

// Zero stands for "no limit given" and becomes 100000 for the engine; other values pass unchanged.
ScanOptions engine_options(ScanOptions options) {
  if (options.max_results == 0) options.max_results = 100000;
  return options;
}

}  // namespace

// A policy handed in takes precedence over the one derived from the mode and high precision; the
// engine gets the options either way.
DedupEngine::DedupEngine(const ScanOptions& options, std::optional<CandidatePolicy> policy)
    : policy_(policy ? std::move(*policy)
                     : CandidatePolicy::for_mode(wording::canonical_mode(options.mode, options.high_precision))),
      engine_(engine_options(options)) {}

// An absent max_results is passed on as 0, which engine_options turns into the default limit.
DedupEngine::DedupEngine(double threshold, std::optional<std::int64_t> max_results, std::string_view mode,
                         bool high_precision, bool internal, bool cross, std::optional<CandidatePolicy> policy)
    : DedupEngine(ScanOptions{.threshold = threshold,
                              .max_results = max_results.value_or(0),
                              .mode = ScanOptions::mode_named(mode),
                              .high_precision = high_precision,
                              .internal = internal,
                              .cross = cross},
                  std::move(policy)) {}

// Returns the accepted matches in policy order, followed by the field reviews. `progress` may be
// empty.
std::vector<Match> DedupEngine::scan(const std::vector<ItemPtr>& items, const matching::ProgressFn& progress,
                                     std::stop_token stop) {
  policy_rejection_audit_ = {};
  std::vector<Match> found = engine_.scan(items, progress, stop);
  std::vector<Match> result = apply_candidate_policy(std::move(found), policy_, &policy_rejection_audit_);
  if (progress) progress("同视野核验与结果整理", 0, 0);
  // Runs after the engine's scan because it takes its items from the engine. It is given no stop
  // token, so a stop requested meanwhile takes effect on the next line, by an exception that
  // discards the result.
  std::vector<Match> reviews = matching::review_fields(engine_.field_review_items());
  util::throw_if_stopped(stop);
  result.insert(result.end(), std::make_move_iterator(reviews.begin()), std::make_move_iterator(reviews.end()));
  if (progress) progress("核验完成", 1, 1);
  return result;
}

// Returns a copy, the engine's rejections first and then those of the policy in the latest scan.
std::vector<Evidence> DedupEngine::rejection_audit() const {
  std::vector<Evidence> joined = engine_.rejection_audit();
  joined.insert(joined.end(), policy_rejection_audit_.begin(), policy_rejection_audit_.end());
  return joined;
}

}  // namespace korvel
