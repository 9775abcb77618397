// The evidence pictures of one small task, drawn end to end and kept as PNG
// files in the build's test output folder for a look by eye. The figures are
// generated here with known copies, and the matches are built by hand from
// that geometry, so every box and line has a known right place.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/visualization/annotations.hpp"
#include "korvel/visualization/details.hpp"
#include "korvel/visualization/overview.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"
#include "visualization/fixtures.hpp"

namespace korvel::visualization {
namespace {

using testing::make_match;
using testing::MatchSpec;
using testing::crop_of;

std::filesystem::path output_dir() {
  const std::filesystem::path dir = std::filesystem::path(KORVEL_TEST_OUTPUT_DIR) / "evidence_pictures";
  std::filesystem::create_directories(dir);
  return dir;
}

void write_png(const std::filesystem::path& path, const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  ASSERT_TRUE(cv::imwrite(path.string(), bgr)) << path;
  const cv::Mat back = cv::imread(path.string());
  ASSERT_EQ(back.size(), rgb.size()) << path;
}

// Figure 1 (600 x 400): two panels; a 120 x 120 block of panel A reappears in
// panel B. Figure 2 (500 x 500): another block of panel A, mirrored.
struct Scene {
  testing::TempDir dir;
  cv::Mat fig1 = cv::Mat(400, 600, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::Mat fig2;
  ItemPtr unit1, unit2, panel_a, panel_b;

  static constexpr int kPanelAx = 20, kPanelBx = 320, kPanelY = 50;
  // In figure coordinates.
  const cv::Rect copy_source{60, 110, 120, 120}, copy_target{380, 150, 120, 120};
  const cv::Rect mirror_source{120, 150, 120, 120}, mirror_target{300, 250, 120, 120};

  Scene() {
    testing::make_texture({260, 300}, 11).copyTo(fig1(cv::Rect(kPanelAx, kPanelY, 260, 300)));
    testing::make_texture({260, 300}, 12).copyTo(fig1(cv::Rect(kPanelBx, kPanelY, 260, 300)));
    fig1(copy_source).copyTo(fig1(copy_target));
    fig2 = testing::make_texture({500, 500}, 13);
    cv::Mat mirrored;
    cv::flip(fig1(mirror_source), mirrored, 1);
    mirrored.copyTo(fig2(mirror_target));
    unit1 = input::load_file(save("figure1.png", fig1)).front();
    unit2 = input::load_file(save("figure2.png", fig2)).front();
    panel_a = crop_of(unit1, "panel-a", {kPanelAx, kPanelY, kPanelAx + 260, kPanelY + 300}, fig1);
    panel_b = crop_of(unit1, "panel-b", {kPanelBx, kPanelY, kPanelBx + 260, kPanelY + 300}, fig1);
  }

  std::filesystem::path save(const std::string& name, const cv::Mat& rgb) {
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<unsigned char> bytes;
    cv::imencode(".png", bgr, bytes);
    return dir.write(name, bytes);
  }

  static Box box_of(const cv::Rect& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

  // The copy inside figure 1, shown as the two crops: equal fractions on both.
  MatchPtr panel_copy() const {
    std::vector<std::array<double, 4>> pairs;
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) pairs.push_back({i * 0.2 - 0.05, j * 0.2 - 0.1, i * 0.2 - 0.05, j * 0.2 - 0.1});
    return make_match(crop_of(unit1, "crop-a", box_of(copy_source), fig1), crop_of(unit1, "crop-b", box_of(copy_target), fig1),
                      MatchSpec().with_pairs(pairs));
  }

  // The mirrored copy from figure 1 into figure 2, shown as whole images.
  MatchPtr mirrored_copy() const {
    std::vector<std::array<double, 4>> pairs;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 4; ++j) {
        const double x = mirror_source.x + 10 + i * 25, y = mirror_source.y + 12 + j * 30;
        const double mx = mirror_target.x + (mirror_source.x + mirror_source.width - 1 - x);
        const double my = mirror_target.y + (y - mirror_source.y);
        pairs.push_back({x / 600, y / 400, mx / 500, my / 500});
      }
    return make_match(unit1, unit2, MatchSpec().with_risk(korvel::wording::RiskGrade::kMedium).with_pairs(pairs));
  }

  // A same-field review of the two panels with two supporting fields.
  MatchPtr panel_review() const {
    return make_match(panel_a, panel_b,
                      testing::review_spec(korvel::wording::FieldStrength::kMedium).with_regions({{0.15, 0.2, 0.6, 0.6, 0.23, 0.33, 0.69, 0.73},
                                                               {0.1, 0.7, 0.4, 0.9, 0.1, 0.7, 0.4, 0.9}}));
  }
};

TEST(EvidencePictures, OneTaskDrawnEndToEnd) {
  Scene scene;
  const std::vector<MatchPtr> matches{scene.panel_copy(), scene.mirrored_copy(), scene.panel_review()};
  const EvidenceIndex index(std::vector<ItemPtr>{scene.unit1, scene.unit2}, matches);
  const std::filesystem::path out = output_dir();

  int pages = 0;
  for_each_overview_page(index, matches, [&](const OverviewPage& page) {
    ++pages;
    EXPECT_EQ(page.image.size(), cv::Size(2000, 1000));
    write_png(out / ("overview-" + std::to_string(pages) + ".png"), page.image);
  });
  EXPECT_EQ(pages, 4);  // the whole set, 图001 with itself (copy), 图001 with 图002, 图001 with itself (review)

  const OverviewPage location = relation_location(index, matches[1]);
  EXPECT_EQ(location.title, "R002 · 整体定位 · 重复候选 · 中风险");
  write_png(out / "location-R002.png", location.image);

  // The location view of the relations inside figure 1.
  ASSERT_EQ(relation_parent_id(*matches[0]), scene.unit1->id());
  const std::vector<NumberedRelation> on_figure{{1, matches[0]}, {3, matches[2]}};
  const cv::Mat annotated = annotate_relations(input::open_image(*scene.unit1), on_figure, 1);
  EXPECT_EQ(annotated.size(), cv::Size(600, 400));
  write_png(out / "annotated-figure1.png", annotated);

  for (const auto& [number, match] : index.numbered(matches)) {
    const cv::Mat detail = render_details(*match);
    EXPECT_LE(detail.cols, 1584);
    EXPECT_LE(detail.rows, 796);
    write_png(out / ("details-" + relation_label_text(number) + ".png"), detail);
  }
  EXPECT_TRUE(std::filesystem::exists(out / "details-R003.png"));
}

}  // namespace
}  // namespace korvel::visualization
