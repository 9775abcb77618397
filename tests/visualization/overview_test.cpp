/*
 * Tests relation overview pages at three levels: the layout arithmetic, the grouping of matches
 * into page specs, and the pixels of rendered pages. Layout and grouping need no image data, so
 * their units carry only a path; the canvas tests load small white pictures, on which coloured
 * outlines are easy to find. Relation numbers come from the order of the matches given to
 * EvidenceIndex, so the index is built first and the pages take their numbers from it. The pixel
 * positions in the canvas tests follow from the margins, cell sizes and label offsets fixed by the
 * layout tests.
 */
#include "korvel/visualization/overview.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/visualization/annotations.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "visualization/fixtures.hpp"

namespace korvel::visualization {
namespace {

using overview::Layout;
using overview::overview_layout;
using testing::file_unit;
using testing::make_match;
using testing::MatchSpec;
using testing::region_of;
using testing::review_spec;

// Takes x before y, while cv::Mat::at takes the row first.
cv::Vec3b at(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); }
// Integer alpha blending on the 0 to 255 scale; adding 127 before the division rounds to the
// nearest level. For example, 0 over 255 at alpha 240 gives (0 + 255 * 15 + 127) / 255 = 15.
int blend(int src, int dst, int alpha) { return (src * alpha + dst * (255 - alpha) + 127) / 255; }

// Pages are RGB, so channel 0 is compared with red. The alpha of `c` is ignored, because a
// finished page has three channels.
bool near_color(cv::Vec3b p, Rgba c, int tolerance = 2) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

// Pixels of colour `c` (within 2 levels) inside `area`.
int count_color(const cv::Mat& m, cv::Rect area, Rgba c) {
  int n = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) n += near_color(at(m, x, y), c);
  return n;
}

// Outlines are drawn at alpha 240, not fully opaque, so the colour to look for depends on what
// lies beneath. This one holds over a white thumbnail; over the page background the tests blend
// with (0xf5, 0xf8, 0xfc) instead.
Rgba outline_on_white(std::int64_t number) {
  const Rgb c = relation_color(number);
  return {std::uint8_t(blend(c[0], 255, 240)), std::uint8_t(blend(c[1], 255, 240)), std::uint8_t(blend(c[2], 255, 240)), 255};
}

const Rgba kNotice = {0xa7, 0x38, 0x38, 255};

TEST(OverviewLayout, GridsByImageCount) {
  // Indexed by image count, from 0 to 20. The grid is not simply the tightest fit: 12 images take
  // 5 x 3 although 4 x 3 would hold them, and 17 take 5 x 4 while 18 fill 6 x 3 exactly.
  const std::pair<int, int> expected[] = {{1, 1}, {1, 1}, {2, 1}, {3, 1}, {3, 2}, {3, 2}, {3, 2}, {4, 2}, {4, 2}, {4, 3}, {4, 3},
                                          {4, 3}, {5, 3}, {5, 3}, {5, 3}, {5, 3}, {5, 4}, {5, 4}, {6, 3}, {6, 4}, {6, 4}};
  for (std::size_t n = 0; n <= 20; ++n) {
    const Layout l = overview_layout(n, 1);
    EXPECT_EQ(std::pair(l.cols, l.rows), expected[n]) << n;
    EXPECT_EQ(l.height, n <= 2 ? 1000 : 1400) << n;
  }
}

