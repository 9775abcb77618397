/*
 * Exercises the review that links panels of one figure showing the same field of view, from a
 * single image up to whole sets. Helpers draw seeded noise, colour it into chosen channels and
 * wrap it as items. The plane and assessment tests feed such images to the lower-level functions
 * directly. The grouping tests replace plane preparation and pair assessment with lookup tables,
 * so that linking, filtering and ordering are checked without image processing. The last test runs
 * the path from encoded PNG bytes to reported matches.
 */
#include "korvel/matching/field_review.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"

using korvel::Box;
using korvel::ImageItem;
using korvel::ImageItemFields;
using korvel::ItemPtr;
using korvel::Match;
using korvel::matching::FieldAssessment;
using korvel::matching::review_fields;
using korvel::matching::verify_field_pair;
namespace fr = korvel::matching::field_review;
namespace wording = korvel::wording;
using Strength = korvel::wording::FieldStrength;

namespace {

// Structure in 0..1: blurred noise with only its upper half kept, so that it
// looks like bright objects on a dark field.
cv::Mat structure(cv::Size size, std::uint64_t seed) {
  // The seed fixes the pattern: the same size and seed give the same field on every call, while
  // another seed stands for an unrelated field.
  cv::RNG rng(seed);
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  // Blurring pulls the uniform noise close to 0.5, so the stretch back to 0..1 must come before
  // the cut at 0.5; otherwise hardly any brightness would remain.
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.0);
  cv::normalize(noise, noise, 0.0, 1.0, cv::NORM_MINMAX);
  // After the stretch, 0.4 becomes 0, 0.75 becomes 0.5 and 1 stays 1.
  cv::Mat kept = cv::max(noise - 0.5, 0.0) * 2.0;
  return kept;
}

// The structure drawn in the channels whose weight is non-zero (RGB order).
cv::Mat panel(const cv::Mat& s, cv::Vec3f weights) {
  // The input must be CV_32F, because at<float> below reads the raw memory without converting it.
  cv::Mat rgb(s.size(), CV_8UC3);
  for (int y = 0; y < s.rows; ++y) {
    for (int x = 0; x < s.cols; ++x) {
      const float v = s.at<float>(y, x) * 255.0f;
      rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(v * weights[0]),
                                          cv::saturate_cast<uchar>(v * weights[1]),
                                          cv::saturate_cast<uchar>(v * weights[2]));
    }
  }
  return rgb;
}

// Equal weights in kGray leave no difference between the channels, which is how the tests obtain
// an uncoloured panel.
const cv::Vec3f kRed(1, 0, 0), kGreen(0, 1, 0), kGray(1, 1, 1);

// The pixels travel as PNG bytes inside the item. The default parent, source and page put panels
// into one group, so a test need only vary the region. An empty matrix yields an item that exists
// but cannot be decoded.
ItemPtr panel_item(const cv::Mat& rgb, const std::string& id, Box region, std::string parent = "fig",
                   std::string source = "/nowhere/fig.png", std::optional<int> page = std::nullopt) {
  ImageItemFields f;
  f.id = id;
  f.source = source;
  f.display_name = id;
  f.page = page;
  if (!rgb.empty()) {
    f.image_bytes = std::make_shared<const korvel::Bytes>(korvel::imageio::encode_png(rgb));
  } else {
    f.image_bytes = std::make_shared<const korvel::Bytes>(korvel::Bytes{1, 2, 3});  // undecodable
  }
  f.parent_id = parent;
  f.region = region;
  return std::make_shared<const ImageItem>(std::move(f));
}

}  // namespace

