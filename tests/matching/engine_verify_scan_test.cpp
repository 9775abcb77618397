// Whole scans of small generated figures with the real neighbours: each kind
// of copy is reported with its verification method, risk and transformation,
// and figures that share only labels, axes or emptiness give nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/engine.hpp"
#include "support/scenes.hpp"
#include "support/textures.hpp"

namespace korvel::testing {
namespace {

using matching::DuplicateEngine;

// The matrix maps source to result. The canvas keeps the input size, so corners turned past the
// edge are cut off and the uncovered area becomes white.
cv::Mat warp_affine(const cv::Mat& rgb, const cv::Mat& m) {
  cv::Mat out;
  cv::warpAffine(rgb, out, m, rgb.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
  return out;
}

// OpenCV's codec works in BGR, so the channels are swapped before encoding and back after
// decoding; otherwise red and blue would trade places in the colour conversion. The result has the
// same size but not the same pixel values.
cv::Mat jpeg_round_trip(const cv::Mat& rgb, int quality) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<std::uint8_t> bytes;
  cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  cv::Mat back = cv::imdecode(bytes, cv::IMREAD_COLOR);
  cv::cvtColor(back, back, cv::COLOR_BGR2RGB);
  return back;
}

// ---- Copies across two figures ------------------------------------------------

struct CrossCase {
  // Labels the failure trace and also selects the extra region check for the shifted part, so
  // renaming that case would silently drop the check.
  std::string name;
  cv::Mat second;
  // Compared as a whole string with the reported transformation, including the mirror prefix.
  std::string transformation;
};

// Builds the altered versions of one source. The crop and the perspective corners are written for
// a 320 x 240 picture, so another source size would need new coordinates.
std::vector<CrossCase> cross_cases(const cv::Mat& source) {
  std::vector<CrossCase> cases;
  // The background comes from another seed, so the pasted rectangle is what the two pictures
  // share. It moves by (80, 40) and ends at (300, 220), inside the canvas.
  cv::Mat shifted = make_texture(source.size(), 202);
  source(cv::Rect(20, 20, 200, 160)).copyTo(shifted(cv::Rect(100, 60, 200, 160)));
  cases.push_back({"shifted part", shifted, "affine 几何复用"});
  cv::Mat turned;
  cv::rotate(source, turned, cv::ROTATE_90_CLOCKWISE);
  cases.push_back({"rotated 90", turned, "affine 几何复用"});
  // Reusing this Mat is sound because the size changes: the quarter turn is 240 x 320 and the half
  // turn 320 x 240, so OpenCV allocates a new buffer. With a square source the half turn would
  // overwrite the pixels that the previous case still shares.
  cv::rotate(source, turned, cv::ROTATE_180);
  cases.push_back({"rotated 180", turned, "affine 几何复用"});
  const cv::Point2f centre(source.cols / 2.0f, source.rows / 2.0f);
  cases.push_back(
      {"rotated 10", warp_affine(source, cv::getRotationMatrix2D(centre, 10.0, 1.0)), "affine 几何复用"});
  cv::Mat scaled;
  // The empty size makes OpenCV derive it from the factors: 320 x 240 becomes 480 x 360.
  cv::resize(source, scaled, {}, 1.5, 1.5, cv::INTER_CUBIC);
  cases.push_back({"scaled 1.5", scaled, "affine 几何复用"});
  cv::Mat mirrored;
  cv::flip(source, mirrored, 1);
  cases.push_back({"mirrored", mirrored, "镜像 · affine 几何复用"});
  const std::vector<cv::Point2f> from = {{0, 0}, {320, 0}, {320, 240}, {0, 240}};
  // The corners keep the order of the list above. The top edge becomes (290, 10) and the bottom
  // edge (315, 10), which are not parallel, so no affine map fits all four corners and a
  // homography is needed.
  const std::vector<cv::Point2f> to = {{10, 5}, {300, 15}, {315, 235}, {0, 225}};
  cv::Mat projected;
  cv::warpPerspective(source, projected, cv::getPerspectiveTransform(from, to), source.size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
  cases.push_back({"perspective", projected, "homography 几何复用"});
  return cases;
}

TEST(ScanCopies, AcrossTwoFiguresEachTransformIsOneConfirmedRelation) {
  const cv::Mat source = make_texture({320, 240}, 101);
  const ItemPtr a = item_of(source, "fig-a");
  for (const CrossCase& c : cross_cases(source)) {
    SCOPED_TRACE(c.name);
    const ItemPtr b = item_of(c.second, "fig-b");
    const auto matches = scan_units({a, b});
    // A failure here leaves the whole test, so the remaining cases are not run; it also guards the
    // access to the first match.
    ASSERT_EQ(matches.size(), 1u);
    const Match& m = matches[0];
    EXPECT_EQ(m.evidence.method(), wording::Method::kFeatureGeometry);
    EXPECT_EQ(m.evidence.decision_reason(), "accuracy-confirmed");
    EXPECT_EQ(m.risk(), "高");
    EXPECT_EQ(m.transformation(), c.transformation);
    EXPECT_TRUE(m.explanation.starts_with("跨图/跨区域候选依次通过有界召回、双向")) << m.explanation;
    EXPECT_TRUE(m.explanation.ends_with("准确率模式自动确认。")) << m.explanation;
    // Turned or not, the relation shows the verified regions.
    EXPECT_EQ(m.a->id(), "fig-a-verified-1");
    EXPECT_EQ(m.b->id(), "fig-b-verified-2");
    EXPECT_FALSE(m.evidence.detail_pairs.empty());
    // This case has a known partial rectangle on both sides. The 200 x 160 crop at (20, 20) gives
    // the corners (20, 20) and (220, 180), and the paste at (100, 60) gives (300, 220).
    if (c.name == "shifted part") {
      EXPECT_GT(box_iou(*m.a->region(), Box{20, 20, 220, 180}), 0.7) << *m.a->region();
      EXPECT_GT(box_iou(*m.b->region(), Box{100, 60, 300, 220}), 0.7) << *m.b->region();
    }
  }
}

// The pair is the same as in the quarter-turn case above, so the mode alone accounts for the lower
// risk and the other decision reason.
TEST(ScanCopies, BalancedModeListsTheCopyForReview) {
  const cv::Mat source = make_texture({320, 240}, 101);
  cv::Mat turned;
  cv::rotate(source, turned, cv::ROTATE_90_CLOCKWISE);
  const auto matches = scan_units({item_of(source, "fig-a"), item_of(turned, "fig-b")}, "balanced");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].risk(), "待复核");
  EXPECT_EQ(matches[0].evidence.decision_reason(), "balanced-review");
  EXPECT_TRUE(matches[0].explanation.ends_with("均衡模式仅列为待人工复核。"));
}

TEST(ScanCopies, PanelReusedAcrossMultiPanelFiguresTurnedScaledRecontrastedRecompressed) {
  const MultiPanelFigure first = make_multipanel_figure(21, false);
  MultiPanelFigure second = make_multipanel_figure(22, false);
  const Box& from = first.panels[1];
  // The clone gives the panel its own pixels; the first figure is scanned later and must stay
  // unaltered by the edits below.
  cv::Mat panel = first.rgb(cv::Rect(from.x1, from.y1, from.width(), from.height())).clone();
  cv::rotate(panel, panel, cv::ROTATE_90_CLOCKWISE);
  cv::resize(panel, panel, {}, 0.7, 0.7, cv::INTER_AREA);
  // Each value becomes 1.3 v - 25, saturated to 0..255: 100 turns into 105, 10 into 0 and 220 into
  // 255. Contrast is therefore partly lost at both ends, not just rescaled.
  panel.convertTo(panel, -1, 1.3, -25.0);
  const Box& to = second.panels[2];
  // The slot is a view into the second figure, so clearing it and copying into it change that
  // figure directly.
  cv::Mat slot = second.rgb(cv::Rect(to.x1, to.y1, to.width(), to.height()));
  slot.setTo(cv::Scalar(255, 255, 255));
  // The reduced panel is centred and must fit in the slot, since OpenCV rejects a rectangle that
  // reaches outside the view.
  panel.copyTo(slot(cv::Rect((slot.cols - panel.cols) / 2, (slot.rows - panel.rows) / 2, panel.cols, panel.rows)));
  const auto matches = scan_units({item_of(first.rgb, "fig1"), item_of(jpeg_round_trip(second.rgb, 75), "fig2")});
  // The panel pair itself is among the relations: the verified region of panel
  // 2 of the first figure against the reused slot of the second.
  const auto panel_pair = std::find_if(matches.begin(), matches.end(), [&](const Match& m) {
    // The regions are optional, so they are tested before being dereferenced. The bound for the
    // slot is low because the copy fills just part of it: for panels of equal area, scaling by 0.7
    // leaves at most 0.7 x 0.7 = 0.49 of the slot.
    return m.a->region() && box_iou(*m.a->region(), from) > 0.5 && m.b->region() && box_iou(*m.b->region(), to) > 0.2;
  });
  // The iterator is dereferenced below, so the test has to stop here when no relation fits.
  ASSERT_NE(panel_pair, matches.end());
  EXPECT_EQ(panel_pair->evidence.method(), wording::Method::kFeatureGeometry);
  EXPECT_EQ(panel_pair->transformation(), "affine 几何复用");
  EXPECT_EQ(panel_pair->risk(), "高");
  for (const Match& m : matches) EXPECT_EQ(m.evidence.method(), wording::Method::kFeatureGeometry) << m.b->id();
}

// ---- Copies inside one figure ----------------------------------------------------

TEST(ScanCopies, DuplicatedPanelInsideOneFigure) {
  const MultiPanelFigure figure = make_multipanel_figure(7, true);
  const ItemPtr unit = item_of(figure.rgb, "fig");
  const auto geometric = with_method(scan_units({unit}), wording::Method::kFeatureGeometry);
  ASSERT_EQ(geometric.size(), 1u);
  const Match& m = geometric[0];
  EXPECT_EQ(m.risk(), "高");
  EXPECT_EQ(m.transformation(), "单图内部 affine 几何复用");
  EXPECT_TRUE(m.explanation.starts_with("同图内部候选依次通过有界召回、双向affine")) << m.explanation;
  // The reported side is a region cut from the scanned unit and still names that unit as its
  // parent.
  EXPECT_EQ(m.a->parent_id(), std::optional<std::string>("fig"));
  EXPECT_GT(box_iou(*m.a->region(), figure.panels[0]), 0.8);
  EXPECT_GT(box_iou(*m.b->region(), figure.panels[3]), 0.8);
  // Panels of one figure are an internal relation: nothing with internal checks off.
  EXPECT_TRUE(scan_units({unit}, "accuracy", false, true).empty());
}

TEST(ScanCopies, ExactBlocksInsideADuplicatedPanelAreThatPanelsCopy) {
  MultiPanelFigure figure = make_multipanel_figure(7, true);
  // Panel 4 repeats panel 1 shifted by (9, 6) inside its frame: every exact
  // block of the pair lies inside the panel relation with its displacement.
  const auto once = scan_units({item_of(figure.rgb, "fig")});
  EXPECT_EQ(with_method(once, wording::Method::kFeatureGeometry).size(), 1u);
  EXPECT_TRUE(with_method(once, wording::Method::kMicroPixel).empty());

  // A block of camera noise copied inside the same two panels with another
  // shift is a copy of its own.
  cv::Mat noise(40, 40, CV_8UC3);
  // The upper bound is exclusive, so the values lie in 70..180.
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 70, 181);
  const Box& first = figure.panels[0];
  const Box& last = figure.panels[3];
  // Relative to their panels the blocks sit at (200, 150) and (30, 20), a displacement of (-170,
  // -130). The panel copy has (9, 6), so the panel relation cannot account for this block.
  noise.copyTo(figure.rgb(cv::Rect(first.x1 + 200, first.y1 + 150, 40, 40)));
  noise.copyTo(figure.rgb(cv::Rect(last.x1 + 30, last.y1 + 20, 40, 40)));
  const auto micro = with_method(scan_units({item_of(figure.rgb, "fig")}), wording::Method::kMicroPixel);
  ASSERT_EQ(micro.size(), 1u);
  std::vector<Box> regions = {*micro[0].a->region(), *micro[0].b->region()};
  std::sort(regions.begin(), regions.end());
  // Pixel copies are expected with their exact boxes, so equality is used where the geometric
  // tests settle for an overlap. The sides follow from the 40 pixel block: 200 + 40 = 240 and 150
  // + 40 = 190.
  EXPECT_EQ(regions[0], (Box{first.x1 + 200, first.y1 + 150, first.x1 + 240, first.y1 + 190}));
  EXPECT_EQ(regions[1], (Box{last.x1 + 30, last.y1 + 20, last.x1 + 70, last.y1 + 60}));
}

