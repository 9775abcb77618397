// The scan facade: construction, progress phases, policy over the engine's
// matches and the same-field reviews appended after them.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "korvel/dedup_engine.hpp"
#include "korvel/imageio/imageio.hpp"
#include "support/textures.hpp"

using korvel::Box;
using korvel::CandidatePolicy;
using korvel::DedupEngine;
using korvel::ImageItem;
using korvel::ImageItemFields;
using korvel::ItemPtr;
using korvel::Match;
namespace wording = korvel::wording;
using korvel::wording::Mode;

namespace {

// One progress report. The text is an owned string because the callback receives only a
// string_view, which need not stay valid after the call.
struct Phase {
  std::string text;
  std::int64_t done, total;
  friend bool operator==(const Phase&, const Phase&) = default;
};

// Bright blurred-noise structure on black in the channels of `weights`.
cv::Mat channel_panel(std::uint64_t seed, cv::Vec3f weights) {
  // The seed fixes the noise, so two panels with the same seed have the same structure and differ
  // only in the channels that carry it.
  cv::RNG rng(seed);
  cv::Mat noise(240, 240, CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  // Sigma 3 sets the size of the blobs; with an empty kernel size, OpenCV derives the kernel from
  // sigma.
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.0);
  // Blurring pulls the values towards 0.5. Without stretching them back to 0..1, the cut at 0.5
  // below would leave only a faint signal.
  cv::normalize(noise, noise, 0.0, 1.0, cv::NORM_MINMAX);
  // The lower half becomes black and the upper half is stretched over the full range: 0.5 gives 0,
  // 0.75 gives 127.5 and 1.0 gives 255.
  cv::Mat v = cv::max(noise - 0.5, 0.0) * 2.0 * 255.0;
  cv::Mat rgb(240, 240, CV_8UC3);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 240; ++x) {
      const float s = v.at<float>(y, x);
      rgb.at<cv::Vec3b>(y, x) = {cv::saturate_cast<uchar>(s * weights[0]), cv::saturate_cast<uchar>(s * weights[1]),
                                 cv::saturate_cast<uchar>(s * weights[2])};
    }
  }
  return rgb;
}

// Builds an item whose pixels come from PNG bytes in memory, so the source path need not exist.
// PNG is lossless, so the texture survives unchanged.
ItemPtr unit(const cv::Mat& rgb, const std::string& id, std::optional<Box> region = std::nullopt,
             std::optional<std::string> parent = std::nullopt) {
  ImageItemFields f;
  f.id = id;
  // A panel takes its path from the parent, so panels of one figure share a source, while items
  // without a parent each get their own.
  f.source = "/nowhere/" + (parent ? *parent : id) + ".png";
  f.display_name = id;
  f.image_bytes = std::make_shared<const korvel::Bytes>(korvel::imageio::encode_png(rgb));
  f.parent_id = parent;
  f.region = region;
  return std::make_shared<const ImageItem>(std::move(f));
}

}  // namespace

// Only "local" is tried with both values of high_precision, and there the flag decides between
// accuracy and balanced. "article" stays with accuracy even when the flag is false.
TEST(DedupEngine, ChoosesThePolicyOfTheModeAndPassesTheModeOnAsGiven) {
  struct Case {
    const char* mode;
    bool high_precision;
    wording::Mode policy;
    wording::Mode engine;
  } cases[] = {
      {"accuracy", true, Mode::kAccuracy, Mode::kAccuracy}, {"balanced", true, Mode::kBalanced, Mode::kBalanced},
      {"local", true, Mode::kAccuracy, Mode::kAccuracy},    {"local", false, Mode::kBalanced, Mode::kBalanced},
      {"article", false, Mode::kAccuracy, Mode::kAccuracy}, {"cross", true, Mode::kAccuracy, Mode::kAccuracy},
  };
  for (const Case& c : cases) {
    const DedupEngine facade(0.72, std::nullopt, c.mode, c.high_precision);
    EXPECT_EQ(facade.policy(), CandidatePolicy::for_mode(c.policy)) << c.mode;
    EXPECT_EQ(facade.engine().mode(), c.engine) << c.mode;
    // The engine keeps the requested word as well as the mode it resolves to, so "local" or
    // "cross" can still be told from a plain "accuracy".
    EXPECT_EQ(wording::requested_mode_word(facade.engine().requested_mode()), c.mode);
    EXPECT_TRUE(facade.engine().comprehensive());
  }
  try {
    // An unknown mode must fail in the constructor, before any scan can run with a policy nobody
    // chose.
    DedupEngine facade(0.72, std::nullopt, "bogus");
    ADD_FAILURE() << "a facade exists";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "mode must be accuracy, balanced, article, cross or local");
  }

  EXPECT_EQ(DedupEngine().engine().max_results(), 100000);
  // A limit of zero acts like an absent one and gives the default of 100000. This differs from the
  // policy's max_candidates, where zero keeps nothing.
  EXPECT_EQ(DedupEngine(0.72, 0).engine().max_results(), 100000);
  EXPECT_EQ(DedupEngine(0.72, 5).engine().max_results(), 5);
  EXPECT_EQ(DedupEngine(0.6).engine().threshold(), 0.6);

  // A supplied policy replaces only the policy, never the engine's mode.
  const DedupEngine mixed(0.72, std::nullopt, "balanced", true, true, true, CandidatePolicy::for_mode(Mode::kAccuracy));
  EXPECT_TRUE(mixed.policy().mode == Mode::kAccuracy);
  EXPECT_EQ(mixed.engine().mode(), Mode::kBalanced);
  EXPECT_FALSE(DedupEngine(0.72, std::nullopt, "accuracy", true, false, true).engine().internal());
}