TEST(FieldPlanes, RefusesWhatIsNoStructureOnADarkField) {
  const cv::Mat good = panel(structure({200, 200}, 1), kRed);
  // Accepting the unmodified image first shows that the refusals of its variants below come from
  // the one property each of them changes.
  ASSERT_TRUE(fr::_prepare(good));

  cv::Mat gray;
  cv::cvtColor(good, gray, cv::COLOR_RGB2GRAY);
  cv::Mat rgba;
  cv::cvtColor(good, rgba, cv::COLOR_RGB2RGBA);
  cv::Mat white_background = good.clone();
  // Whitens only the dark background and leaves the bright structure. Red counts for about 0.299
  // in the gray value, so a red of 30 gives 9 and is whitened, while 40 gives 12 and stays.
  white_background.setTo(cv::Scalar(255, 255, 255), gray < 10);

  EXPECT_FALSE(fr::_prepare(gray)) << "two-dimensional array";
  EXPECT_FALSE(fr::_prepare(rgba)) << "four channels";
  // The size is width by height, so the width is the short side here; 79 and 80 pin the limit from
  // both sides.
  EXPECT_FALSE(fr::_prepare(panel(structure({79, 200}, 1), kRed))) << "short side 79";
  EXPECT_TRUE(fr::_prepare(panel(structure({80, 200}, 1), kRed))) << "short side 80";
  EXPECT_FALSE(fr::_prepare(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(0)))) << "all black";
  EXPECT_FALSE(fr::_prepare(white_background)) << "bright background";

  // A smooth blob: enough foreground, but no fine detail.
  cv::Mat blob(200, 200, CV_8UC3, cv::Scalar::all(0));
  // The disc covers about 7850 of 40000 pixels, roughly a fifth, before the blur softens its edge.
  cv::circle(blob, {100, 100}, 50, cv::Scalar(255, 0, 0), cv::FILLED);
  cv::GaussianBlur(blob, blob, cv::Size(0, 0), 12);
  EXPECT_FALSE(fr::_prepare(blob)) << "smooth blob";
}

TEST(FieldPlanes, FrameIsZeroValuesInRangeAndColourIsFlagged) {
  const cv::Mat s = structure({240, 240}, 2);
  const auto red = fr::_prepare(panel(s, kRed));
  const auto green = fr::_prepare(panel(s, kGreen));
  const auto gray = fr::_prepare(panel(s, kGray));
  ASSERT_TRUE(red && green && gray);
  EXPECT_TRUE(red->colored);
  EXPECT_FALSE(gray->colored);
  ASSERT_EQ(red->data.type(), CV_32FC1);
  // The 240 x 240 input comes out at the fixed plane size of 192 x 192, which the coordinates in
  // later tests rely on.
  ASSERT_EQ(red->data.size(), cv::Size(192, 192));
  double lo, hi;
  cv::minMaxLoc(red->data, &lo, &hi);
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 1.0);
  // Copying a cv::Mat shares its pixels, so without clone() blanking the interior would also erase
  // the plane that is compared below.
  cv::Mat frame = red->data.clone();
  // The interior starts at 20 and is 152 wide, leaving a border of 20 on each side: 20 + 152 + 20
  // = 192.
  frame(cv::Rect(20, 20, 152, 152)).setTo(0.0f);
  EXPECT_EQ(cv::countNonZero(frame), 0);
  // An all-zero plane would pass both the border check and the red-green comparison, so the
  // interior must hold something.
  EXPECT_GT(cv::countNonZero(red->data), 0);
  // The brightest channel makes the plane colour-free.
  EXPECT_EQ(cv::norm(red->data, green->data, cv::NORM_INF), 0.0);
}

TEST(FieldPlanes, ColouredNeedsMoreThanTwoAndAHalfPercentOfTheInteriorAboveSpread18) {
  // 192 x 192 input is resampled onto itself; 0.025 of 152 x 152 = 577.6 pixels.
  const cv::Mat base = panel(structure({192, 192}, 3), kGray);
  // Paints the first `count` interior pixels, row by row, with a channel spread of `spread`, and
  // returns the colour flag. Cloning the gray base on each call keeps painted pixels from adding
  // up between calls.
  auto with_spread = [&](int count, int spread) {
    cv::Mat rgb = base.clone();
    int done = 0;
    for (int y = 20; y < 172 && done < count; ++y) {
      for (int x = 20; x < 172 && done < count; ++x, ++done) {
        cv::Vec3b& p = rgb.at<cv::Vec3b>(y, x);
        // A spread of 19 gives (30, 30, 49): the largest channel minus the smallest is 19.
        p = cv::Vec3b(30, 30, static_cast<uchar>(30 + spread));
      }
    }
    const auto plane = fr::_prepare(rgb);
    // GoogleTest's ASSERT macros need a function returning void, so this lambda reports a missing
    // plane with EXPECT and then returns false.
    EXPECT_TRUE(plane) << count << " / " << spread;
    return plane && plane->colored;
  };
  // Of 23104 interior pixels, 577 are 2.497 % and 578 are 2.502 %, one on either side of the
  // limit. A spread of 18 does not count, even over 2000 pixels.
  EXPECT_FALSE(with_spread(577, 19));
  EXPECT_TRUE(with_spread(578, 19));
  EXPECT_FALSE(with_spread(2000, 18));
}