TEST(ScanCopies, QuarterTurnedPanelOfAMultiPanelFigureIsOneRelationWithThePanelsBox) {
  const MultiPanelFigure first = make_multipanel_figure(41, false);
  MultiPanelFigure second = make_multipanel_figure(42, false);
  // Panel 3 of the first figure, turned a quarter and cut to fit, becomes
  // panel 2 of the second.
  const Box& from = first.panels[2];
  const Box& to = second.panels[1];
  // The smaller of the two heights lets the square fit vertically in both panels. Both must also
  // be wide enough for the side plus the offsets of 20 and 40 used below.
  const int side = std::min(from.height(), to.height());
  // A square keeps its size when turned, so the rotation below writes into the same buffer.
  // Without the clone it would turn the panel inside the first figure too.
  cv::Mat square = first.rgb(cv::Rect(from.x1 + 20, from.y1, side, side)).clone();
  cv::rotate(square, square, cv::ROTATE_90_CLOCKWISE);
  // The target view has exactly the size of the square; with another size, copyTo would allocate a
  // new matrix and leave the figure unchanged.
  square.copyTo(second.rgb(cv::Rect(to.x1 + 40, to.y1, side, side)));
  const Box copied_from{from.x1 + 20, from.y1, from.x1 + 20 + side, from.y1 + side};
  const Box copied_to{to.x1 + 40, to.y1, to.x1 + 40 + side, to.y1 + side};

  const auto matches = scan_units({item_of(first.rgb, "fig1"), item_of(second.rgb, "fig2")});
  // One relation is expected for the pair of figures, so a second one covering the same copy would
  // fail the test.
  ASSERT_EQ(matches.size(), 1u);
  const Match& m = matches[0];
  EXPECT_EQ(m.transformation(), "affine 几何复用");
  // The copied square, not the whole figure.
  EXPECT_GT(box_iou(*m.a->region(), copied_from), 0.7) << *m.a->region();
  EXPECT_GT(box_iou(*m.b->region(), copied_to), 0.7) << *m.b->region();
}

