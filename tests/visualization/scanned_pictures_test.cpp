// The evidence pictures of a real scan: generated figures written to a folder,
// discovered and scanned by the matching engine, then drawn as a user's export
// would draw them. The pictures are kept as PNG files in the build's test output
// folder for a look by eye; the checks need no golden files: page counts and
// sizes, titles and captions, and each relation's boxes found in its palette
// colour where its regions lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/visualization/annotations.hpp"
#include "korvel/visualization/details.hpp"
#include "korvel/visualization/overview.hpp"
#include "support/real_scan.hpp"
#include "support/temp_dir.hpp"

namespace korvel::visualization {
namespace {

namespace fs = std::filesystem;

// One folder per kind of picture, emptied by the test that fills it, so no
// picture of an earlier scan is left to mislead. (No test touches another's
// folder, so the tests may run in any order or apart.)
fs::path output_dir(const std::string& kind) {
  const fs::path dir = fs::path(KORVEL_TEST_OUTPUT_DIR) / "scanned_pictures" / kind;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_png(const fs::path& path, const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  ASSERT_TRUE(cv::imwrite(path.string(), bgr)) << path;
}

bool near_color(const cv::Vec3b& p, const Rgb& c, int tolerance) {
  return std::abs(p[0] - c[0]) <= tolerance && std::abs(p[1] - c[1]) <= tolerance &&
         std::abs(p[2] - c[2]) <= tolerance;
}

// The share of pixels near `color` on the ring of `thickness` pixels that
// starts `inset` pixels inside the inclusive box (negative: outside), over the
// edges chosen (left, top, right, bottom). Pixels off the canvas are not counted.
double ring_share(const cv::Mat& m, const Box& box, int inset, int thickness, const Rgb& color, int tolerance,
                  bool with_top = true) {
  int hits = 0, total = 0;
  const auto visit = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= m.cols || y >= m.rows) return;
    ++total;
    hits += near_color(m.at<cv::Vec3b>(y, x), color, tolerance);
  };
  const int x1 = box.x1 + inset, y1 = box.y1 + inset, x2 = box.x2 - inset, y2 = box.y2 - inset;
  for (int t = 0; t < thickness; ++t) {
    for (int y = y1 + thickness; y <= y2 - thickness; ++y) {
      visit(x1 + t, y);
      visit(x2 - t, y);
    }
    for (int x = x1; x <= x2; ++x) {
      if (with_top) visit(x, y1 + t);
      visit(x, y2 - t);
    }
  }
  return total == 0 ? 0.0 : static_cast<double>(hits) / total;
}

// One scan for every test of this program (ctest runs the program as one
// test, so the scan is made once).
class ScannedPictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new korvel::testing::TempDir();
    scan_ = new korvel::testing::RealScan(korvel::testing::scan_generated_figures(dir_->path()));
    index_ = new EvidenceIndex(scan_->items, scan_->matches);
  }
  static void TearDownTestSuite() {
    delete index_;
    delete scan_;
    delete dir_;
  }

  static const korvel::testing::RealScan& scan() { return *scan_; }
  static const EvidenceIndex& index() { return *index_; }

  static cv::Size figure_size(const OriginalKey& key) {
    const std::string name = fs::path(key.path).filename().string();
    for (const auto& figure : scan_->figures)
      if (figure.file_name == name) return figure.size;
    ADD_FAILURE() << "no figure " << name;
    return {};
  }

  // Where each relation's boxes must lie on a page of `relations`, worked out
  // from the page layout and the figures' sizes: per relation and side, the
  // canvas box of its localisation box.
  static std::vector<std::array<Box, 2>> expected_boxes(std::span<const NumberedRelation> relations) {
    std::map<int, OriginalKey> keys;
    for (const auto& [number, match] : relations)
      for (const ItemPtr& side : {match->a, match->b}) {
        const OriginalKey key = source_key(*side);
        keys.emplace(index().number(key), key);
      }
    const overview::Layout layout = overview::overview_layout(keys.size(), relations.size());
    struct Place {
      double px, py, sx, sy;
      cv::Size size;
    };
    std::map<OriginalKey, Place> places;
    std::size_t offset = 0;
    for (const auto& [number, key] : keys) {
      const cv::Size size = figure_size(key);
      const cv::Size thumb = thumbnail_size(size, {layout.bound_w, layout.bound_h});
      const PointF cell = overview::cell_origin(layout, offset++);
      places[key] = {std::trunc(cell.x + (layout.cell_w - thumb.width) / 2.0), std::trunc(cell.y + 36),
                     double(thumb.width) / size.width, double(thumb.height) / size.height, size};
    }
    std::vector<std::array<Box, 2>> out;
    for (const auto& [number, match] : relations) {
      std::array<Box, 2> boxes;
      for (int side = 0; side < 2; ++side) {
        const ImageItem& item = side == 0 ? *match->a : *match->b;
        const Place& p = places.at(source_key(item));
        const Box b = localization_box(item, *match, side, {p.size.width, p.size.height});
        // A side with a region is boxed at exactly that region.
        if (item.region() && *item.region() != Box{0, 0, p.size.width, p.size.height}) {
          EXPECT_EQ(b, *item.region());
        }
        boxes[side] = {int(std::lround(p.px + b.x1 * p.sx)), int(std::lround(p.py + b.y1 * p.sy)),
                       int(std::lround(p.px + b.x2 * p.sx)), int(std::lround(p.py + b.y2 * p.sy))};
      }
      out.push_back(boxes);
    }
    return out;
  }

  static korvel::testing::TempDir* dir_;
  static korvel::testing::RealScan* scan_;
  static EvidenceIndex* index_;
};