TEST(OverviewLayout, TwoImagesAndOneRelation) {
  const Layout l = overview_layout(2, 1);
  // The side margins are 24, so two columns get (2000 - 48) / 2 = 976 each. The height left for
  // one row is 1000 - 150 - 28 = 822, where 28 is the single legend row.
  EXPECT_DOUBLE_EQ(l.cell_w, 976);
  EXPECT_DOUBLE_EQ(l.cell_h, 822);
  // The thumbnail bounds are the cell less 30 in width and 52 in height: 976 - 30 = 946 and 822 -
  // 52 = 770.
  EXPECT_EQ(l.bound_w, 946);
  EXPECT_EQ(l.bound_h, 770);
  EXPECT_EQ(l.legend_height, 28);
  const PointF second = overview::cell_origin(l, 1);
  // The second cell starts at x = 24 + 976 = 1000 and y = 102; the offsets 8 and 3 are measured
  // from that corner.
  EXPECT_EQ(second.x + 8, 1008);
  EXPECT_EQ(second.y + 3, 105);
  EXPECT_EQ(overview_layout(0, 0).legend_height, 0);
  // The legend has three entries to a row and 28 pixels per row: 18 relations need 6 rows, or 168
  // pixels, and 7 relations need 3 rows, or 84.
  EXPECT_EQ(overview_layout(3, 18).legend_height, 168);
  EXPECT_EQ(overview_layout(3, 18).height, 1400);
  EXPECT_EQ(overview_layout(3, 7).legend_height, 84);
  // Every relation has its legend line: past six rows the page grows by the
  // extra rows and the grid keeps the size of a page with a 180-pixel legend.
  const Layout many = overview_layout(3, 19);
  // 19 relations need 7 rows, or 196 pixels. That is 16 more than the 180 reserved, so the page
  // grows from 1400 to 1416.
  EXPECT_EQ(many.legend_height, 196);
  EXPECT_EQ(many.height, 1416);
  EXPECT_DOUBLE_EQ(many.cell_h, 1400 - 150 - 180);
  EXPECT_EQ(overview_layout(3, 100).height, 1400 + 34 * 28 - 180);
}

TEST(OverviewLayout, LabelSlotsStackAndStayOnThePage) {
  const Layout l = overview_layout(2, 1);
  // The arguments after the layout are the box's left and top, the thumbnail's top and the slot.
  // Slot 0 sits 3 right of the box and 30 above it, and each further slot is 31 lower.
  EXPECT_EQ(overview::label_position(l, 400, 300, 138, 0), (Point{403, 270}));
  EXPECT_EQ(overview::label_position(l, 400, 300, 138, 1), (Point{403, 301}));
  EXPECT_EQ(overview::label_position(l, 400, 150, 138, 0), (Point{403, 138}));  // not above the thumbnail
  EXPECT_EQ(overview::label_position(l, 400, 990, 138, 0), (Point{403, 935}));  // at most H - 65
  EXPECT_EQ(overview::label_position(l, 400, 900, 138, 0), (Point{403, 870}));
  // Slot 3 would be at 870 + 3 * 31 = 963, so the lower limit of 1000 - 65 = 935 applies. Labels
  // pushed to this limit can share a position.
  EXPECT_EQ(overview::label_position(l, 400, 900, 138, 3), (Point{403, 935}));
  // Arrow i of n sits at (i + 0.5) / n of the side, which spreads several arrows evenly and keeps
  // them off the corners.
  EXPECT_DOUBLE_EQ(overview::arrow_fraction(0, 1), 0.5);
  EXPECT_DOUBLE_EQ(overview::arrow_fraction(0, 2), 0.25);
  EXPECT_DOUBLE_EQ(overview::arrow_fraction(1, 2), 0.75);
  EXPECT_DOUBLE_EQ(overview::arrow_fraction(1, 3), 0.5);
}

TEST(RelationKind, CopyCandidatesAndReviews) {
  const ItemPtr a = file_unit("a", "/d/a.png");
  EXPECT_EQ(relation_kind(*make_match(a, a, review_spec(korvel::wording::FieldStrength::kStrong))), "同视野核验 · 证据强（非复制判定）");
  EXPECT_EQ(relation_kind(*make_match(a, a, review_spec())), "同视野核验 · 证据待复核（非复制判定）");
  EXPECT_EQ(relation_kind(*make_match(a, a, review_spec(korvel::wording::FieldStrength::kFailed))), "同视野核验 · 证据未通过（非复制判定）");
  EXPECT_EQ(relation_kind(*make_match(a, a, MatchSpec().with_risk(korvel::wording::RiskGrade::kReview))), "重复候选 · 待复核风险");
  using korvel::wording::Method;
  // The detection method must not change the wording: each of these five gives the same copy
  // label, and only the risk grade varies it.
  for (Method method : {Method::kFeatureGeometry, Method::kInsetGeometry, Method::kMicroPixel, Method::kSparseChannel,
                        Method::kChannelTexture})
    EXPECT_EQ(relation_kind(*make_match(a, a, MatchSpec().with_method(method))), "重复候选 · 高风险")
        << korvel::wording::method_code(method);
}

// Three originals; the task's units number them 图001, 图002, 图003.
struct PageSetExample {
  // The three units are declared before `items` because members are initialised in declaration
  // order and the list copies them.
  ItemPtr i1 = file_unit("1", "/d/one.png"), i2 = file_unit("2", "/d/two.png"), i3 = file_unit("3", "/d/three.png");
  std::vector<ItemPtr> items{i1, i2, i3};
};