TEST(ScanCopies, CopyMoveInsideOneImage) {
  cv::Mat picture = make_texture({400, 300}, 9);
  // The block moves by (230, 150), and its two places do not overlap: x runs over 20..129 in one
  // and 250..359 in the other.
  picture(cv::Rect(20, 30, 110, 90)).clone().copyTo(picture(cv::Rect(250, 180, 110, 90)));
  const auto geometric = with_method(scan_units({item_of(picture, "img")}), wording::Method::kFeatureGeometry);
  ASSERT_EQ(geometric.size(), 1u);
  const Match& m = geometric[0];
  EXPECT_EQ(m.risk(), "高");
  EXPECT_EQ(m.transformation(), "单图内部 affine 几何复用");
  std::vector<Box> regions = {*m.a->region(), *m.b->region()};
  std::sort(regions.begin(), regions.end());
  EXPECT_GT(box_iou(regions[0], Box{20, 30, 130, 120}), 0.5) << regions[0];
  EXPECT_GT(box_iou(regions[1], Box{250, 180, 360, 270}), 0.5) << regions[1];
}

TEST(ScanCopies, ExactFortyPixelBlockIsAPixelCopyForReview) {
  // Per-channel noise in 70..180: content everywhere, no keypoint geometry.
  cv::Mat picture(300, 400, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(picture, cv::RNG::UNIFORM, 70, 181);
  // The two places are (220, 150) apart, and the block is copied unchanged, which the pixel
  // comparison relies on.
  picture(cv::Rect(60, 50, 40, 40)).clone().copyTo(picture(cv::Rect(280, 200, 40, 40)));
  const auto matches = scan_units({item_of(picture, "blk")});
  ASSERT_EQ(matches.size(), 1u);
  const Match& m = matches[0];
  EXPECT_EQ(m.evidence.method(), wording::Method::kMicroPixel);
  EXPECT_EQ(m.evidence.decision_reason(), "micro-pixel-confirmed");
  EXPECT_EQ(m.risk(), "待复核");
  EXPECT_EQ(m.transformation(), "小区域像素一致（需核对）");
  EXPECT_NE(m.explanation.find("核验面积 1600 像素"), std::string::npos) << m.explanation;
  EXPECT_EQ(*m.a->region(), (Box{60, 50, 100, 90}));
  EXPECT_EQ(*m.b->region(), (Box{280, 200, 320, 240}));
  EXPECT_EQ(m.a->id(), "blk-verified-10001");
  // Coverage counts the block once, not both copies: 40 x 40 = 1600 of 400 x 300 = 120000 pixels,
  // about 0.013.
  EXPECT_DOUBLE_EQ(m.evidence.coverage, 1600.0 / 120000.0);
  // Without internal checks the pass does not run.
  EXPECT_TRUE(scan_units({item_of(picture, "blk")}, "accuracy", false, true).empty());
}

// ---- Dark pairs -----------------------------------------------------------------------

// A handful of blurred green discs on black, moved by `shift`: too few and too
// smooth for keypoint geometry, plain for sparse channel registration.
cv::Mat green_discs(std::uint64_t seed, int count, cv::Point shift) {
  // Equal seeds and counts repeat the same draws, and the shift is added after drawing, so two
  // calls with different shifts give the same discs displaced.
  cv::RNG rng(seed);
  cv::Mat canvas = cv::Mat::zeros(200, 220, CV_8UC3);
  for (int k = 0; k < count; ++k) {
    // Centres start in 20..199 by 20..179. With the shift (7, 4) used below and a radius of at
    // most 6, a disc reaches x = 212 and y = 189, inside the 220 x 200 canvas, so none is cut
    // before the blur.
    const cv::Point centre(rng.uniform(20, 200) + shift.x, rng.uniform(20, 180) + shift.y);
    const int radius = rng.uniform(3, 7);
    cv::circle(canvas, centre, radius, cv::Scalar(0, rng.uniform(150, 250), 0), cv::FILLED, cv::LINE_8);
  }
  // The zero size lets OpenCV derive the kernel from the sigma of 1.5.
  cv::GaussianBlur(canvas, canvas, cv::Size(0, 0), 1.5);
  return canvas;
}

TEST(ScanCopies, DarkFluorescencePairOnlyTheChannelFallbackVerifies) {
  // The engine is held in a variable because its rejection audit is read after the scan.
  DuplicateEngine engine;
  const auto matches = engine.scan({item_of(green_discs(48, 8, {0, 0}), "s1"), item_of(green_discs(48, 8, {7, 4}), "s2")});
  ASSERT_EQ(matches.size(), 1u);
  const Match& m = matches[0];
  EXPECT_EQ(m.evidence.verification_method(), "sparse-channel");
  EXPECT_EQ(m.evidence.decision_reason(), "sparse-channel-confirmed");
  EXPECT_EQ(m.risk(), "待复核");
  EXPECT_EQ(m.transformation(), "同色通道局部配准");
  EXPECT_TRUE(m.explanation.starts_with("同色通道像素配准：")) << m.explanation;
  // One matching disc could be a coincidence, so the evidence must rest on at least two validated
  // objects.
  EXPECT_GE(m.evidence.validated_objects, 2);
  // Geometry found nothing on any plane: the pair left its audit record.
  const auto& audit = engine.rejection_audit();
  // The audit may hold other records too; one geometry rejection is enough. It stands beside the
  // reported match, because the pair failed geometry before the channel check confirmed it.
  EXPECT_TRUE(std::any_of(audit.begin(), audit.end(),
                          [](const Evidence& e) { return e.decision_reason() == "geometry-rejected"; }));
}

}  // namespace
}  // namespace korvel::testing