korvel::testing::TempDir* ScannedPictures::dir_ = nullptr;
korvel::testing::RealScan* ScannedPictures::scan_ = nullptr;
EvidenceIndex* ScannedPictures::index_ = nullptr;

std::string file_of(const ItemPtr& unit) { return fs::path(unit->source()).filename().string(); }

// The share of `planted` that `region` covers, when `region` lies within
// `planted` grown by 12 pixels; else 0.
double cover_of(const std::optional<Box>& region, const Box& planted) {
  if (!region) return 0.0;
  const Box& r = *region;
  if (r.x1 < planted.x1 - 12 || r.y1 < planted.y1 - 12 || r.x2 > planted.x2 + 12 || r.y2 > planted.y2 + 12) return 0.0;
  const int w = std::min(r.x2, planted.x2) - std::max(r.x1, planted.x1);
  const int h = std::min(r.y2, planted.y2) - std::max(r.y1, planted.y1);
  return w <= 0 || h <= 0 ? 0.0 : double(w) * h / planted.area();
}

// Whether some verified copy joins `file_a` at `planted_a` with `file_b` at
// `planted_b` (either way round).
bool copy_found(const std::vector<MatchPtr>& matches, const std::string& file_a, const Box& planted_a,
                const std::string& file_b, const Box& planted_b) {
  const auto covers = [](const ItemPtr& side, const std::string& file, const Box& planted) {
    return file_of(side) == file && cover_of(side->region(), planted) >= 0.5;
  };
  return std::any_of(matches.begin(), matches.end(), [&](const MatchPtr& m) {
    return m->evidence.method() == korvel::wording::Method::kFeatureGeometry &&
           ((covers(m->a, file_a, planted_a) && covers(m->b, file_b, planted_b)) ||
            (covers(m->b, file_a, planted_a) && covers(m->a, file_b, planted_b)));
  });
}

// The pictures below are only as good as the scan under them.
TEST_F(ScannedPictures, TheScanFindsThePlantedCopies) {
  const auto& s = scan();
  EXPECT_EQ(s.items.size(), s.figures.size());
  EXPECT_TRUE(copy_found(s.matches, "panels.png", s.panels[0], "panels.png", s.panels[3]));
  EXPECT_TRUE(copy_found(s.matches, "block.png", s.block_from, "block.png", s.block_to));
  EXPECT_TRUE(copy_found(s.matches, "inset.png", Box{0, 0, 375, 250}, "zoom.png", s.zoom_placed));
  // Every match is numbered once, in the engine's order.
  const std::vector<NumberedRelation> numbered = index().numbered(s.matches);
  ASSERT_EQ(numbered.size(), s.matches.size());
  for (std::size_t k = 0; k < numbered.size(); ++k) EXPECT_EQ(numbered[k].first, int(k) + 1);
}