std::vector<std::string> titles(const std::vector<OverviewSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.title);
  return out;
}

std::vector<int> numbers(const OverviewSpec& page_spec) {
  std::vector<int> out;
  for (const auto& r : page_spec.relations) out.push_back(r.first);
  return out;
}

TEST(OverviewSpecs, GroupsByImagePairAndKind) {
  PageSetExample ex;
  // Matches 1, 2 and 4 join the same two images, and the direction of a match does not matter, so
  // they form one group. Match 5 joins that pair too but is a review, so it gets its own page.
  // Groups follow the order of their first match, which puts 3 before 5.
  const std::vector<MatchPtr> matches{make_match(ex.i1, ex.i2), make_match(ex.i2, ex.i1), make_match(ex.i3, ex.i3, review_spec()),
                                      make_match(ex.i2, ex.i1), make_match(ex.i1, ex.i2, review_spec())};
  const EvidenceIndex index(ex.items, matches);
  const auto specs = overview_specs(index, matches);
  EXPECT_EQ(titles(specs), (std::vector<std::string>{
                               "全部候选与核验关系总图 · 共5组（重复候选3 / 同视野核验2）",
                               "图001 与 图002 · 重复候选 · 分图 1/2",
                               "图001 与 图002 · 重复候选 · 分图 2/2",
                               "图003 与 图003 · 同视野核验 · 分图 1/1",
                               "图001 与 图002 · 同视野核验 · 分图 1/1",
                           }));
  ASSERT_EQ(specs.size(), 5u);
  EXPECT_EQ(numbers(specs[0]), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(numbers(specs[1]), (std::vector<int>{1, 2}));
  EXPECT_EQ(numbers(specs[2]), (std::vector<int>{4}));
  EXPECT_EQ(numbers(specs[3]), (std::vector<int>{3}));
  EXPECT_EQ(numbers(specs[4]), (std::vector<int>{5}));

  // A subset keeps the task's numbers and counts only itself.
  const std::vector<MatchPtr> subset{matches[3], matches[4]};
  const auto sub = overview_specs(index, subset);
  EXPECT_EQ(sub[0].title, "全部候选与核验关系总图 · 共2组（重复候选1 / 同视野核验1）");
  EXPECT_EQ(numbers(sub[0]), (std::vector<int>{4, 5}));
  EXPECT_EQ(sub[1].title, "图001 与 图002 · 重复候选 · 分图 1/1");
}

TEST(OverviewSpecs, PagesOfTwoAndHeadings) {
  PageSetExample ex;
  // Each group page holds at most two relations, so 3, 4 and 5 matches need 2, 2 and 3 pages. The
  // summary page comes on top, hence pages + 1 specs.
  for (auto [count, pages] : {std::pair{3, 2}, {4, 2}, {5, 3}}) {
    std::vector<MatchPtr> matches;
    for (int i = 0; i < count; ++i) matches.push_back(make_match(ex.i3, ex.i2));  // stored 图003 -> 图002
    const EvidenceIndex index(ex.items, matches);
    const auto specs = overview_specs(index, matches);
    ASSERT_EQ(specs.size(), static_cast<std::size_t>(pages + 1)) << count;
    EXPECT_EQ(specs[1].title, "图002 与 图003 · 重复候选 · 分图 1/" + std::to_string(pages));
    // An odd count leaves one relation for the last page; an even count fills it with two.
    EXPECT_EQ(specs.back().relations.size(), count % 2 ? 1u : 2u);
  }
  const std::vector<MatchPtr> reviews{make_match(ex.i1, ex.i1, review_spec(korvel::wording::FieldStrength::kStrong))};
  const EvidenceIndex review_index(ex.items, reviews);
  EXPECT_EQ(overview_specs(review_index, reviews)[0].title, "全部同视野核验关系总图 · 共1组（重复候选0 / 同视野核验1）");
  const std::vector<MatchPtr> single{make_match(ex.i1, ex.i2)};
  const EvidenceIndex single_index(ex.items, single);
  EXPECT_EQ(titles(overview_specs(single_index, single)),
            (std::vector<std::string>{"全部重复候选关系总图 · 共1组（重复候选1 / 同视野核验0）", "图001 与 图002 · 重复候选 · 分图 1/1"}));
  EXPECT_TRUE(overview_specs(single_index, std::vector<MatchPtr>{}).empty());
  // This match has the same content as the indexed one but is a new object. Numbers belong to the
  // match objects given to the index, so it is refused.
  EXPECT_THROW(overview_specs(single_index, std::vector<MatchPtr>{make_match(ex.i1, ex.i2)}), RelationIndexError);
}

TEST(OverviewPages, DrawsEachPageOnlyWhenItsTurnComes) {
  PageSetExample ex;
  const std::vector<MatchPtr> matches{make_match(ex.i1, ex.i2), make_match(ex.i1, ex.i3)};
  const EvidenceIndex index(ex.items, matches);
  int drawn = 0;
  std::vector<std::string> seen;
  // The drawing step is replaced by a stub that counts its calls, so the order can be checked
  // without rendering. If pages were drawn ahead, `drawn` would exceed the number already
  // delivered. Two image pairs plus the summary give three pages.
  overview::for_each_page(
      index, matches,
      [&](const EvidenceIndex&, std::span<const NumberedRelation> relations, const std::string& title) {
        ++drawn;
        std::vector<int> numbers;
        for (const auto& r : relations) numbers.push_back(r.first);
        return OverviewPage{title, cv::Mat(), numbers};
      },
      [&](const OverviewPage& page) {
        seen.push_back(page.title);
        EXPECT_EQ(drawn, static_cast<int>(seen.size()));
      });
  EXPECT_EQ(seen.size(), 3u);
}

class OverviewCanvas : public ::testing::Test {
 protected:
  testing::TempDir dir;

  ItemPtr white_file(const std::string& name, cv::Size size) {
    cv::Mat bgr(size, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<unsigned char> bytes;
    cv::imencode(".png", bgr, bytes);
    // White is the same in RGB and BGR, so no channel swap is needed before encoding.
    return input::load_file(dir.write(name, bytes)).front();
  }
};

TEST_F(OverviewCanvas, AnEmptyPageHasOnlyItsFrame) {
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{});
  const OverviewPage page = render_overview(index, {}, "空白");
  EXPECT_EQ(page.title, "空白");
  EXPECT_EQ(page.image.size(), cv::Size(2000, 1000));
  EXPECT_EQ(page.image.type(), CV_8UC3);
  EXPECT_TRUE(page.relation_numbers.empty());
  // The centre of the page shows the plain background colour.
  EXPECT_EQ(at(page.image, 1000, 500), cv::Vec3b(0xf5, 0xf8, 0xfc));
  // Title, guidance and footer are drawn.
  EXPECT_LT(cv::countNonZero(page.image(cv::Rect(24, 14, 200, 30)).reshape(1) < 100), 200 * 30 * 3);
  EXPECT_GT(cv::countNonZero(page.image(cv::Rect(24, 969, 400, 20)).reshape(1) < 180), 0);
}

TEST_F(OverviewCanvas, TwoImagesOneRelationPlacesBoxesLabelsAndArrow) {
  const ItemPtr one = white_file("one.png", {400, 300}), two = white_file("two.png", {400, 300});
  const ItemPtr panel = region_of(one, "panel", {100, 50, 200, 150});
  // In each pair the first two values are fractions on side A and the last two on side B. Side A
  // is a panel and uses its region for the box; side B is a whole image, so its box spans the
  // points: 0.5 to 0.75 of 400 x 300 is (200, 150, 300, 225).
  const MatchPtr match = make_match(panel, two, MatchSpec().with_pairs({{0.1, 0.1, 0.5, 0.5}, {0.2, 0.2, 0.6, 0.6}, {0.3, 0.3, 0.75, 0.75}}));
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{match});
  const OverviewPage page = render_overview(index, index.numbered(std::vector<MatchPtr>{match}), "总图");
  const cv::Mat& m = page.image;
  ASSERT_EQ(m.size(), cv::Size(2000, 1000));
  EXPECT_EQ(page.relation_numbers, (std::vector<int>{1}));
  // Thumbnails are never enlarged: 400 x 300 at px = trunc(24 + (976 - 400) / 2) = 312, py = 138.
  EXPECT_EQ(at(m, 312 + 399, 138 + 299), cv::Vec3b(255, 255, 255));
  // One pixel past the right edge is background again, which fixes the thumbnail's width at
  // exactly 400.
  EXPECT_EQ(at(m, 312 + 400, 138 + 299), cv::Vec3b(0xf5, 0xf8, 0xfc));
  // Side A: the panel's region, mapped to (412, 188, 512, 288), outline 4 wide inward.
  const Rgba outline = outline_on_white(1);
  EXPECT_TRUE(near_color(at(m, 412, 250), outline));
  EXPECT_TRUE(near_color(at(m, 415, 250), outline));
  EXPECT_EQ(at(m, 416, 250), cv::Vec3b(255, 255, 255));
  EXPECT_TRUE(near_color(at(m, 512, 250), outline));
  // Side B: the pairs' box (200, 150, 300, 225) at px = trunc(1000 + 288) = 1288.
  EXPECT_TRUE(near_color(at(m, 1488, 330), outline));
  EXPECT_TRUE(near_color(at(m, 1588, 330), outline));
  // The arrow joins (512, 238) and (1488, 325): its middle is coloured.
  const Rgb c = relation_color(1);
  EXPECT_TRUE(near_color(at(m, 1000, 281), {std::uint8_t(blend(c[0], 0xf5, 240)), std::uint8_t(blend(c[1], 0xf8, 240)),
                                            std::uint8_t(blend(c[2], 0xfc, 240)), 255}, 3));
  // The badge of R001A is filled with the relation colour at its label position (415, 158).
  EXPECT_GT(count_color(m, cv::Rect(415, 158, 80, 30), outline), 50);
  // No notice anywhere.
  EXPECT_EQ(count_color(m, cv::Rect(0, 100, 2000, 800), kNotice), 0);
}