TEST(FieldPlanes, CorrelationIsPearsonAndRefusesUnequalSizes) {
  const cv::Mat s = structure({50, 40}, 4);
  EXPECT_NEAR(fr::_corr(s, s), 1.0, 1e-12);
  EXPECT_NEAR(fr::_corr(s, -s), -1.0, 1e-12);
  // A constant image has no variance, so Pearson's formula would divide by zero; the function must
  // return exactly 0 instead.
  EXPECT_EQ(fr::_corr(s, cv::Mat(50, 40, CV_32F, cv::Scalar(0.3))), 0.0);
  const cv::Mat t = structure({50, 40}, 5);
  EXPECT_DOUBLE_EQ(fr::_corr(s, t), fr::_corr(t, s));
  // Same element count in another shape is fine; another count is not.
  EXPECT_NEAR(fr::_corr(s, s.reshape(1, 50)), 1.0, 1e-12);
  // Dropping one of the 40 rows leaves 1950 values against 2000.
  EXPECT_THROW(fr::_corr(s, s.rowRange(0, 39)), std::invalid_argument);
}

// Rows change few values at a time to isolate a limit: with the first row's other values, a cycle
// error of 3.0 is strong (强), 3.5 medium (中) and 5.5 weak (弱). Losing the distribution flag gives
// weak even at cycle error 0, and a correlation just under 0.35 does not pass (未通过).
TEST(FieldAssessment, GradeLimits) {
  struct Case {
    double corr, structure, iou;
    std::size_t tiles;
    bool distributed;
    double cycle;
    const char* expected;
  } cases[] = {
      {0.8, 0.55, 0.45, 4, true, 3.0, "强"},
      {0.8, 0.55, 0.45, 4, true, 3.5, "中"},
      {0.8, 0.55, 0.45, 4, true, 5.5, "弱"},
      {0.8, 0.55, 0.45, 4, false, 0.0, "弱"},
      {0.6, 0.45, 0.25, 3, true, 5.0, "中"},
      {0.6, 0.45, 0.25, 2, true, 5.0, "弱"},
      {0.35, 0.0, 0.0, 0, false, 999.0, "弱"},
      {0.349, 0.0, 0.0, 0, false, 999.0, "未通过"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wording::strength_text(fr::_grade(c.corr, c.structure, c.iou, c.tiles, c.distributed, c.cycle)),
              c.expected)
        << c.corr << " " << c.tiles << " " << c.cycle;
  }
}

TEST(FieldAssessment, RegistersTurnsButNeverMirrors) {
  const cv::Mat s = structure({240, 240}, 6);
  const auto a = fr::_prepare(panel(s, kRed));
  ASSERT_TRUE(a);

  // A missing plane on either side yields the default assessment, not an error.
  EXPECT_EQ(fr::_assess(std::nullopt, a), FieldAssessment{});
  EXPECT_EQ(fr::_assess(a, std::nullopt), FieldAssessment{});

  const FieldAssessment same = fr::_assess(a, a);
  EXPECT_EQ(same.strength(), "强");
  EXPECT_EQ(same.rotation, 0);
  EXPECT_NEAR(same.correlation, 1.0, 1e-6);
  EXPECT_NEAR(same.structure_correlation, 1.0, 1e-6);
  EXPECT_NEAR(same.signal_iou, 1.0, 1e-9);
  EXPECT_LT(same.cycle_error, 0.01);
  ASSERT_FALSE(same.regions.empty());
  const std::vector<double>& first = same.regions.front();
  ASSERT_EQ(first.size(), 8u);
  // A region holds four box coordinates in the first plane, then four in the second, as fractions
  // of the plane side. For a plane matched with itself both halves must agree.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(first[i + 4], first[i], 1e-4);
  const double x = first[0] * 192, y = first[1] * 192;
  // The 152-pixel interior split in four gives tiles of 38, so a tile starts at 20, 58, 96 or 134.
  EXPECT_NEAR(x - 20, std::round((x - 20) / 38) * 38, 1e-9);  // a tile of the 4 x 4 grid
  EXPECT_NEAR(y - 20, std::round((y - 20) / 38) * 38, 1e-9);
  EXPECT_NEAR(first[2] - first[0], 38.0 / 192, 1e-12);

  // The second plane turned a quarter counter-clockwise comes back with 270.
  fr::Plane quarter{cv::Mat(), true};
  cv::rotate(a->data, quarter.data, cv::ROTATE_90_COUNTERCLOCKWISE);
  const FieldAssessment turned = fr::_assess(a, quarter);
  // Expecting 270 and not 90 pins the direction in which the angle is counted.
  EXPECT_EQ(turned.rotation, 270);
  EXPECT_EQ(turned.strength(), "强");

  // A mirror image would need a negative determinant.
  fr::Plane mirrored{cv::Mat(), true};
  cv::flip(a->data, mirrored.data, 1);
  const FieldAssessment mirror = fr::_assess(a, mirrored);
  // Weak is tolerated because, as the grade table shows, a correlation of 0.35 is enough for it
  // with no agreeing tiles at all.
  EXPECT_NE(mirror.strength(), "强");
  EXPECT_NE(mirror.strength(), "中");

  // Another field of view does not link.
  const auto other = fr::_prepare(panel(structure({240, 240}, 7), kGreen));
  ASSERT_TRUE(other);
  const std::string strength = fr::_assess(a, other).strength();
  EXPECT_TRUE(strength == "弱" || strength == "未通过") << strength;
}

