#pragma once
// A small task on disk for the report tests: generated figures with a copied
// region, numbered by hand-built matches as the engine would report them.
//   fig1.png   360 x 270 texture
//   fig2.png   another texture with fig1's (40, 40, 200, 160) pasted at (120, 80)
//   fig3.png   two panels side by side; the right one repeats the left
//   hostile    a file whose name and display name try to break the page
// Matches: R001 fig1 <-> fig2 (高, with detail pairs), R002 a field review of
// the panels of fig3, R003 fig1 <-> the hostile file (中, hostile explanation).
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"
#include "reports/report_fixtures.hpp"
#include "support/textures.hpp"

namespace korvel::testing {

struct ReportScene {
  std::vector<ItemPtr> items;
  std::vector<MatchPtr> matches;
  std::string hostile_display_name;
  std::filesystem::path hostile_path;
};

inline ItemPtr file_item(const std::string& id, const std::filesystem::path& path, const std::string& name) {
  ImageItemFields f;
  f.id = id;
  f.source = path;
  f.display_name = name;
  return std::make_shared<const ImageItem>(std::move(f));
}

inline ItemPtr panel_item(const ItemPtr& parent, const cv::Mat& parent_rgb, const Box& box, const std::string& id) {
  const ItemPtr crop = item_of(parent_rgb(cv::Rect(box.x1, box.y1, box.width(), box.height())).clone(), id);
  ImageItemFields f = crop->fields();
  f.source = parent->source();
  f.display_name = parent->display_name() + " 面板 " + id;
  f.parent_id = parent->id();
  f.region = box;
  f.source_size = PixelSize{parent_rgb.cols, parent_rgb.rows};
  return std::make_shared<const ImageItem>(std::move(f));
}

inline ReportScene make_report_scene(const std::filesystem::path& folder) {
  ReportScene scene;
  const cv::Mat fig1 = make_texture(cv::Size(360, 270), 11);
  cv::Mat fig2 = make_texture(cv::Size(360, 270), 22);
  fig1(cv::Rect(40, 40, 160, 120)).copyTo(fig2(cv::Rect(120, 80, 160, 120)));
  cv::Mat fig3(200, 420, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Mat panel = make_texture(cv::Size(180, 160), 33);
  panel.copyTo(fig3(cv::Rect(20, 20, 180, 160)));
  panel.copyTo(fig3(cv::Rect(220, 20, 180, 160)));
  const cv::Mat hostile = make_texture(cv::Size(200, 150), 44);

  write_png(folder / "fig1.png", fig1);
  write_png(folder / "fig2.png", fig2);
  write_png(folder / "fig3.png", fig3);
  // No '/' can stand in a file name; the display name carries "</script>".
  scene.hostile_path = folder / "<!--<script>a'b\"c&d\xff.png";
  write_png(scene.hostile_path, hostile);
  scene.hostile_display_name = "</script><!--<script>x\"y'z&\xfe.png";

  const ItemPtr u1 = file_item("F1", folder / "fig1.png", "fig1.png");
  const ItemPtr u2 = file_item("F2", folder / "fig2.png", "fig2.png");
  const ItemPtr u3 = file_item("F3", folder / "fig3.png", "fig3.png");
  const ItemPtr u4 = file_item("F4", scene.hostile_path, scene.hostile_display_name);
  scene.items = {u1, u2, u3, u4};

  Evidence copy = plain_evidence(0.91);
  copy.inlier_count = 40;
  for (int k = 0; k < 10; ++k) {
    const double xa = (44.0 + 15.0 * k) / 360.0, ya = (44.0 + 11.0 * k) / 270.0;
    const double xb = (124.0 + 15.0 * k) / 360.0, yb = (84.0 + 11.0 * k) / 270.0;
    copy.detail_pairs.push_back({xa, ya, xb, yb});
  }
  scene.matches.push_back(std::make_shared<const Match>(
      Match{u1, u2, 0.876, wording::RiskGrade::kHigh, wording::Transformation::geometry("affine", false, false), copy,
            "两图存在同一纹理区域，平移后重合。"}));

  Evidence field = plain_evidence(0.7);
  field.set_method(wording::Method::kFieldReview);
  field.set_strength(wording::FieldStrength::kMedium);
  field.registration_correlation = 0.8125;
  field.validated_tiles = 11;
  field.field_regions = {{0.1, 0.1, 0.5, 0.5, 0.1, 0.1, 0.5, 0.5}};
  const ItemPtr left = panel_item(u3, fig3, Box{20, 20, 200, 180}, "P1");
  const ItemPtr right = panel_item(u3, fig3, Box{220, 20, 400, 180}, "P2");
  scene.matches.push_back(std::make_shared<const Match>(
      Match{left, right, 0.66, wording::RiskGrade::kFieldReview,
            wording::Transformation::field_review(wording::FieldStrength::kMedium), field, "同一视野的两个面板。"}));

  Evidence weak = plain_evidence(0.75);
  scene.matches.push_back(std::make_shared<const Match>(
      Match{u1, u4, 0.7, wording::RiskGrade::kMedium, wording::Transformation::geometry("homography", false, false),
            weak, "</script><!--<script>alert(1)</script> & \"quoted\" 'single'"}));
  return scene;
}

}  // namespace korvel::testing