TEST_F(OverviewCanvas, TheLegendListsEveryRelationOfThePage) {
  const ItemPtr one = white_file("one.png", {400, 300}), two = white_file("two.png", {400, 300});
  std::vector<MatchPtr> matches;
  for (int k = 0; k < 19; ++k)
    matches.push_back(make_match(region_of(one, "p" + std::to_string(k), {10 * k, 0, 10 * k + 20, 20}), two));
  const EvidenceIndex index(std::vector<ItemPtr>{}, matches);
  const OverviewPage page = render_overview(index, index.numbered(matches), "总图");
  const cv::Mat& m = page.image;
  ASSERT_EQ(m.size(), cv::Size(2000, 1000 + 196 - 180));
  // R019 opens the seventh legend row, first column, in its own colour.
  const Rgb c = relation_color(19);
  // The legend ends 35 pixels above the page bottom. With a height of 1016 it starts at 785, and
  // the seventh row lies 6 * 28 lower, at 953.
  const int row_y = m.rows - 35 - 196 + 6 * 28;
  EXPECT_GT(count_color(m, cv::Rect(24, row_y - 2, 600, 26), {c[0], c[1], c[2], 255}), 20);
  // The footer stays below the legend.
  EXPECT_GT(cv::countNonZero(m(cv::Rect(24, m.rows - 31, 400, 20)).reshape(1) < 180), 0);
}