TEST(FieldAssessment, VerifyPairWithATooSmallImageIsTheDefault) {
  const cv::Mat s = structure({240, 240}, 8);
  // The 70-pixel side is below the minimum of 80, so one plane is missing and the good first image
  // cannot help.
  const FieldAssessment small = verify_field_pair(panel(s, kRed), panel(structure({70, 70}, 8), kRed));
  EXPECT_EQ(small, FieldAssessment{});
  EXPECT_EQ(verify_field_pair(panel(s, kRed), panel(s, kGreen)).strength(), "强");
}

TEST(FieldReview, OverlapIsTheIntersectionArea) {
  EXPECT_EQ(fr::_overlap({0, 0, 10, 10}, {10, 0, 20, 10}), 0);   // touching edge
  EXPECT_EQ(fr::_overlap({0, 0, 10, 10}, {30, 30, 40, 40}), 0);  // apart
  // The shared part runs from (5, 2) to (10, 4), so 5 x 2 = 10.
  EXPECT_EQ(fr::_overlap({0, 0, 10, 10}, {5, 2, 20, 4}), 10);
}

// The grouping and linking rules, with planes and assessments stood in for:
// each unit's plane carries its id in a 1 x 1 matrix, and assessments come
// from a table keyed by the two ids.
namespace {

// Drives the real grouping code with table lookups in place of image work. Fill `colored` and
// `strengths` before calling run(), then read `calls` to see which pairs were assessed and in what
// order.
struct FakeReview {
  std::map<std::string, bool> colored;   // id -> colored flag; absent id: no plane
  std::map<std::string, int> index;      // id -> number carried by its plane
  // Keys are ordered as the review passes the planes; a pair stored the other way round is not
  // found and keeps the default grade.
  std::map<std::pair<int, int>, Strength> strengths;
  std::vector<std::pair<int, int>> calls;

  std::vector<Match> run(const std::vector<ItemPtr>& items) {
    int next = 0;
    // Numbers are given in input order before the review sorts or filters, so table keys refer to
    // input positions, not to the review's own order.
    for (const ItemPtr& item : items) index.emplace(item->id(), next++);
    return fr::_review_fields(
        items,
        [this](const ImageItem& item) -> std::optional<fr::Plane> {
          // Stands for an image that cannot be read, which the review skips instead of stopping.
          if (item.id().starts_with("bad")) throw std::invalid_argument("cannot decode");
          const auto c = colored.find(item.id());
          if (c == colored.end()) return std::nullopt;
          return fr::Plane{cv::Mat(1, 1, CV_32S, cv::Scalar(index.at(item.id()))), c->second};
        },
        [this](const fr::Plane& a, const fr::Plane& b) {
          const int i = a.data.at<int>(0), j = b.data.at<int>(0);
          calls.emplace_back(i, j);
          FieldAssessment out;
          const auto s = strengths.find({i, j});
          if (s != strengths.end()) out.grade = s->second;
          // The fixed correlation reappears as the match score, and the single region as a
          // validated tile count of 1.
          out.correlation = 0.5;
          out.regions = {{0, 0, 0.1, 0.1, 0, 0, 0.1, 0.1}};
          return out;
        });
  }
};

// Sets no image bytes, so these items suit only tests whose plane preparation ignores pixels.
ItemPtr unit(const std::string& id, Box region, std::optional<std::string> parent = "fig",
             std::string source = "/nowhere/fig.png", std::optional<int> page = std::nullopt) {
  ImageItemFields f;
  f.id = id;
  f.source = source;
  f.display_name = id;
  f.page = page;
  f.parent_id = parent;
  f.region = region;
  return std::make_shared<const ImageItem>(std::move(f));
}

}  // namespace

