/*
 * Tests how two pictures are scored as a possible match, from single comparison rules up to the
 * ranked and thinned list of pairs. Small builders make units, descriptors, colour banks and
 * pyramids whose values are known, so most expected scores can be worked out by hand; a few tests
 * run real textures through the whole chain. The stages are checked one by one: tie-breaking
 * between signals, compact descriptor scores, colour and keypoint scores, then the step that picks
 * one winner and accepts or drops it. The last tests cover ordering, rounding and the windowed
 * inpainting. The tests share no state, and random data comes from fixed seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/matching/candidates_internal.hpp"
#include "support/textures.hpp"

using namespace korvel;
using namespace korvel::matching;
using namespace korvel::matching::candidates;

namespace korvel::matching {
// gtest finds PrintTo by argument-dependent lookup, so it has to stay in this namespace and not
// move into the anonymous one below. It makes a failed comparison show the score, both scales and
// the reason.
void PrintTo(const PairSignal& s, std::ostream* out) {
  *out << "(" << s.score << ", " << s.scale_a << ", " << s.scale_b << ", \"" << s.reason << "\")";
}
}  // namespace korvel::matching

using korvel::testing::item_of;
using korvel::testing::make_texture;

namespace {

// The planes hold 1, not 255, where they are set. With the first plane set everywhere and the
// other two empty, masking plays no part in the scores of the real pyramids below.
ContentMask full_mask(cv::Size size) {
  return ContentMask{cv::Mat::ones(size, CV_8UC1), cv::Mat::zeros(size, CV_8UC1), cv::Mat::zeros(size, CV_8UC1), 1.0};
}

// With the defaults this is a top-level unit without a page. The parent stays optional because an
// absent parent and an empty string are separate inputs, and the SourceKey test uses both.
ItemPtr unit(const std::string& id, const std::string& source, std::optional<int> page = std::nullopt,
             std::optional<std::string> parent = std::nullopt) {
  ImageItemFields fields;
  fields.id = id;
  fields.source = source;
  fields.display_name = id;
  fields.page = page;
  fields.parent_id = std::move(parent);
  return std::make_shared<const ImageItem>(std::move(fields));
}

// A descriptor that passes every eligibility bound, with a non-zero histogram.
ScaleDescriptor descriptor(double scale) {
  ScaleDescriptor d;
  d.scale = scale;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      // Each hash has exactly 32 of its 64 bits set: a checkerboard here, the upper four rows in
      // the other. A test that overwrites a hash with all false therefore makes it differ in half
      // its bits, not in all of them.
      d.phash[r][c] = (r + c) % 2 == 0;
      d.dhash[r][c] = r < 4;
    }
  d.gradient_histogram.fill(0.125f);
  d.edge_density = 0.2;
  d.chroma_statistics = {0.1f, 0.05f, 0.2f};
  d.information_ratio = 1.0;
  d.structure_strength = 0.5;
  d.source_coverage = 1.0;
  return d;
}

// Taking vectors lets the tests pass braced lists such as {d} or {}. Accuracy is the default mode,
// so tests that depend on balanced scoring must name it.
PairSignal compact(const std::vector<ScaleDescriptor>& a, const std::vector<ScaleDescriptor>& b,
                   Mode mode = Mode::kAccuracy) {
  return _strongest_compact_signal(a, b, mode);
}

}  // namespace

// ---- pair-signal order -----------------------------------------------------------

TEST(Better, PairSignalOrder) {
  // The cases fix a total order: the higher score wins, then the smaller scale_a, then the smaller
  // scale_b, then the reason that sorts first as a string. For example, at equal score and scales
  // "local-keypoints" beats "masked-phash" but loses to "gradient-layout", and an empty reason
  // beats them all. A signal never beats its equal, so the one already held stays. Even a score of
  // -0.5 beats NO_SIGNAL.
  struct Case {
    PairSignal candidate, current;
    bool expected;
  };
  const PairSignal keypoints{0.7, 0.5, 0.5, "local-keypoints"};
  const std::vector<Case> cases = {
      {keypoints, keypoints, false},
      {{0.9, 0.75, 1.0, "masked-phash"}, {0.9, 1.0, 0.5, "masked-phash"}, true},
      {{0.9, 1.0, 0.5, "masked-phash"}, {0.9, 0.75, 1.0, "masked-phash"}, false},
      {keypoints, {0.7, 0.5, 0.5, "gradient-layout"}, false},
      {keypoints, {0.7, 0.5, 0.5, "edge-density"}, false},
      {keypoints, {0.7, 0.5, 0.5, "chroma-profile"}, false},
      {keypoints, {0.7, 0.5, 0.5, "masked-phash"}, true},
      {keypoints, {0.7, 0.75, 0.5, "chroma-profile"}, true},
      {keypoints, {0.7, 0.5, 1.0, "chroma-profile"}, true},
      {{std::nextafter(0.5, 1.0), 1.0, 1.0, "masked-phash"}, {0.5, 0.45, 0.45, "chroma-profile"}, true},
      {{-0.5, 1.0, 1.0, ""}, NO_SIGNAL, true},
      {NO_SIGNAL, NO_SIGNAL, false},
      {{0.7, 0.5, 0.5, ""}, {0.7, 0.5, 0.5, "chroma-profile"}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(_better(cases[i].candidate, cases[i].current), cases[i].expected) << i;
}

// The third part of a key is the parent's id when there is one and the unit's own id otherwise; an
// empty parent string counts as none. A panel thus gets the key of its figure as long as source
// and page agree too. Page 4 instead of 3, or no page at all, gives a different key.
TEST(SourceKey, PanelsShareTheirFiguresKey) {
  const ItemPtr figure = unit("fig", "/p/a.pdf", 3);
  const ItemPtr panel = unit("panel", "/p/a.pdf", 3, std::string("fig"));
  const ItemPtr unparented = unit("other", "/p/a.pdf", 3, std::string(""));
  EXPECT_EQ(source_key(*panel), source_key(*figure));
  EXPECT_EQ(std::get<2>(source_key(*unparented)), "other");
  EXPECT_NE(source_key(*unit("fig", "/p/a.pdf", 4)), source_key(*figure));
  EXPECT_NE(source_key(*unit("fig", "/p/a.pdf")), source_key(*figure));
}

// ---- source-spread selection -------------------------------------------------------

TEST(SpreadCandidates, BudgetsAndSpreading) {
  const ItemPtr A = unit("A", "/a.png"), B = unit("B", "/b.png"), C = unit("C", "/c.png"), D = unit("D", "/d.png"),
                E = unit("E", "/e.png");
  // Both scales and the reason are the same throughout, so only the score and the units can
  // influence the selection.
  auto pair = [](ItemPtr a, ItemPtr b, double score) { return CandidatePair{a, b, score, 1.0, 1.0, "masked-phash"}; };
  // The input must already be sorted by falling score: the selection reads it as a ranking.
  const std::vector<CandidatePair> ranked = {pair(A, B, 0.9), pair(A, C, 0.8), pair(D, E, 0.7), pair(B, C, 0.6)};
  auto names = [](const std::vector<CandidatePair>& pairs) {
    std::string out;
    for (const CandidatePair& p : pairs) out += p.a->id() + p.b->id() + " ";
    return out;
  };
  struct Case {
    std::int64_t budget;
    std::string expected;
  };
  // With budget 2, AB is taken first, AC is passed over because A is already used, and DE is
  // taken. With budget 3 a second pass fills the free place with the best pair passed over, AC.
  // The result comes back in ranked order, not in the order of picking, hence "AB AC DE". A zero
  // or negative budget gives nothing, and one larger than the list returns the whole list.
  for (const Case& c : {Case{0, ""}, Case{-3, ""}, Case{2, "AB DE "}, Case{3, "AB AC DE "}, Case{4, "AB AC DE BC "},
                        Case{9, "AB AC DE BC "}})
    EXPECT_EQ(names(spread_candidates(ranked, c.budget)), c.expected) << c.budget;
  EXPECT_TRUE(spread_candidates(std::vector<CandidatePair>{}, 5).empty());

  // Pairs between panels of one figure share one key: the first pass takes only the best.
  const ItemPtr fig = unit("fig", "/f.pdf", 1);
  std::vector<ItemPtr> panels;
  for (int i = 0; i < 4; ++i) panels.push_back(unit("p" + std::to_string(i), "/f.pdf", 1, std::string("fig")));
  // All four panels carry the key of fig, so p0p1 uses it up and the first pass can take no other
  // pair. The second pass then adds p2p3 by rank.
  const std::vector<CandidatePair> inner = {pair(panels[0], panels[1], 0.9), pair(panels[2], panels[3], 0.8),
                                            pair(panels[0], panels[2], 0.7)};
  EXPECT_EQ(names(spread_candidates(inner, 2)), "p0p1 p2p3 ");
  // Two top-level units of one file and page have keys of their own.
  const ItemPtr x = unit("x", "/g.pdf", 1), y = unit("y", "/g.pdf", 1), z = unit("z", "/h.png");
  // After xy both x and y are used, so xz and yz each share a key with it. The remaining place
  // goes to the better ranked of the two, xz.
  EXPECT_EQ(names(spread_candidates(std::vector<CandidatePair>{pair(x, y, 0.9), pair(x, z, 0.8), pair(y, z, 0.7)}, 2)),
            "xy xz ");
}

// ---- compact signals ------------------------------------------------------------------

TEST(CompactSignal, PerfectDescriptorsAndCaps) {
  const ScaleDescriptor d = descriptor(0.75);
  // Hashes and layout both match perfectly here. The score is compared exactly, so the bonus that
  // accuracy mode gives the layout must not lift it above 1.0.
  EXPECT_EQ(compact({d}, {d}, Mode::kAccuracy), (PairSignal{1.0, 0.75, 0.75, "gradient-layout"}));
  // In balanced mode the layout has no bonus; hashes and layout tie at 1.0 (within float).
  const PairSignal balanced = compact({d}, {d}, Mode::kBalanced);
  // Only the score is checked, and with a tolerance: hashes and layout may differ by a float
  // rounding error, which would decide the reason between them.
  EXPECT_NEAR(balanced.score, 1.0, 1e-6);
  // With the two strong signals gone, the capped weaker ones decide.
  ScaleDescriptor no_hash = d, other_hash = d;
  other_hash.gradient_histogram.fill(0.0f);
  no_hash.gradient_histogram.fill(0.0f);
  // Every bit of both hashes is the opposite of its partner: all true against all false, and two
  // alternating rows shifted by one. Together with the zero histograms this leaves only edge
  // density and chroma, which are still identical on the two sides.
  for (auto& row : other_hash.phash) row.fill(true);
  for (auto& row : other_hash.dhash) row = {true, false, true, false, true, false, true, false};
  for (auto& row : no_hash.phash) row.fill(false);
  for (auto& row : no_hash.dhash) row = {false, true, false, true, false, true, false, true};
  const PairSignal weak = compact({no_hash}, {other_hash}, Mode::kBalanced);
  EXPECT_EQ(weak.reason, "edge-density");
  // The cap is a float widened to double, which is not the same number as the double 0.6.
  // Comparing with a plain 0.6 would fail.
  EXPECT_EQ(weak.score, static_cast<double>(0.6f));
  // A zero histogram gives the layout the accuracy bonus alone.
  const PairSignal bonus = compact({no_hash}, {other_hash}, Mode::kAccuracy);
  EXPECT_EQ(bonus.reason, "edge-density");
  // Information 0 on one side: hashes score 0.65.
  ScaleDescriptor blind = d;
  // The hashes are still identical, so the drop from 1.0 to 0.65 comes from the missing
  // information alone. Both histograms are cleared because a perfect layout would otherwise win
  // and hide the hash score.
  blind.information_ratio = 0.0;
  blind.gradient_histogram.fill(0.0f);
  ScaleDescriptor plain = d;
  plain.gradient_histogram.fill(0.0f);
  EXPECT_EQ(compact({blind}, {plain}, Mode::kBalanced),
            (PairSignal{static_cast<double>(0.65f), 0.75, 0.75, "masked-phash"}));
}

// An empty list on either side gives NO_SIGNAL, not an error. A descriptor also has to reach
// minimum values of its own before any cell with it is scored.
TEST(CompactSignal, EligibilityAndEmptyInput) {
  const ScaleDescriptor d = descriptor(1.0);
  EXPECT_EQ(compact({}, {d}), NO_SIGNAL);
  EXPECT_EQ(compact({d}, {}), NO_SIGNAL);
  struct Case {
    double coverage, structure;
    bool eligible;
  };
  // The values sit close around the bounds: coverage 0.002 passes and 0.001 fails, structure 0.003
  // passes and 0.0029 fails. Each failing case breaks one bound only, so either of them is enough
  // to rule a descriptor out.
  for (const Case& c : {Case{0.002, 0.003, true}, Case{0.001, 0.5, false}, Case{1.0, 0.0029, false}}) {
    ScaleDescriptor b = d;
    b.source_coverage = c.coverage;
    b.structure_strength = c.structure;
    EXPECT_EQ(compact({d}, {b}) != NO_SIGNAL, c.eligible) << c.coverage << " " << c.structure;
  }
  // An ineligible cell never counts, even when a better one is beside it.
  ScaleDescriptor weak = d;
  // Apart from its structure, this descriptor equals d and would score 1.0 at scale 1.0. A result
  // at scale 0.5 with a lower score shows that the cell was skipped, not merely marked down.
  weak.structure_strength = 0.0029;
  ScaleDescriptor different = descriptor(0.5);
  for (auto& row : different.phash) row.fill(false);
  for (auto& row : different.dhash) row.fill(false);
  different.gradient_histogram[0] = 1.0f;
  const PairSignal got = compact({weak, different}, {d});
  EXPECT_EQ(got.scale_a, 0.5);
  EXPECT_LT(got.score, 1.0);
}

TEST(CompactSignal, TiesPreferSmallerScalesAndNaNCellsDoNotCount) {
  const ScaleDescriptor big = descriptor(1.0), small = descriptor(0.5);
  // All four scale combinations are perfect, because descriptor() gives the same content at every
  // scale. The tie therefore falls to the smallest pair of scales, wherever it stands in the
  // lists.
  EXPECT_EQ(compact({big, small}, {big, small}), (PairSignal{1.0, 0.5, 0.5, "gradient-layout"}));
  // Between perfect cells (1.0, 0.5) and (0.5, 1.0) the smaller first scale wins.
  auto other_content = [](double scale) {
    // This content matches itself perfectly but not the plain descriptor, which lets a test choose
    // exactly which cells of the grid reach 1.0.
    ScaleDescriptor d = descriptor(scale);
    for (auto& row : d.phash) row.fill(false);
    for (auto& row : d.dhash) row.fill(false);
    d.gradient_histogram.fill(0.0f);
    d.gradient_histogram[3] = 1.0f;
    return d;
  };
  // The perfect cells are big with small at (1.0, 0.5) and the two other_content descriptors at
  // (0.5, 1.0). Scale sums and products are equal, so only the rule that scale_a is compared first
  // decides.
  EXPECT_EQ(compact({big, other_content(0.5)}, {small, other_content(1.0)}, Mode::kAccuracy),
            (PairSignal{1.0, 0.5, 1.0, "gradient-layout"}));
  // Both perfect cells now have scale_a 1.0, at (1.0, 0.75) and (1.0, 0.5), so scale_b decides.
  EXPECT_EQ(compact({other_content(1.0), big}, {small, other_content(0.75)}, Mode::kAccuracy),
            (PairSignal{1.0, 1.0, 0.5, "gradient-layout"}));

  // A not-a-number cell is ineligible rather than undefined.
  ScaleDescriptor broken = big;
  // Comparisons with NaN are false, so a NaN score let into the search would make the winner
  // depend on the order of the cells. The descriptor has to be dropped before that, while small
  // beside it still gives its perfect cell.
  broken.information_ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(compact({broken}, {big}), NO_SIGNAL);
  const PairSignal beside = compact({broken, small}, {big});
  EXPECT_EQ(beside, (PairSignal{1.0, 0.5, 1.0, "gradient-layout"}));
}

// ---- colour agreement ---------------------------------------------------------------

namespace {

// All points and descriptors are zero, so differences between the scores can only come from the
// colours. Row i holds the colour of keypoint i, which is what the match indices refer to.
LocalFeatureBank colour_bank(const std::vector<cv::Vec3f>& colours) {
  const int n = static_cast<int>(colours.size());
  cv::Mat points(n, 2, CV_32F, cv::Scalar(0));
  cv::Mat col(n, 3, CV_32F);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) col.at<float>(i, c) = colours[static_cast<std::size_t>(i)][c];
  return LocalFeatureBank(points, cv::Mat::zeros(n, 32, CV_8U), cv::NORM_HAMMING, ImageShape{10, 10}, col);
}

// Match i joins row i of one bank to row i of the other, so reordering the colours of one bank is
// the same as matching wrongly.
std::vector<cv::DMatch> identity_matches(int n) {
  std::vector<cv::DMatch> matches;
  for (int i = 0; i < n; ++i) matches.emplace_back(i, i, 0.0f);
  return matches;
}

}  // namespace

// The score compares the distances between colours within one picture with those in the other,
// each set divided by its own 75th percentile. Adding 40 to each channel leaves the distances as
// they are, and doubling the colours doubles both distances and percentile, so both give 1.0.
// Shuffled colours keep the same set of distances but assign them to the wrong pairs.
TEST(ColourGeometry, NormalisedDistancesAgreeUnderOffsetAndScaling) {
  const std::vector<cv::Vec3f> base = {{10, 20, 30}, {80, 20, 40}, {30, 90, 10},
                                       {60, 60, 60}, {5, 50, 100}, {100, 10, 70}};
  std::vector<cv::Vec3f> offset, doubled, shuffled;
  for (const cv::Vec3f& c : base) {
    offset.push_back(c + cv::Vec3f(40, 40, 40));
    doubled.push_back(c * 2.0f);
  }
  shuffled = {base[5], base[3], base[0], base[4], base[1], base[2]};
  const auto matches = identity_matches(6);
  const std::vector<std::uint8_t> all(6, 1);
  EXPECT_NEAR(_colour_geometry_similarity(colour_bank(base), colour_bank(offset), matches, all), 1.0, 1e-9);
  EXPECT_NEAR(_colour_geometry_similarity(colour_bank(base), colour_bank(doubled), matches, all), 1.0, 1e-9);
  EXPECT_LT(_colour_geometry_similarity(colour_bank(base), colour_bank(shuffled), matches, all), 0.9);

  // Only flagged matches count: four inliers are too few, whatever the outliers hold.
  std::vector<std::uint8_t> four = {1, 1, 1, 1, 0, 0};
  // Four inliers give 0.0 although their colours agree perfectly, while five are scored normally
  // below.
  EXPECT_EQ(_colour_geometry_similarity(colour_bank(base), colour_bank(offset), matches, four), 0.0);
  std::vector<cv::Vec3f> wild_outlier = offset;
  // The sixth colour is far from its partner, but its flag is 0. If unflagged matches were read,
  // the score would fall below 1.0.
  wild_outlier[5] = {255, 0, 255};
  std::vector<std::uint8_t> five = {1, 1, 1, 1, 1, 0};
  EXPECT_NEAR(_colour_geometry_similarity(colour_bank(base), colour_bank(wild_outlier), matches, five), 1.0, 1e-9);

  // Nearly uniform colours on one side: its 75th-percentile distance is below 1.
  std::vector<cv::Vec3f> flat(6, cv::Vec3f(50, 50, 50));
  // One colour is 0.2 away from five identical ones, so no distance exceeds about 0.2. Dividing by
  // so small a percentile would turn noise into structure; the result is 0.0 instead.
  flat[0] = {50.2f, 50, 50};
  EXPECT_EQ(_colour_geometry_similarity(colour_bank(base), colour_bank(flat), matches, all), 0.0);

  // A bank without colours.
  const LocalFeatureBank bare(cv::Mat::zeros(6, 2, CV_32F), cv::Mat::zeros(6, 32, CV_8U), cv::NORM_HAMMING, {10, 10});
  EXPECT_EQ(_colour_geometry_similarity(bare, colour_bank(base), matches, all), 0.0);
}

TEST(ColourGeometry, AnticorrelatedLayoutsAndCallerErrors) {
  // A tight cluster plus one far colour against a tetrahedron around its centre:
  // large distances on one side are small on the other, so the correlation drops out.
  const std::vector<cv::Vec3f> a = {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}, {200, 0, 0}};
  // The first four colours are 141.4 apart from each other and 86.6 from the fifth. In a the same
  // four lie 10 to 30 apart while the fifth is 170 to 200 away, so long and short distances change
  // places.
  const std::vector<cv::Vec3f> b = {{20, 20, 20}, {120, 120, 20}, {120, 20, 120}, {20, 120, 120}, {70, 70, 70}};
  const auto matches = identity_matches(5);
  const double score =
      _colour_geometry_similarity(colour_bank(a), colour_bank(b), matches, std::vector<std::uint8_t>(5, 1));
  EXPECT_LE(score, 0.28);
  // The flags must be as many as the matches, and each match index must lie inside its bank. Index
  // 9 in a bank of five rows throws instead of reading past the end.
  EXPECT_THROW(_colour_geometry_similarity(colour_bank(a), colour_bank(b), matches, std::vector<std::uint8_t>(4, 1)),
               std::invalid_argument);
  std::vector<cv::DMatch> past_end = matches;
  past_end[2].trainIdx = 9;
  EXPECT_THROW(_colour_geometry_similarity(colour_bank(a), colour_bank(b), past_end, std::vector<std::uint8_t>(5, 1)),
               std::invalid_argument);
}

// ---- keypoint score --------------------------------------------------------------------

namespace {

// Both masks have the size of the picture and leave all of it usable, so keypoints may lie
// anywhere.
std::vector<LocalFeatureBank> banks_of(const cv::Mat& rgb) {
  return _local_feature_descriptors(rgb, cv::Mat::ones(rgb.size(), CV_8UC1), cv::Mat::zeros(rgb.size(), CV_8UC1));
}

// The picture turns and scales about its centre inside a frame of unchanged size. Shrinking would
// leave an empty border, which is filled with the nearest edge pixels, because black corners would
// add strong edges and false keypoints. Enlarging cuts off the outer parts: at scale 2.0 only the
// middle half in each direction remains.
cv::Mat warped(const cv::Mat& rgb, double degrees, double scale) {
  const cv::Point2f centre(rgb.cols / 2.0f, rgb.rows / 2.0f);
  cv::Mat out;
  cv::warpAffine(rgb, out, cv::getRotationMatrix2D(centre, degrees, scale), rgb.size(), cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  return out;
}

}  // namespace

// Each texture has to yield exactly one bank, because the test then compares the first ones. The
// lower bound 0.62 is also the score from which keypoints count in StrongestSignal, so a turned
// and slightly shrunk copy must be able to pass on keypoints alone.
TEST(LocalFeatureSimilarity, RotatedCopyScoresAndUnrelatedPairDoesNot) {
  const cv::Mat source = make_texture(cv::Size(200, 160), 51);
  const auto original = banks_of(source);
  const auto rotated = banks_of(warped(source, 10.0, 0.9));
  const auto unrelated = banks_of(make_texture(cv::Size(200, 160), 77));
  ASSERT_EQ(original.size(), 1u);
  ASSERT_EQ(rotated.size(), 1u);
  ASSERT_EQ(unrelated.size(), 1u);
  const double copy_score = _local_feature_similarity(&original[0], &rotated[0]);
  EXPECT_GE(copy_score, 0.62);
  EXPECT_LE(copy_score, 0.985);
  EXPECT_EQ(_local_feature_similarity(&original[0], &unrelated[0]), 0.0);
  // A scale outside 0.42 .. 1.75 gives no score.
  const auto enlarged = banks_of(warped(source, 0.0, 2.0));
  ASSERT_FALSE(enlarged.empty());
  EXPECT_EQ(_local_feature_similarity(&original[0], &enlarged[0]), 0.0);
  // A missing bank on either side is allowed and scores 0.0, so callers may pass null for a
  // picture without features.
  EXPECT_EQ(_local_feature_similarity(nullptr, &original[0]), 0.0);
  EXPECT_EQ(_local_feature_similarity(&original[0], nullptr), 0.0);
}

TEST(LocalFeatureSimilarity, SmallAndDegenerateBanks) {
  auto bank = [](std::vector<cv::Point2f> points, cv::Mat descriptors) {
    cv::Mat p(static_cast<int>(points.size()), 2, CV_32F);
    for (int i = 0; i < p.rows; ++i) {
      p.at<float>(i, 0) = points[static_cast<std::size_t>(i)].x;
      p.at<float>(i, 1) = points[static_cast<std::size_t>(i)].y;
    }
    cv::Mat colours(p.rows, 3, CV_32F);
    // Gives each row a colour of its own, for example (0, 91, 182) for row 0 and (37, 128, 219)
    // for row 1. Equal colours would have no distances to compare.
    for (int i = 0; i < p.rows; ++i)
      for (int c = 0; c < 3; ++c) colours.at<float>(i, c) = static_cast<float>((i * 37 + c * 91) % 256);
    return LocalFeatureBank(p, descriptors, cv::NORM_HAMMING, ImageShape{100, 100}, colours);
  };
  cv::RNG rng(9);
  cv::Mat descriptors(12, 32, CV_8U);
  // The upper bound is exclusive, so bytes run from 0 to 255. Random rows of 256 bits differ in
  // about half of them, so when a bank is matched with itself each row has one clear best partner
  // at distance 0.
  rng.fill(descriptors, cv::RNG::UNIFORM, 0, 256);
  // Three rows never reach matching.
  const LocalFeatureBank three = bank({{10, 10}, {20, 30}, {40, 50}}, descriptors.rowRange(0, 3));
  EXPECT_EQ(_local_feature_similarity(&three, &three), 0.0);
  // Twelve keypoints on one diagonal line: spread passes, hull area is zero.
  std::vector<cv::Point2f> line;
  // The points run from (10, 10) to (76, 76). Their descriptors match perfectly, so the 0.0 can
  // only come from the geometry.
  for (int i = 0; i < 12; ++i) line.emplace_back(10.0f + 6 * i, 10.0f + 6 * i);
  const LocalFeatureBank diagonal = bank(line, descriptors);
  EXPECT_EQ(_local_feature_similarity(&diagonal, &diagonal), 0.0);
  // The same descriptors at spread-out positions match themselves.
  std::vector<cv::Point2f> spread;
  // Three rows of four points, 7 apart across and 23 apart down, with a shift of 0 to 2 that keeps
  // the rows from being straight lines. Point 5, for example, lies at (17, 35).
  for (int i = 0; i < 12; ++i) spread.emplace_back(10.0f + 7 * (i % 4), 10.0f + 23 * (i / 4) + (i % 3));
  const LocalFeatureBank scattered = bank(spread, descriptors);
  EXPECT_GT(_local_feature_similarity(&scattered, &scattered), 0.62);
}

// ---- strongest signal ----------------------------------------------------------------

namespace {

// Builds the least a pyramid needs here: one level and one bank with a single keypoint. The bank
// has to exist, or the keypoint scorer would not be called; its zeros do not matter because the
// tests supply the scores. Row width and type follow the norm: 128 floats for L2, 32 bytes for
// Hamming.
DescriptorPyramid fake_pyramid(bool mask_risk, double coverage, int norm = cv::NORM_L2) {
  DescriptorPyramid p;
  p.levels = {descriptor(1.0)};
  p.mask_risk = mask_risk;
  p.valid_coverage = coverage;
  p.local_features.emplace_back(cv::Mat::zeros(1, 2, CV_32F),
                                cv::Mat::zeros(1, norm == cv::NORM_L2 ? 128 : 32, norm == cv::NORM_L2 ? CV_32F : CV_8U),
                                norm, ImageShape{8, 8});
  return p;
}

}  // namespace

// Both scorers are replaced by functions that return the case's numbers, so only the choice and
// the acceptance are tested. The stronger signal is chosen first and only then tested against its
// limit, with no falling back to the loser: compact 0.75 beats keypoints 0.7, is too weak for a
// hash in accuracy mode, and the pair is dropped although 0.7 would have passed by itself. A
// keypoint signal carries scales 0.5 and 0.5, which matter when scores are equal.
TEST(StrongestSignal, AcceptanceRule) {
  struct Case {
    std::string name;
    PairSignal compact;
    double keypoints;
    Mode mode;
    PairSignal expected;
  };
  const PairSignal phash_083{0.83, 1.0, 1.0, "masked-phash"};
  const std::vector<Case> cases = {
      {"accuracy accepts 0.83", phash_083, 0.0, Mode::kAccuracy, phash_083},
      {"balanced rejects 0.83", phash_083, 0.0, Mode::kBalanced, NO_SIGNAL},
      {"0.82 passes in accuracy", {0.82, 1.0, 1.0, "masked-phash"}, 0.0, Mode::kAccuracy, {0.82, 1.0, 1.0, "masked-phash"}},
      {"keypoints 0.7 beat layout 0.65",
       {0.65, 1.0, 1.0, "gradient-layout"},
       0.7,
       Mode::kAccuracy,
       {0.7, 0.5, 0.5, "local-keypoints"}},
      {"keypoints 0.619 do not count", {0.5, 1.0, 1.0, "gradient-layout"}, 0.619, Mode::kAccuracy, NO_SIGNAL},
      {"keypoints 0.62 count",
       {0.5, 1.0, 1.0, "gradient-layout"},
       0.62,
       Mode::kBalanced,
       {0.62, 0.5, 0.5, "local-keypoints"}},
      {"a losing keypoint score goes with the compact winner",
       {0.75, 1.0, 1.0, "masked-phash"},
       0.7,
       Mode::kAccuracy,
       NO_SIGNAL},
      {"equal scores: keypoints win on a larger scale_a",
       {0.7, 0.75, 0.5, "gradient-layout"},
       0.7,
       Mode::kAccuracy,
       {0.7, 0.5, 0.5, "local-keypoints"}},
      {"equal scores: masked-phash at 0.5 loses",
       {0.7, 0.5, 0.5, "masked-phash"},
       0.7,
       Mode::kAccuracy,
       {0.7, 0.5, 0.5, "local-keypoints"}},
      {"equal scores: layout at 0.5 wins and is rejected",
       {0.7, 0.5, 0.5, "gradient-layout"},
       0.7,
       Mode::kAccuracy,
       NO_SIGNAL},
      {"edge density never passes", {0.6, 1.0, 1.0, "edge-density"}, 0.3, Mode::kAccuracy, NO_SIGNAL},
      {"no signal", NO_SIGNAL, 0.0, Mode::kAccuracy, NO_SIGNAL},
  };
  const DescriptorPyramid a = fake_pyramid(false, 1.0), b = fake_pyramid(false, 1.0);
  for (const Case& c : cases) {
    const PairSignal got = _strongest_signal(
        a, b, c.mode, [&](auto, auto, Mode) { return c.compact; },
        [&](const LocalFeatureBank*, const LocalFeatureBank*) { return c.keypoints; });
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Banks of different norms are never compared.
  const DescriptorPyramid orb = fake_pyramid(false, 1.0, cv::NORM_HAMMING);
  // L2 and Hamming distances have no common scale, so the scorer must not run at all. Counting the
  // calls proves it; the result alone would not show whether 0.9 had been computed and thrown
  // away.
  int calls = 0;
  _strongest_signal(
      a, orb, Mode::kAccuracy, [&](auto, auto, Mode) { return NO_SIGNAL; },
      [&](const LocalFeatureBank*, const LocalFeatureBank*) { return ++calls, 0.9; });
  EXPECT_EQ(calls, 0);
}

// When exactly one side has mask risk, a compact signal in accuracy mode can be supported and
// raised according to the coverage of the other side. With 0.2 on the risky side, 0.21 on the
// other adds 0.03, 0.3 adds 0.06 and 0.18 adds nothing. Support and bonus are separate: the sparse
// pair is supported at an unchanged 0.7. The sum stops at 1.0, as 0.98 plus 0.06 shows.
TEST(StrongestSignal, MaskRiskAdjustment) {
  struct Case {
    std::string name;
    bool risk_a, risk_b;
    double coverage_a, coverage_b;
    PairSignal visual;
    Mode mode;
    double score;
    bool supported;
  };
  const PairSignal phash{0.7, 1.0, 0.5, "masked-phash"};
  const std::vector<Case> cases = {
      {"supported field, half bonus", true, false, 0.2, 0.21, phash, Mode::kAccuracy, 0.73, true},
      {"supported field, full bonus", true, false, 0.2, 0.3, phash, Mode::kAccuracy, 0.76, true},
      {"risky side b", false, true, 0.3, 0.2, phash, Mode::kAccuracy, 0.76, true},
      {"retained 0.18: no bonus", true, false, 0.2, 0.18, phash, Mode::kAccuracy, 0.7, true},
      {"sparse pair", true, false, 0.05, 0.05, phash, Mode::kAccuracy, 0.7, true},
      {"risky 0.08", true, false, 0.08, 0.05, phash, Mode::kAccuracy, 0.7, false},
      {"risky 0.3", true, false, 0.3, 0.25, phash, Mode::kAccuracy, 0.7, false},
      {"score 0.6 qualifies", true, false, 0.05, 0.05, {0.6, 1.0, 1.0, "gradient-layout"}, Mode::kAccuracy, 0.6, true},
      {"score 0.5999", true, false, 0.05, 0.05, {0.5999, 1.0, 1.0, "gradient-layout"}, Mode::kAccuracy, 0.5999, false},
      {"both risky", true, true, 0.2, 0.3, phash, Mode::kAccuracy, 0.7, false},
      {"balanced", true, false, 0.2, 0.3, phash, Mode::kBalanced, 0.7, false},
      {"keypoint winner", true, false, 0.2, 0.3, {0.7, 0.5, 0.5, "local-keypoints"}, Mode::kAccuracy, 0.7, false},
      {"capped at 1.0", true, false, 0.2, 0.3, {0.98, 1.0, 1.0, "masked-phash"}, Mode::kAccuracy, 1.0, true},
  };
  for (const Case& c : cases) {
    const auto [adjusted, supported] = _adjust_for_mask_risk(c.visual, fake_pyramid(c.risk_a, c.coverage_a),
                                                             fake_pyramid(c.risk_b, c.coverage_b), c.mode);
    // Sums such as 0.7 + 0.03 are not exact in binary, hence the small tolerance. Reason and scale
    // must come through unchanged, as only the score may be adjusted.
    EXPECT_NEAR(adjusted.score, c.score, 1e-12) << c.name;
    EXPECT_EQ(supported, c.supported) << c.name;
    EXPECT_EQ(adjusted.reason, c.visual.reason) << c.name;
    EXPECT_EQ(adjusted.scale_a, c.visual.scale_a) << c.name;
  }
  // A supported signal below the threshold is accepted.
  const PairSignal got = _strongest_signal(
      fake_pyramid(true, 0.2), fake_pyramid(false, 0.21), Mode::kAccuracy,
      [&](auto, auto, Mode) { return phash; },
      [](const LocalFeatureBank*, const LocalFeatureBank*) { return 0.0; });
  // A hash score of 0.73 would be dropped by the usual limit, since 0.75 already fails in
  // AcceptanceRule. It passes because it is supported, and the score returned includes the bonus.
  EXPECT_NEAR(got.score, 0.73, 1e-12);
}

TEST(StrongestSignal, RealPyramidsOfACopyAndOfUnrelatedPictures) {
  const cv::Mat source = make_texture(cv::Size(200, 160), 61);
  const cv::Mat copy = warped(source, 10.0, 0.9);
  // Unrelated: long horizontal strokes, whose layout and hashes differ from the texture's.
  cv::Mat other(160, 200, CV_8UC3, cv::Scalar(230, 230, 230));
  cv::RNG rng(62);
  for (int i = 0; i < 40; ++i) {
    // A stroke starts at x 119 at most and is at most 79 long, so it ends inside the 200 pixel
    // wide picture.
    const int y = rng.uniform(0, 160), x = rng.uniform(0, 120);
    cv::line(other, {x, y}, {x + rng.uniform(40, 80), y}, cv::Scalar(rng.uniform(0, 120), 40, 90), rng.uniform(1, 4));
  }
  // One mask serves all three pictures because they share one size: warped() keeps that of its
  // input, and the strokes are drawn on 160 rows by 200 columns.
  const ContentMask mask = full_mask(source.size());
  const PyramidPtr a = DescriptorPyramid::from_item(*item_of(source, "a"), mask);
  const PyramidPtr b = DescriptorPyramid::from_item(*item_of(copy, "b"), mask);
  const PyramidPtr c = DescriptorPyramid::from_item(*item_of(other, "c"), mask);
  const PairSignal pair = _strongest_signal(*a, *b, Mode::kAccuracy);
  EXPECT_GT(pair.score, 0.62) << pair.reason;
  EXPECT_EQ(_strongest_signal(*a, *c, Mode::kAccuracy), NO_SIGNAL);
  EXPECT_EQ(_strongest_signal(*a, *c, Mode::kBalanced), NO_SIGNAL);
}

TEST(CandidatePair, EqualWhenAllFieldsAreEqual) {
  const ItemPtr a = unit("a", "/a.png"), b = unit("b", "/b.png");
  // A separate object with the same fields: items are compared by content, not by pointer. The
  // order of the two sides does count, as the last check shows.
  const ItemPtr a_again = unit("a", "/a.png");
  EXPECT_EQ((CandidatePair{a, b, 0.9, 1.0, 0.5, "masked-phash"}),
            (CandidatePair{a_again, b, 0.9, 1.0, 0.5, "masked-phash"}));
  EXPECT_NE((CandidatePair{a, b, 0.9, 1.0, 0.5, "masked-phash"}),
            (CandidatePair{a, b, 0.9, 1.0, 0.5, "gradient-layout"}));
  EXPECT_NE((CandidatePair{a, b, 0.9, 1.0, 0.5, "masked-phash"}), (CandidatePair{b, a, 0.9, 1.0, 0.5, "masked-phash"}));
}

// ---- record and ranking orders ------------------------------------------------------------

TEST(Ranking, CoarseScoresSortKeysThenScalesAndReasons) {
  auto key = [](const std::string& id) {
    ItemSortKey k;
    k.id = id;
    return k;
  };
  const ItemPtr a = unit("a", "/a.png"), b = unit("b", "/b.png");
  auto ranked = [&](double score, const std::string& ka, const std::string& kb, double scale_a, std::string reason) {
    // Every candidate holds the same two items while the keys vary, so the expected order can only
    // come from the keys and not from the items' ids.
    return RankedPair{CandidatePair{a, b, score, scale_a, 1.0, std::move(reason)}, key(ka), key(kb)};
  };
  std::vector<RankedPair> pairs = {
      ranked(0.9, "b", "c", 1.0, "masked-phash"),     // 0
      ranked(0.95, "z", "z", 1.0, "masked-phash"),    // 1
      ranked(0.9, "a", "d", 1.0, "masked-phash"),     // 2
      ranked(0.9, "a", "c", 1.0, "masked-phash"),     // 3
      ranked(0.9, "a", "c", 0.5, "masked-phash"),     // 4
      ranked(0.9, "a", "c", 0.5, "gradient-layout"),  // 5
      ranked(0.9, "a", "c", 0.5, "gradient-layout"),  // 6: equal to 5, stays after it
  };
  pairs[6].candidate.a = b;  // tell 5 and 6 apart
  rank_pairs(pairs);
  std::vector<std::string> order;
  // Writes each pair as one string so that the whole order is compared at once. Cutting the
  // numbers short turns 0.9 into "0.90" and scale 0.5 into "0.5"; the id at the end is what tells
  // pairs 5 and 6 apart.
  for (const RankedPair& p : pairs)
    order.push_back(std::to_string(p.candidate.coarse_score).substr(0, 4) + p.key_a.id + p.key_b.id +
                    std::to_string(p.candidate.scale_a).substr(0, 3) + p.candidate.reason + p.candidate.a->id());
  EXPECT_EQ(order,
            (std::vector<std::string>{"0.95zz1.0masked-phasha", "0.90ac0.5gradient-layouta",
                                      "0.90ac0.5gradient-layoutb", "0.90ac0.5masked-phasha", "0.90ac1.0masked-phasha",
                                      "0.90ad1.0masked-phasha", "0.90bc1.0masked-phasha"}));

  // Two records share the key "a". They must keep their input order, b before a, although sorting
  // by item id would turn them round.
  std::vector<ImageRecord> records = {{key("b"), a, nullptr}, {key("a"), b, nullptr}, {key("a"), a, nullptr}};
  order_records(records);
  EXPECT_EQ(records[0].item.get(), b.get());
  EXPECT_EQ(records[1].item.get(), a.get());
  EXPECT_EQ(records[2].key.id, "b");
}

// A signal becomes a candidate only when its score is above zero, so both NO_SIGNAL and an exact
// 0.0 give an empty result. Rounding the score lets tiny numerical differences fall into ties,
// which the ranking then settles by key.
TEST(Ranking, CandidateFromSignalRoundsToEightDecimals) {
  const ItemPtr a = unit("a", "/a.png"), b = unit("b", "/b.png");
  EXPECT_FALSE(candidate_from_signal(a, b, NO_SIGNAL));
  EXPECT_FALSE(candidate_from_signal(a, b, PairSignal{0.0, 1.0, 1.0, "gradient-layout"}));
  const auto kept = candidate_from_signal(a, b, PairSignal{1.0 / 512.0, 0.75, 0.5, "masked-phash"});
  ASSERT_TRUE(kept);
  // 1/512 is exactly 0.001953125, half way between two values of eight decimals, and binary holds
  // it without error. The tie goes to the even last digit, 2; rounding halves up would give
  // 0.00195313.
  EXPECT_EQ(kept->coarse_score, 0.00195312);
  EXPECT_EQ(kept->scale_a, 0.75);
  EXPECT_EQ(kept->scale_b, 0.5);
  EXPECT_EQ(kept->reason, "masked-phash");
  EXPECT_EQ(kept->a.get(), a.get());
  // Scores that differ only after the eighth decimal become equal.
  EXPECT_EQ(candidate_from_signal(a, b, PairSignal{0.912345671, 1, 1, "x"})->coarse_score,
            candidate_from_signal(a, b, PairSignal{0.912345674, 1, 1, "x"})->coarse_score);
}

namespace korvel::matching {

// Filling only a window around the holes has to give the same pixels as filling the whole picture,
// with no tolerance. The window therefore needs enough margin for everything the Telea fill reads.
// Inside namespace korvel the name testing means korvel::testing, not the one from gtest.
TEST(InpaintWindow, WindowedTeleaFillEqualsTheWholeImageFill) {
  const cv::Mat rgb = testing::make_texture(cv::Size(181, 143), 5);
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  struct Case {
    std::string name;
    std::vector<cv::Rect> holes;
  };
  // Holes in the middle, touching each edge and corner, far apart, and nearly everything.
  const std::vector<Case> cases = {
      {"middle", {cv::Rect(70, 60, 9, 4)}},
      {"one pixel", {cv::Rect(90, 71, 1, 1)}},
      {"left edge", {cv::Rect(0, 40, 6, 30)}},
      {"bottom right corner", {cv::Rect(170, 131, 11, 12)}},
      {"top edge near the corner", {cv::Rect(3, 0, 40, 2)}},
      {"far apart", {cv::Rect(10, 12, 5, 5), cv::Rect(150, 110, 20, 3)}},
      {"nearly everything", {cv::Rect(2, 2, 177, 139)}},
  };
  for (const Case& c : cases) {
    cv::Mat mask = cv::Mat::zeros(gray.size(), CV_8UC1);
    for (const cv::Rect& hole : c.holes) mask(hole).setTo(255);
    for (double radius : {1.0, 3.0, 5.0}) {
      const cv::Rect window = candidates::_inpaint_window(mask, gray.size(), radius);
      // The window may cover the whole picture but never more, even for holes at the edges.
      EXPECT_LT(window.area(), static_cast<int>(gray.total()) + 1) << c.name;
      // The same mask and window are used for one channel and for three, so the fill has to
      // support both.
      for (const cv::Mat& plane : {gray, rgb}) {
        cv::Mat whole;
        cv::inpaint(plane, mask, whole, radius, cv::INPAINT_TELEA);
        const cv::Mat windowed = candidates::_inpaint_telea(plane, mask, window, radius);
        EXPECT_EQ(cv::norm(whole, windowed, cv::NORM_INF), 0.0) << c.name << " radius " << radius;
      }
    }
  }
  // A small hole's window is small; an empty mask changes nothing.
  cv::Mat mask = cv::Mat::zeros(gray.size(), CV_8UC1);
  mask(cv::Rect(70, 60, 9, 4)).setTo(255);
  // The hole covers columns 70 to 78 and rows 60 to 63. The window adds 19 pixels on each side: it
  // starts at 70 - 19 = 51 and 60 - 19 = 41, and measures 9 + 38 = 47 by 4 + 38 = 42.
  EXPECT_EQ(candidates::_inpaint_window(mask, gray.size(), 5.0), cv::Rect(51, 41, 47, 42));
  const cv::Mat empty = cv::Mat::zeros(gray.size(), CV_8UC1);
  EXPECT_TRUE(candidates::_inpaint_window(empty, gray.size(), 5.0).empty());
  // An empty mask gives an empty window, and the fill has to accept that and return the picture
  // unchanged.
  EXPECT_EQ(cv::norm(candidates::_inpaint_telea(gray, empty, cv::Rect(), 5.0), gray, cv::NORM_INF), 0.0);
}

}  // namespace korvel::matching