TEST_F(OverviewCanvas, AnUnrestorableOriginalShowsTheNoticeAndLosesItsBoxes) {
  const ItemPtr one = white_file("one.png", {400, 300}), two = white_file("two.png", {400, 300});
  const ItemPtr panel = region_of(one, "panel", {100, 50, 200, 150});
  const MatchPtr match = make_match(panel, region_of(two, "p2", {10, 10, 300, 200}));
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{match});
  // The file goes after loading and indexing but before rendering, because the original is read
  // only when the page is drawn. The panel `p2` carries no bytes of its own that could stand in.
  std::filesystem::remove(two->source());
  const OverviewPage page = render_overview(index, index.numbered(std::vector<MatchPtr>{match}), "总图");
  const cv::Mat& m = page.image;
  // The notice in the second cell at (1008, 144); no thumbnail there.
  EXPECT_GT(count_color(m, cv::Rect(1008, 144, 200, 20), kNotice), 20);
  EXPECT_EQ(count_color(m, cv::Rect(1000, 170, 950, 700), {255, 255, 255, 255}), 0);
  // Side A keeps its box; no arrow leaves it.
  const Rgba outline = outline_on_white(1);
  EXPECT_TRUE(near_color(at(m, 412, 250), outline));
  const Rgb c = relation_color(1);
  const Rgba arrow_on_background{std::uint8_t(blend(c[0], 0xf5, 240)), std::uint8_t(blend(c[1], 0xf8, 240)),
                                 std::uint8_t(blend(c[2], 0xfc, 240)), 255};
  // The search starts at x = 720, right of the first thumbnail, which ends at 712, so an arrow
  // would have to cross plain background here.
  EXPECT_EQ(count_color(m, cv::Rect(720, 140, 1250, 760), arrow_on_background), 0);
}