TEST(DedupEngine, EmptyInputStillReportsTheFacadePhases) {
  DedupEngine facade;
  std::vector<Phase> phases;
  EXPECT_TRUE(facade.scan({}, [&](std::string_view p, std::int64_t d, std::int64_t t) {
                      phases.push_back({std::string(p), d, t});
                    }).empty());
  // The engine may report phases of its own first, so the facade's two are looked up from the end.
  // The check also protects the index size - 2 from wrapping round.
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[phases.size() - 2], (Phase{"同视野核验与结果整理", 0, 0}));
  EXPECT_EQ(phases.back(), (Phase{"核验完成", 1, 1}));
  // The progress callback is optional; leaving it out must not change the result.
  EXPECT_TRUE(facade.scan({}).empty());
  EXPECT_TRUE(facade.rejection_audit().empty());
}

TEST(DedupEngine, ReviewsFollowThePolicyAndAreNotFiltered) {
  // A whole picture and its copy (an engine match), and the red and green
  // channel panels of one figure (a same-field review).
  const cv::Mat texture = korvel::testing::make_texture({200, 160}, 5);
  // Each box is 240 by 240 like its panel, with a gap of 20 pixels between them. The shared parent
  // is what makes red and green two parts of one figure.
  const std::vector<ItemPtr> items = {
      unit(texture, "copy-1"), unit(texture, "copy-2"),
      unit(channel_panel(9, {1, 0, 0}), "red", Box{0, 0, 240, 240}, "figure"),
      unit(channel_panel(9, {0, 1, 0}), "green", Box{260, 0, 500, 240}, "figure")};

  CandidatePolicy refuse_all = CandidatePolicy::for_mode(Mode::kAccuracy);
  // No inlier count can realistically reach this minimum, so geometry matches from the engine fail
  // with low-inliers. Whatever is still returned must have bypassed the policy.
  refuse_all.minimum_inlier_count = std::numeric_limits<std::int64_t>::max();
  DedupEngine facade(0.72, std::nullopt, "accuracy", true, true, true, refuse_all);
  std::vector<Phase> phases;
  const std::vector<Match> found =
      facade.scan(items, [&](std::string_view p, std::int64_t d, std::int64_t t) { phases.push_back({std::string(p), d, t}); });

  ASSERT_FALSE(found.empty());
  for (const Match& m : found) EXPECT_EQ(m.risk(), "同视野核验") << m.transformation();
  // Compares pointers, not contents: the review must refer to the caller's own items, with red as
  // a and green as b.
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Match& m) {
    return m.a == items[2] && m.b == items[3] && m.evidence.strength() == korvel::wording::FieldStrength::kStrong;
  }));
  EXPECT_EQ(phases.back(), (Phase{"核验完成", 1, 1}));

  // The audit: the engine's rejections first, then the policy's (here every engine match).
  const std::vector<korvel::Evidence> audit = facade.rejection_audit();
  const std::size_t engine_count = facade.engine().rejection_audit().size();
  // Makes sure that the policy rejected something. With equal sizes the second loop below would
  // have nothing to check and would pass silently.
  ASSERT_GT(audit.size(), engine_count);
  for (std::size_t i = 0; i < engine_count; ++i) EXPECT_EQ(audit[i], facade.engine().rejection_audit()[i]);
  for (std::size_t i = engine_count; i < audit.size(); ++i) EXPECT_EQ(audit[i].decision_reason(), "low-inliers");

  // The policy's own audit starts afresh with each scan.
  facade.scan({});
  EXPECT_TRUE(facade.rejection_audit().empty());

  // Without internal checks there are no units to review, and the accuracy
  // policy grades the copy.
  DedupEngine cross_only(0.72, std::nullopt, "accuracy", true, false, true);
  const std::vector<Match> cross = cross_only.scan(items);
  ASSERT_FALSE(cross.empty());
  EXPECT_EQ(cross.front().a->source(), items[0]->source());  // the engine reports the verified crops
  EXPECT_EQ(cross.front().b->source(), items[1]->source());
  // The decision sentence is added only when a match passes the geometry route, so finding it
  // shows that these matches went through the policy.
  for (const Match& m : cross) {
    EXPECT_NE(m.risk(), "同视野核验");
    EXPECT_NE(m.explanation.find(" 决策依据："), std::string::npos) << m.explanation;
  }
}