TEST(FieldReview, EveryPairOfALinkedSetIsReportedWithItsOwnGrade) {
  FakeReview review;
  const auto A = unit("A", {0, 0, 100, 100});
  const auto B = unit("B", {100, 0, 200, 100});
  const auto C = unit("C", {200, 0, 300, 100});
  review.colored = {{"A", true}, {"B", true}, {"C", true}};
  // A to B and B to C already connect all three, so the weak A to C pair is reported too, without
  // borrowing a better grade from its neighbours.
  review.strengths = {{{0, 1}, Strength::kStrong}, {{1, 2}, Strength::kMedium}, {{0, 2}, Strength::kWeak}};
  const std::vector<Match> found = review.run({A, B, C});
  ASSERT_EQ(found.size(), 3u);
  const std::pair<ItemPtr, ItemPtr> expected[] = {{A, B}, {A, C}, {B, C}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(found[k].a, expected[k].first);
    EXPECT_EQ(found[k].b, expected[k].second);
    EXPECT_EQ(found[k].risk(), "同视野核验");
    EXPECT_EQ(found[k].evidence.verification_method(), "field-review");
    EXPECT_EQ(found[k].evidence.decision_reason(), "same-field-direct-review");
    EXPECT_EQ(found[k].evidence.validated_tiles, 1);
    EXPECT_EQ(found[k].score, 0.5);
  }
  EXPECT_EQ(found[1].evidence.field_strength(), "弱");
  EXPECT_EQ(found[1].transformation(), "同视野／跨通道对应 · 证据弱");
  // The 3 in the text counts the panels of the set, which here happens to equal the number of
  // pairs.
  EXPECT_EQ(found[1].explanation,
            "本组 3 张面板的每一种组合均独立核验；本对证据弱。依据去颜色后的主体形态配准，不代表像素复制，"
            "也不认定学术不端。框选为直接通过局部结构核验的分块；弱证据或未通过的组合仅供排查，"
            "不能用其他配对推定成立。");
}

TEST(FieldReview, ColourGateAppliesOnlyToTheDirectPass) {
  FakeReview review;
  // A and C uncoloured, each linked to the coloured B: (A, C) is assessed only
  // when the set is formed, and reported whatever its grade.
  review.colored = {{"A", false}, {"B", true}, {"C", false}};
  review.strengths = {{{0, 1}, Strength::kMedium}, {{1, 2}, Strength::kStrong}};
  const auto found = review.run({unit("A", {0, 0, 100, 100}), unit("B", {100, 0, 200, 100}),
                                 unit("C", {200, 0, 300, 100})});
  // The direct pass skips (0, 2) because neither panel is coloured. Once B joins A and C, the pair
  // is assessed after the others; it has no table entry, so it is reported as not passed.
  const std::vector<std::pair<int, int>> calls = {{0, 1}, {1, 2}, {0, 2}};
  EXPECT_EQ(review.calls, calls);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].evidence.field_strength(), "未通过");

  FakeReview plain;  // nothing coloured: no assessment at all
  plain.colored = {{"A", false}, {"B", false}};
  EXPECT_TRUE(plain.run({unit("A", {0, 0, 100, 100}), unit("B", {100, 0, 200, 100})}).empty());
  // An empty call list shows that the colour gate acts before the assessment, not on its result.
  EXPECT_TRUE(plain.calls.empty());
}

