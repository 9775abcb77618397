// Colour recall of the budgeted scan through scripted planes and scores.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "matching/engine_verify_fixtures.hpp"

namespace korvel::testing::verify {
namespace {

using matching::RecallPlanes;
using matching::engine::colour_recall;

struct RecallScript {
  int opened = 0;
  std::vector<cv::Size> planed;                 // sizes handed to recall_planes
  std::map<std::pair<int, int>, double> scores;  // by the units' first pixel values
};

// Every unit is a flat picture whose red value names it; recall planes carry
// that name in their single plane, so the scripted score can tell pairs apart.
void script_recall(Scripted& s, RecallScript& r) {
  auto& services = s.state->services;
  const auto open = services.open_image;
  services.open_image = [&r, open](const ImageItem& item) {
    ++r.opened;
    return open(item);
  };
  services.recall_planes = [&r](const cv::Mat& rgb) {
    r.planed.push_back(rgb.size());
    RecallPlanes planes;
    if (rgb.cols >= 80 && rgb.rows >= 80) planes[0] = cv::Mat(1, 1, CV_32F, cv::Scalar(rgb.at<cv::Vec3b>(0, 0)[0]));
    return planes;
  };
  services.recall_score = [&r](const RecallPlanes& first, const RecallPlanes& second) {
    const auto key = std::make_pair(int(first.at(0).at<float>(0)), int(second.at(0).at<float>(0)));
    const auto found = r.scores.find(key);
    return found == r.scores.end() ? 0.0 : found->second;
  };
}

ItemPtr named(int name, cv::Size size = {100, 90}) {
  return item_of(flat(size, cv::Vec3b(static_cast<std::uint8_t>(name), 0, 0)), "u" + std::to_string(name));
}

TEST(ColourRecall, EightUnitsOrFewerOpenNothing) {
  Scripted s = scripted();
  wire(s);
  RecallScript r;
  script_recall(s, r);
  std::vector<ItemPtr> items;
  for (int i = 1; i <= 8; ++i) items.push_back(named(i));
  EXPECT_TRUE(colour_recall(*s.state, items).empty());
  EXPECT_EQ(r.opened, 0);
}

TEST(ColourRecall, SizeFiltersThumbnailScoreBoundAndOrder) {
  Scripted s = scripted();
  wire(s);
  RecallScript r;
  script_recall(s, r);
  std::vector<ItemPtr> items;
  for (int i = 1; i <= 7; ++i) items.push_back(named(i));
  items.push_back(named(8, {79, 300}));    // shorter side 79: skipped before reduction
  items.push_back(named(9, {1000, 200}));  // reduced to 320 x 64: no planes
  items.push_back(named(10, {80, 640}));   // reduced to 40 x 320
  r.scores = {{{1, 2}, 0.3}, {{1, 3}, 0.2999}, {{2, 5}, 0.9}, {{4, 7}, 0.31}};
  const auto pairs = colour_recall(*s.state, items);
  EXPECT_EQ(r.opened, 10);
  ASSERT_EQ(r.planed.size(), 9u);
  EXPECT_EQ(r.planed[7], cv::Size(320, 64));
  EXPECT_EQ(r.planed[8], cv::Size(40, 320));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].a, items[0]);
  EXPECT_EQ(pairs[0].b, items[1]);
  EXPECT_EQ(pairs[0].coarse_score, 0.3);
  EXPECT_EQ(pairs[1].a, items[1]);
  EXPECT_EQ(pairs[1].b, items[4]);
  EXPECT_EQ(pairs[2].a, items[3]);
  EXPECT_EQ(pairs[2].b, items[6]);
  for (const auto& p : pairs) {
    EXPECT_EQ(p.scale_a, 1.0);
    EXPECT_EQ(p.scale_b, 1.0);
    EXPECT_EQ(p.reason, "colour-phase-recall");
  }
}

TEST(ColourRecall, PairsRefusedByAdmissionAreNotScored) {
  Scripted s = scripted();
  wire(s);
  RecallScript r;
  script_recall(s, r);
  int scored = 0;
  const auto score = s.state->services.recall_score;
  s.state->services.recall_score = [&scored, score](const RecallPlanes& a, const RecallPlanes& b) {
    ++scored;
    return score(a, b);
  };
  // A figure and its own panel, plus eight unrelated units.
  const ItemPtr figure = item_of(flat({200, 200}, cv::Vec3b(50, 0, 0)), "fig", "/nowhere/fig.png");
  const ItemPtr panel = region_of("fig", "fig-panel-1", Box{0, 0, 100, 100}, flat({100, 100}, cv::Vec3b(51, 0, 0)));
  std::vector<ItemPtr> items = {figure, panel};
  for (int i = 1; i <= 8; ++i) items.push_back(named(i));
  r.scores = {{{50, 51}, 1.0}};
  EXPECT_TRUE(colour_recall(*s.state, items).empty());
  EXPECT_EQ(scored, 10 * 9 / 2 - 1);
}

}  // namespace
}  // namespace korvel::testing::verify
