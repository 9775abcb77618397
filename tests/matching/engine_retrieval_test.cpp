// The retrieval run: errors, reports, exclusions, identity and ranking.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/matching/candidates.hpp"
#include "support/image_fixtures.hpp"
#include "support/scenes.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace korvel::matching {
namespace {

using testing::item_of;
using testing::make_texture;
using Report = std::tuple<std::string, std::int64_t, std::int64_t>;

RetrievalProgress recorder(std::vector<Report>& reports) {
  return [&reports](std::string_view p, std::int64_t d, std::int64_t t) { reports.emplace_back(std::string(p), d, t); };
}

TEST(Retrieval, ArgumentErrorsModeFirst) {
  const std::vector<ItemPtr> none;
  const auto message = [&](Mode mode, std::int64_t budget) {
    try {
      retrieve_candidates(none, mode, budget);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A value outside the two modes (the front end's scope words are mapped
  // before retrieval and never reach it).
  const Mode unknown = static_cast<Mode>(2);
  EXPECT_EQ(message(unknown, 5), "mode must be 'accuracy' or 'balanced'");
  EXPECT_EQ(message(Mode::kAccuracy, -1), "max_pairs must not be negative");
  EXPECT_EQ(message(unknown, -1), "mode must be 'accuracy' or 'balanced'");
}

TEST(Retrieval, NothingIsReadOrReportedWithoutWork) {
  // Units without bytes whose files do not exist: reading either would throw.
  const ItemPtr ghost = std::make_shared<const ImageItem>("g", "/nowhere/missing.png", "g");
  const ItemPtr other = std::make_shared<const ImageItem>("h", "/nowhere/missing2.png", "h");
  std::vector<Report> reports;
  EXPECT_TRUE(retrieve_candidates({ghost, other}, Mode::kAccuracy, 0, {}, recorder(reports)).empty());
  EXPECT_TRUE(retrieve_candidates({ghost}, Mode::kBalanced, 10, {}, recorder(reports)).empty());
  EXPECT_TRUE(reports.empty());
}

TEST(Retrieval, DuplicatesAndTinyUnitsAreReportedButNotIndexedTwice) {
  const ItemPtr a = item_of(make_texture(cv::Size(96, 72), 1), "a");
  const ItemPtr b = item_of(make_texture(cv::Size(96, 72), 2), "b");
  const ItemPtr strip = item_of(make_texture(cv::Size(500, 2), 3), "strip");
  std::vector<Report> reports;
  int predicate_calls = 0;
  const ItemPredicate allowed = [&](const ImageItem&, const ImageItem&) {
    ++predicate_calls;
    return true;
  };
  retrieve_candidates({a, a, strip, b}, Mode::kAccuracy, 5, allowed, recorder(reports));
  const std::string f = "提取图片特征", i = "建立比对索引";
  EXPECT_EQ(reports, (std::vector<Report>{{f, 0, 4}, {f, 1, 4}, {f, 2, 4}, {f, 3, 4}, {f, 4, 4}, {i, 0, 1}, {i, 1, 1}}));
  EXPECT_EQ(predicate_calls, 1);  // one pair: a and b

  reports.clear();
  EXPECT_TRUE(retrieve_candidates({strip, strip}, Mode::kAccuracy, 5, {}, recorder(reports)).empty());
  EXPECT_EQ(reports.back(), Report(i, 0, 0));
}

TEST(Retrieval, OwnParentNeverReachesThePredicate) {
  const cv::Mat figure = make_texture(cv::Size(200, 100), 4);
  const ItemPtr fig = testing::unit_of(figure, testing::UnitFields{"fig", "/nowhere/fig.png", {}, {}, {}, {}});
  const ItemPtr p1 = testing::panel_of(fig, figure, Box{0, 0, 100, 100}, 1);
  const ItemPtr p2 = testing::panel_of(fig, figure, Box{100, 0, 200, 100}, 2);
  std::vector<std::pair<std::string, std::string>> asked;
  const ItemPredicate allowed = [&](const ImageItem& x, const ImageItem& y) {
    asked.emplace_back(x.id(), y.id());
    return false;
  };
  EXPECT_TRUE(retrieve_candidates({fig, p1, p2}, Mode::kAccuracy, 3, allowed).empty());
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"fig-panel-1", "fig-panel-2"}}));
}

TEST(Retrieval, TrueCopyRanksFirst) {
  const cv::Mat base = make_texture(cv::Size(220, 170), 21);
  const ItemPtr original = item_of(base(cv::Rect(0, 0, 200, 150)).clone(), "m-original");
  const ItemPtr copy = item_of(base(cv::Rect(12, 9, 200, 150)).clone(), "k-copy");
  const ItemPtr other1 = item_of(make_texture(cv::Size(200, 150), 22), "x-other");
  const ItemPtr other2 = item_of(make_texture(cv::Size(200, 150), 23), "a-other");
  const std::vector<CandidatePair> found =
      retrieve_candidates({other1, original, other2, copy}, Mode::kAccuracy, 6);
  ASSERT_FALSE(found.empty());
  const std::set<const ImageItem*> first{found[0].a.get(), found[0].b.get()};
  EXPECT_EQ(first, (std::set<const ImageItem*>{original.get(), copy.get()}));
  // a is the unit that comes first in record order (by id).
  EXPECT_EQ(found[0].a, copy);
  for (std::size_t k = 1; k < found.size(); ++k) EXPECT_LE(found[k].coarse_score, found[0].coarse_score);
}