// Both boxes of every relation on `page`: the inner band in the relation's
// colour (drawn at alpha 240, so within 16 levels of it), at least `inside` of
// it; on a page of one relation, little of that colour just outside the box.
void expect_boxes(const cv::Mat& page, std::span<const NumberedRelation> relations,
                  const std::vector<std::array<Box, 2>>& boxes, double inside, const std::string& what) {
  for (std::size_t k = 0; k < relations.size(); ++k) {
    const Rgb color = relation_color(relations[k].first);
    for (int side = 0; side < 2; ++side) {
      const Box& b = boxes[k][side];
      SCOPED_TRACE(what + " " + relation_label_text(relations[k].first) + (side == 0 ? "A" : "B") + " at (" +
                   std::to_string(b.x1) + ", " + std::to_string(b.y1) + ", " + std::to_string(b.x2) + ", " +
                   std::to_string(b.y2) + ")");
      EXPECT_GE(ring_share(page, b, 1, 2, color, 16), inside);
      if (relations.size() == 1) {
        EXPECT_LE(ring_share(page, b, -4, 2, color, 16, false), 0.25);
      }
    }
  }
}

TEST_F(ScannedPictures, OverviewPagesBoxEveryRelationInItsColour) {
  const fs::path out = output_dir("overview");
  const auto& matches = scan().matches;

  // Expected pages: the whole set, then two relations a page per image pair and kind.
  std::map<std::tuple<std::string, std::string, bool>, int> groups;
  std::int64_t copies = 0;
  for (const MatchPtr& m : matches) {
    const bool review = is_field_review(*m);
    copies += !review;
    ++groups[{std::min(file_of(m->a), file_of(m->b)), std::max(file_of(m->a), file_of(m->b)), review}];
  }
  std::size_t expected_pages = 1;
  for (const auto& [key, n] : groups) expected_pages += (n + 1) / 2;

  std::vector<std::string> titles;
  for_each_overview_page(index(), matches, [&](const OverviewPage& page) {
    titles.push_back(page.title);
    const std::string name = "overview-" + std::to_string(titles.size()) + ".png";
    write_png(out / name, page.image);
    std::vector<NumberedRelation> relations;
    std::set<std::string> files;
    for (int number : page.relation_numbers) {
      relations.push_back({number, matches.at(number - 1)});
      files.insert(file_of(matches[number - 1]->a));
      files.insert(file_of(matches[number - 1]->b));
    }
    EXPECT_EQ(page.image.size(), cv::Size(2000, files.size() <= 2 ? 1000 : 1400)) << name;
    // Crowded pages draw later boxes over earlier ones: most of each band still shows.
    expect_boxes(page.image, relations, expected_boxes(relations), relations.size() > 2 ? 0.4 : 0.6, name);
  });
  EXPECT_EQ(titles.size(), expected_pages);
  ASSERT_FALSE(titles.empty());
  const std::int64_t reviews = std::int64_t(matches.size()) - copies;
  EXPECT_EQ(titles[0], std::string(reviews > 0 ? "全部候选与核验关系总图" : "全部重复候选关系总图") + " · 共" +
                           std::to_string(matches.size()) + "组（重复候选" + std::to_string(copies) +
                           " / 同视野核验" + std::to_string(reviews) + "）");
  for (std::size_t k = 1; k < titles.size(); ++k) EXPECT_NE(titles[k].find(" · 分图 "), std::string::npos) << titles[k];
}

TEST_F(ScannedPictures, LocationPagesShowOneRelationEach) {
  const fs::path out = output_dir("location");
  for (const auto& relation : index().numbered(scan().matches)) {
    const auto& [number, match] = relation;
    const OverviewPage page = relation_location(index(), match);
    const std::string label = relation_label_text(number);
    write_png(out / ("location-" + label + ".png"), page.image);
    EXPECT_EQ(page.title, label + " · 整体定位 · " + relation_kind(*match));
    EXPECT_EQ(page.relation_numbers, std::vector<int>{number});
    EXPECT_EQ(page.image.size(), cv::Size(2000, 1000));
    const std::span<const NumberedRelation> one(&relation, 1);
    expect_boxes(page.image, one, expected_boxes(one), 0.75, label);
  }
}