TEST(FieldReview, GroupsFiltersAndIndices) {
  {  // Components in order of their smallest index; an unlinked panel yields nothing.
    FakeReview review;
    for (const char* id : {"P", "Q", "R", "S", "T"}) review.colored[id] = true;
    // The links interleave: P with R and Q with S. P's set comes first because it holds index 0.
    review.strengths = {{{0, 2}, Strength::kStrong}, {{1, 3}, Strength::kMedium}};
    const auto P = unit("P", {0, 0, 100, 100}), Q = unit("Q", {100, 0, 200, 100}),
               R = unit("R", {200, 0, 300, 100}), S = unit("S", {300, 0, 400, 100}),
               T = unit("T", {400, 0, 500, 100});
    const auto found = review.run({P, Q, R, S, T});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].a, P);
    EXPECT_EQ(found[0].b, R);
    EXPECT_EQ(found[1].a, Q);
    EXPECT_EQ(found[1].b, S);
    // The count is that of the linked set, not of the five panels in the figure.
    EXPECT_NE(found[0].explanation.find("本组 2 张面板"), std::string::npos);
  }
  {  // Larger panels first; a smaller unit covered by more than 15 % of its area is dropped.
    FakeReview review;
    review.colored = {{"big", true}, {"kept", true}, {"dropped", true}};
    // The big panel is sorted to the front, so it is the first plane although it is last in the
    // input. The dropped unit has a strong link as well, so its absence can only come from the
    // overlap filter.
    review.strengths = {{{2, 0}, Strength::kStrong}, {{2, 1}, Strength::kStrong}};  // plane numbers are input positions
    const auto big = unit("big", {0, 0, 100, 100});
    const auto kept = unit("kept", {85, 0, 185, 10});      // area 1000, overlap 15 x 10 = 150
    const auto dropped = unit("dropped", {84, 50, 184, 60}); // area 1000, overlap 16 x 10 = 160
    const auto found = review.run({kept, dropped, big});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].a, big);
    EXPECT_EQ(found[0].b, kept);
  }
  {  // Other source, page or parent: other groups. Empty or absent parent, or no region: ignored.
    FakeReview review;
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) review.colored[id] = true;
    // Panel a has a strong grade with every other one, so any pair wrongly grouped with it would
    // show up as a match.
    review.strengths = {{{0, 1}, Strength::kStrong},
                        {{0, 2}, Strength::kStrong},
                        {{0, 3}, Strength::kStrong},
                        {{0, 4}, Strength::kStrong},
                        {{0, 5}, Strength::kStrong}};
    ImageItemFields no_region;
    no_region.id = "f";
    no_region.parent_id = "fig";
    const auto found = review.run({unit("a", {0, 0, 10, 10}), unit("b", {10, 0, 20, 10}, "fig", "/other.png"),
                                   unit("c", {20, 0, 30, 10}, "fig", "/nowhere/fig.png", 2),
                                   unit("d", {30, 0, 40, 10}, "other"), unit("e", {40, 0, 50, 10}, ""),
                                   std::make_shared<const ImageItem>(no_region)});
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(review.calls.empty());
  }
  {  // A panel that fails to open is skipped and the indices close up.
    FakeReview review;
    review.colored = {{"x", true}, {"y", true}};
    review.strengths = {{{1, 2}, Strength::kStrong}};  // ids carry their input position: bad 0, x 1, y 2
    // The unreadable panel has the largest area, 10000 against 9000, so it sorts first and its
    // removal shifts the two after it.
    const auto found = review.run({unit("bad", {0, 0, 100, 100}), unit("x", {100, 0, 190, 100}),
                                   unit("y", {200, 0, 290, 100})});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].a->id(), "x");
  }
}

// std::invalid_argument derives from std::logic_error, so a handler widened to the base class
// would skip unreadable panels as before but also swallow the error thrown here.
TEST(FieldReview, ErrorsOtherThanInputErrorsEndTheReview) {
  const auto a = unit("a", {0, 0, 10, 10}), b = unit("b", {10, 0, 20, 10});
  EXPECT_THROW(fr::_review_fields(
                   {a, b}, [](const ImageItem&) -> std::optional<fr::Plane> { throw std::logic_error("bug"); },
                   [](const fr::Plane&, const fr::Plane&) { return FieldAssessment{}; }),
               std::logic_error);
}

TEST(FieldReview, ChannelPanelsOfOneFigureAreLinkedEndToEnd) {
  const cv::Mat s = structure({240, 240}, 9);
  const auto red = panel_item(panel(s, kRed), "red", {0, 0, 240, 240});
  const auto green = panel_item(panel(s, kGreen), "green", {240, 0, 480, 240});
  // Lies in the same figure but comes from another seed, so it must stay out of the red and green
  // set.
  const auto other = panel_item(panel(structure({240, 240}, 10), kRed), "other", {0, 240, 240, 480});
  const auto broken = panel_item(cv::Mat(), "broken", {240, 240, 480, 480});
  const auto found = review_fields({red, green, other, broken});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].a, red);
  EXPECT_EQ(found[0].b, green);
  EXPECT_EQ(found[0].evidence.field_strength(), "强");
  EXPECT_EQ(found[0].evidence.field_rotation, 0);
  EXPECT_GE(found[0].evidence.validated_tiles, 4);
  // Each validated tile must contribute one region, so the count and the drawn boxes cannot drift
  // apart.
  EXPECT_EQ(found[0].evidence.field_regions.size(), static_cast<std::size_t>(found[0].evidence.validated_tiles));
}