TEST_F(OverviewCanvas, AChangedSizeIsNotRestorable) {
  const ItemPtr one = white_file("one.png", {400, 300});
  // Recorded as 300 x 400: a different picture, since a PNG without
  // orientation cannot be the same one turned.
  const ItemPtr recorded = std::make_shared<const ImageItem>(
      one->with([](ImageItemFields& f) { f.source_size = PixelSize{300, 400}; }));
  const MatchPtr match = make_match(region_of(recorded, "a", {0, 0, 50, 50}), region_of(recorded, "b", {100, 100, 150, 150}));
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{match});
  const OverviewPage page = render_overview(index, index.numbered(std::vector<MatchPtr>{match}), "总图");
  // Both panels share one source, so the page has a single cell, and its notice starts at x = 24 +
  // 8 = 32.
  EXPECT_GT(count_color(page.image, cv::Rect(32, 144, 200, 20), kNotice), 20);
}

TEST_F(OverviewCanvas, AQuarterTurnedJpegKeepsItsBoxes) {
  // Stored 64 x 32 with EXIF orientation 6: the upright picture is 32 x 64,
  // while the intake records the stored size.
  const cv::Mat stored(32, 64, CV_8UC3, cv::Scalar(255, 255, 255));
  const ItemPtr photo = input::load_file(dir.write("photo.jpg", testing::jpeg_bytes(stored, 6))).front();
  ASSERT_EQ(photo->source_size(), (PixelSize{64, 32}));
  ASSERT_EQ(input::open_image(*photo).size(), cv::Size(32, 64));
  // The regions use upright coordinates: the lower one reaches y = 60, which would lie outside the
  // stored height of 32.
  const MatchPtr match = make_match(region_of(photo, "top", {4, 4, 28, 28}), region_of(photo, "bottom", {4, 36, 28, 60}));
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{match});
  const OverviewPage page = render_overview(index, index.numbered(std::vector<MatchPtr>{match}), "总图");
  const cv::Mat& m = page.image;
  // A size that differs from the record only by swapped sides is accepted here, since the JPEG's
  // orientation tag explains the turn.
  EXPECT_EQ(count_color(m, cv::Rect(24, 100, 1952, 800), kNotice), 0);
  // One cell 1952 wide: px = trunc(24 + (1952 - 32) / 2) = 984, py = 138.
  const Rgba outline = outline_on_white(1);
  // The first box starts at x = 984 + 4 = 988 and covers y from 142 to 166; the second covers 174
  // to 198. The wider tolerance of 4 allows for JPEG loss in the white beneath.
  EXPECT_TRUE(near_color(at(m, 988, 160), outline, 4));
  EXPECT_TRUE(near_color(at(m, 988, 190), outline, 4));
}

TEST_F(OverviewCanvas, RelationLocationUsesTheFirstNumber) {
  const ItemPtr one = white_file("one.png", {400, 300}), two = white_file("two.png", {400, 300});
  const MatchPtr a = make_match(one, two), b = make_match(two, one, MatchSpec().with_risk(korvel::wording::RiskGrade::kMedium));
  // The same object stands at places 1 and 3, so its location view must settle on one number, the
  // first.
  const std::vector<MatchPtr> matches{a, b, a};
  const EvidenceIndex index(std::vector<ItemPtr>{}, matches);
  const OverviewPage page = relation_location(index, b);
  EXPECT_EQ(page.title, "R002 · 整体定位 · 重复候选 · 中风险");
  EXPECT_EQ(page.relation_numbers, (std::vector<int>{2}));
  EXPECT_EQ(relation_location(index, a).relation_numbers, (std::vector<int>{1}));
  // A new match between the same files is not in the index, so it has no number and no location
  // view.
  EXPECT_THROW(relation_location(index, make_match(one, two)), RelationIndexError);
}

}  // namespace
}  // namespace korvel::visualization