TEST_F(ScannedPictures, AnnotatedFiguresMarkTheirOwnRelations) {
  const fs::path out = output_dir("annotated");
  const std::vector<NumberedRelation> all = index().numbered(scan().matches);
  int drawn = 0;
  for (const ItemPtr& figure : scan().items) {
    std::vector<NumberedRelation> on_figure;
    for (const auto& relation : all)
      if (relation_parent_id(*relation.second) == figure->id()) on_figure.push_back(relation);
    if (on_figure.empty()) continue;
    ++drawn;
    const cv::Mat original = input::open_image(*figure);
    const cv::Mat plain = annotate_relations(original, on_figure);
    const std::int64_t selected = on_figure.front().first;
    const cv::Mat focused = annotate_relations(original, on_figure, selected);
    const std::string stem = fs::path(figure->source()).stem().string();
    write_png(out / ("annotated-" + stem + ".png"), plain);
    write_png(out / ("annotated-" + stem + "-" + relation_label_text(selected) + ".png"), focused);
    ASSERT_EQ(plain.size(), original.size());
    ASSERT_EQ(focused.size(), original.size());
    const int base = std::max(4, original.cols / 220);
    // The last relation is drawn over every other one: its boxes lie at their
    // regions in its colour (the picture is not scaled), broken only by its
    // own arrow and labels.
    const auto& [last_number, last] = on_figure.back();
    for (const ItemPtr& side : {last->a, last->b}) {
      const Box r = *side->region();
      SCOPED_TRACE(stem + " " + relation_label_text(last_number) + " " + side->id());
      EXPECT_GE(ring_share(plain, r, 0, base, relation_color(last_number), 2, false), 0.75);
    }
    // The selected relation is twice as wide: its band goes on where a plain
    // outline ends (other boxes of that colour may lie there on both).
    // Each earlier relation keeps much of its band.
    const Box first = *on_figure.front().second->a->region();
    const double wide = ring_share(focused, first, base, base, relation_color(selected), 2, false);
    EXPECT_GE(wide, 0.6) << stem;
    EXPECT_GE(wide - ring_share(plain, first, base, base, relation_color(selected), 2, false), 0.3) << stem;
    for (const auto& [number, match] : on_figure)
      EXPECT_GE(ring_share(plain, *match->a->region(), 0, base, relation_color(number), 2, false), 0.3)
          << stem << " " << relation_label_text(number);
  }
  EXPECT_GE(drawn, 2) << "the copies inside panels.png and block.png";
}

// A red mark (a line end inside a small circle) near canvas point p.
bool red_mark_near(const cv::Mat& m, const PointF& p) {
  const Rgb red = {0xef, 0x44, 0x44};
  const int cx = int(std::lround(p.x)), cy = int(std::lround(p.y));
  for (int y = cy - 1; y <= cy + 1; ++y)
    for (int x = cx - 1; x <= cx + 1; ++x)
      if (x >= 0 && y >= 0 && x < m.cols && y < m.rows && near_color(m.at<cv::Vec3b>(y, x), red, 2)) return true;
  return false;
}

TEST_F(ScannedPictures, DetailPicturesJoinTheVerifiedPairs) {
  const fs::path out = output_dir("details");
  for (const auto& [number, match] : index().numbered(scan().matches)) {
    const std::string label = relation_label_text(number);
    SCOPED_TRACE(label);
    const cv::Mat picture = render_details(*match);
    write_png(out / ("details-" + label + ".png"), picture);
    const details::Layout layout =
        details::details_layout(input::open_image(*match->a).size(), input::open_image(*match->b).size());
    ASSERT_EQ(picture.size(), layout.canvas);
    const auto& pairs = match->evidence.detail_pairs;
    const std::size_t shown = std::min<std::size_t>(pairs.size(), 48);
    if (shown == 0) {
      EXPECT_EQ(detail_caption(*match), "细节 · 此结果未保留点级证据，仅展示区域对照，不生成推测连线");
      EXPECT_EQ(cv::countNonZero(picture.reshape(1) == 0xef), 0);
      continue;
    }
    EXPECT_EQ(detail_caption(*match),
              "细节 · 展示 " + std::to_string(shown) + " 对经双向几何验证的特征点（为清晰展示，最多 48 对）");
    int marked = 0;
    for (std::size_t k = 0; k < shown; ++k) {
      const auto& q = pairs[k];
      marked += red_mark_near(picture, details::fraction_point(layout.origin_a, layout.side_a, q[0], q[1])) &&
                red_mark_near(picture, details::fraction_point(layout.origin_b, layout.side_b, q[2], q[3]));
    }
    EXPECT_EQ(marked, int(shown));
  }
}

}  // namespace
}  // namespace korvel::visualization