TEST(Retrieval, FramesOfOneTiffAreScoredApart) {
  // Two frames of one file share its bytes; a PNG copy of the first frame must
  // not lend the first frame's signal to the second.
  const cv::Mat first = make_texture(cv::Size(160, 120), 31);
  const cv::Mat second = make_texture(cv::Size(160, 120), 32);
  testing::TempDir dir;
  const auto path = dir.write("frames.tif", testing::tiff_bytes({testing::tiff_frame(first), testing::tiff_frame(second)}));
  const std::vector<ItemPtr> frames = input::load_file(path);
  ASSERT_EQ(frames.size(), 2u);
  const ItemPtr png = item_of(first, "zz-copy");
  const std::vector<CandidatePair> found = retrieve_candidates({frames[0], frames[1], png}, Mode::kAccuracy, 3);
  std::optional<double> with_first, with_second;
  for (const CandidatePair& c : found) {
    if (c.b != png) continue;
    (c.a == frames[0] ? with_first : with_second) = c.coarse_score;
  }
  ASSERT_TRUE(with_first.has_value());
  if (with_second) {
    EXPECT_LT(*with_second, *with_first);
  }
}

TEST(Retrieval, ASlowUnitDoesNotHoldBackTheIndexingOfLaterOnes) {
  // A large unit first, then 30 small distinct ones, on two workers: while the
  // large one is indexed, the other worker goes on with the small ones. By the
  // time the first unit's turn is reported, many more of them are cached than
  // the two per worker that may wait for their turn in an ordinary pipeline.
  std::vector<ItemPtr> items;
  items.push_back(item_of(make_texture(cv::Size(1500, 1100), 7), "large"));
  for (int k = 0; k < 30; ++k) items.push_back(item_of(make_texture(cv::Size(64, 64), 100 + k), "small-" + std::to_string(k)));
  DescriptorCache cache;
  std::optional<std::size_t> cached_at_first_turn;
  const RetrievalProgress progress = [&](std::string_view phase, std::int64_t done, std::int64_t) {
    if (phase == "提取图片特征" && done == 0 && !cached_at_first_turn) cached_at_first_turn = cache.size();
  };
  retrieve_candidates(items, Mode::kAccuracy, 20, {}, progress, 2, &cache);
  ASSERT_TRUE(cached_at_first_turn.has_value());
  EXPECT_GE(*cached_at_first_turn, 16u);
  EXPECT_EQ(cache.size(), items.size());
}

TEST(Retrieval, EightWorkersGiveWhatOneGives) {
  // Copies among unrelated units, a unit listed twice and a strip too thin to
  // index: the candidates (order, scores, reasons), the reports and the
  // predicate's verdicts must not depend on the number of threads.
  const cv::Mat base = make_texture(cv::Size(230, 180), 41);
  std::vector<ItemPtr> items;
  for (int k = 0; k < 7; ++k)
    items.push_back(item_of(base(cv::Rect(3 * k, 2 * k, 200, 150)).clone(), "copy-" + std::to_string(k)));
  for (int k = 0; k < 5; ++k) items.push_back(item_of(make_texture(cv::Size(180, 140), 50 + k), "other-" + std::to_string(k)));
  items.push_back(items[2]);
  items.push_back(item_of(make_texture(cv::Size(300, 2), 60), "strip"));
  const auto allowed = [](const ImageItem& a, const ImageItem& b) { return a.id() != "other-1" && b.id() != "copy-5"; };

#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer OpenCV's loops run on one thread, as they do in a
  // scan: its own pool synchronises out of the sanitizer's sight, so every
  // filter it split made race reports (dropped by the suppressions, but only
  // after minutes of making them), while the threads under test are ours.
  struct OneOpenCvThread {
    int saved = cv::getNumThreads();
    OneOpenCvThread() { cv::setNumThreads(1); }
    ~OneOpenCvThread() { cv::setNumThreads(saved); }
  } const one_opencv_thread;
#endif
  const auto run = [&](std::size_t workers) {
    // Without a session cache each run makes its own descriptors.
    std::vector<Report> reports;
    const std::vector<CandidatePair> found = retrieve_candidates(items, Mode::kAccuracy, 20, allowed, recorder(reports), workers);
    std::vector<std::tuple<std::string, std::string, double, double, double, std::string>> rows;
    for (const CandidatePair& c : found) rows.emplace_back(c.a->id(), c.b->id(), c.coarse_score, c.scale_a, c.scale_b, c.reason);
    return std::make_pair(rows, reports);
  };
  const auto one = run(1);
  const auto eight = run(8);
  ASSERT_GE(one.first.size(), 10u);
  EXPECT_EQ(eight.first, one.first);
  EXPECT_EQ(eight.second, one.second);
}

}  // namespace
}  // namespace korvel::matching
