// Channel fall-backs, the zoomed-inset path and the small-region pass through
// scripted neighbours.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "korvel/evidence_index.hpp"
#include "korvel/input/loader.hpp"
#include "matching/engine_verify_fixtures.hpp"

namespace korvel::testing::verify {
namespace {

using matching::Mode;

using matching::SparseRegistration;
using matching::TextureRegistration;
using matching::engine::geometry_explanation;
using matching::engine::GeometryUse;
using matching::engine::small_region_pass;
using matching::engine::sparse_explanation;
using matching::engine::texture_explanation;
using matching::engine::verify_candidate;
using matching::engine::verify_geometry_candidate;

// The fields, read back by the tests below, are channel, correlation 0.9567, signal IoU 0.4321, 5
// validated objects, coverage 0.3, one box per side and the weakest single-object correlation
// 0.81. The values differ from one another, so a swapped field shows up in a test.
SparseRegistration sparse_fit() {
  return SparseRegistration{1, 0.9567, 0.4321, 5, 0.3, Box{2, 2, 30, 30}, Box{9, 6, 37, 34}, 0.81};
}

// The leading 1 and 0 are the channels of side a and side b in RGB order, which the explanation
// prints as G→R. After them come pixel correlation, gradient correlation, validated tiles, peak
// margin and coverage.
TextureRegistration texture_fit() {
  return TextureRegistration{1, 0, 0.9346, 0.8512, 7, 0.12, 0.4, Box{0, 0, 40, 40}, Box{5, 5, 45, 45}};
}

// ---- Channel fall-backs -------------------------------------------------------

TEST(ChannelFallbacks, ExplanationsOfTheWorkedExamples) {
  // The wording rounds: 0.9567 is printed as 0.957 and the IoU 0.4321 as 43.2%. The exact string
  // is pinned, so any change of wording or precision has to be made here as well.
  EXPECT_EQ(sparse_explanation(sparse_fit()),
            "同色通道像素配准：5 个分散信号对象通过位置、轮廓及局部像素复核；对象相关系数 0.957，信号交并比 "
            "43.2%。此路径不使用 RANSAC 内点计数。单通道与合并图可能是正常展示，请核对图注与原始数据。");
  // The tile count is printed against a total of nine, so 7 becomes 7/9. The correlations 0.9346
  // and 0.8512 are cut to three decimals, 0.935 and 0.851.
  EXPECT_EQ(texture_explanation(texture_fit()),
            "G→R 跨色纹理配准；7/9 个空间分块复核通过，像素相关 0.935，双方向梯度相关 "
            "0.851。属于局部结构相似线索，可能为调色复用或正常通道共注册，不直接认定为重复实验或学术不端。");
}

// The limit includes 45 itself and both sides have to meet it: 45/45 runs, while 45/46 does not,
// although one side alone is a single level too bright.
TEST(ChannelFallbacks, RunOnlyForPairsWhoseRgbMediansAreBothAtMost45) {
  struct Case {
    int level_a;
    int level_b;
    bool runs;
  };
  for (const Case c : {Case{45, 45, true}, Case{45, 46, false}, Case{10, 200, false}}) {
    // A fresh script for each case keeps the call counters and the rejection audit from carrying
    // over; the size-1 check on the audit depends on that.
    Scripted s = scripted();
    s.sparse = {sparse_fit()};
    wire(s);
    // A flat picture has the same value at every pixel, so its median is exactly the level under
    // test.
    const ItemPtr a = item_of(flat({100, 80}, cv::Vec3b(c.level_a, c.level_a, c.level_a)), "a");
    const ItemPtr b = item_of(flat({100, 80}, cv::Vec3b(c.level_b, c.level_b, c.level_b)), "b");
    const auto matches = verify_geometry_candidate(*s.state, pair_of(a, b));
    EXPECT_EQ(s.sparse_calls, c.runs ? 1 : 0) << c.level_a << "/" << c.level_b;
    EXPECT_EQ(matches.size(), c.runs ? 1u : 0u);
    // The walk found no model, so its own audit record is there either way.
    ASSERT_EQ(s.state->rejection_audit.size(), 1u);
    EXPECT_EQ(s.state->rejection_audit[0].decision_reason(), "geometry-rejected");
  }
}

// An accepted model has to end the search before the fall-backs. Both fall-backs are scripted with
// a fit here, so a wrong call would show in the counters and not just come back empty.
TEST(ChannelFallbacks, NeverAfterAnAcceptedGeometricMatch) {
  Scripted s = scripted();
  s.models = {{affine()}};
  s.sparse = {sparse_fit()};
  s.texture = texture_fit();
  wire(s);
  // Dividing 8-bit texture by 8 leaves values of at most 32, below the limit of 45. Brightness
  // would therefore allow the fall-backs, and only the accepted model keeps them from running.
  const ItemPtr a = item_of(make_texture({100, 80}, 1) / 8, "a");
  const ItemPtr b = item_of(make_texture({100, 80}, 2) / 8, "b");
  EXPECT_EQ(verify_geometry_candidate(*s.state, pair_of(a, b)).size(), 1u);
  EXPECT_EQ(s.sparse_calls + s.texture_calls, 0);
}

// The sparse step runs first and keeps all of its fits; the texture step is reached only when the
// sparse step returns nothing. TextureMatchIsForReviewAlsoInAccuracyMode covers that other branch.
TEST(ChannelFallbacks, EverySparseFitIsAMatchAndTextureIsThenNotTried) {
  Scripted s = scripted("balanced");
  SparseRegistration second = sparse_fit();
  second.channel = 2;
  // Puts the correlation below the IoU of 0.4321, so that the second match shows which of the two
  // values becomes the score.
  second.correlation = 0.3;
  s.sparse = {sparse_fit(), second};
  s.texture = texture_fit();
  wire(s);
  const ItemPtr a = item_of(flat({100, 80}, cv::Vec3b(5, 5, 5)), "a");
  const ItemPtr b = item_of(flat({100, 80}, cv::Vec3b(5, 5, 5)), "b");
  const auto matches = verify_geometry_candidate(*s.state, pair_of(a, b, 0.25));
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(s.texture_calls, 0);
  for (const Match& m : matches) {
    // The crop numbers are fixed, 901 for side a and 902 for side b, so both matches carry the
    // same ids. Code that handles these crops must not use the id as a key.
    EXPECT_EQ(m.a->id(), "a-verified-901");
    EXPECT_EQ(m.b->id(), "b-verified-902");
    EXPECT_EQ(m.risk(), "待复核");
    EXPECT_EQ(m.transformation(), "同色通道局部配准");
  }
  // The units are whole pictures, so the region of the crop is the fit's box without any offset.
  EXPECT_EQ(matches[1].b->region(), (Box{9, 6, 37, 34}));
  // The score is the lower of correlation and IoU: min(0.9567, 0.4321) gives 0.4321 here and
  // min(0.3, 0.4321) gives 0.3 for the second fit. Coverage 0.3 has no part in it, or the first
  // score would be 0.3 too.
  EXPECT_EQ(matches[0].score, 0.4321);
  EXPECT_EQ(matches[1].score, 0.3);
  const Evidence& e = matches[0].evidence;
  EXPECT_EQ(e.verification_method(), "sparse-channel");
  EXPECT_EQ(e.decision_reason(), "sparse-channel-confirmed");
  // Taken over from the candidate pair, whose third argument was 0.25, and not from the fit.
  EXPECT_EQ(e.local_confidence, 0.25);
  EXPECT_EQ(e.weakest_evidence, 0.4321);
  EXPECT_EQ(e.coverage, 0.3);
  EXPECT_EQ(e.effective_coverage, 0.3);
  EXPECT_EQ(e.validated_objects, 5);
  EXPECT_EQ(e.registration_correlation, 0.9567);
  EXPECT_EQ(e.minimum_object_correlation, 0.81);
  EXPECT_EQ(e.signal_iou, 0.4321);
  // This path counts no inliers and compares no hashes, histograms or edges, so these fields have
  // to stay at zero and not borrow values from the fit.
  EXPECT_EQ(e.inlier_ratio + e.phash_similarity + e.dhash_similarity + e.histogram_similarity + e.edge_similarity,
            0.0);
  EXPECT_TRUE(e.detail_pairs.empty());
}

// Every sparse fit of a pair names its crops 901 and 902, so two fits give two
// pairs of crops with the same ids. The engine's caches and the task's evidence
// index tell the crops apart by the units themselves, never by their ids.
TEST(ChannelFallbacks, TwoSparseFitsOfOnePairStayApartThoughTheirCropsShareIds) {
  Scripted s = scripted("balanced");
  SparseRegistration second = sparse_fit();
  second.channel = 2;
  // The second fit lies apart from the first and has another size, 40 x 36 against 28 x 28. A
  // cache that mixed the two up would hand back a crop of visibly wrong size.
  second.box_a = Box{50, 40, 90, 76};
  second.box_b = Box{56, 44, 96, 80};
  s.sparse = {sparse_fit(), second};
  wire(s);
  const ItemPtr a = item_of(make_texture({100, 80}, 1) / 8, "a");
  const ItemPtr b = item_of(make_texture({100, 80}, 2) / 8, "b");
  const auto found = verify_geometry_candidate(*s.state, pair_of(a, b, 0.25));
  ASSERT_EQ(found.size(), 2u);
  // These assertions establish the premise of the test: equal ids but different regions. Without
  // them the checks below could pass for the wrong reason.
  ASSERT_EQ(found[0].a->id(), found[1].a->id());
  ASSERT_EQ(found[0].b->id(), found[1].b->id());
  ASSERT_NE(found[0].a->region(), found[1].a->region());

  // One prepared record per crop, each of its own pixels.
  std::vector<matching::engine::PreparedPtr> prepared;
  for (const Match& m : found) {
    // The order matters for the indexes below: 0 and 1 are sides a and b of the first match, 2 and
    // 3 those of the second.
    for (const ItemPtr& crop : {m.a, m.b}) prepared.push_back(s.state->caches.prepare(crop, s.state->services));
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // Compares the record pointers of every two crops. A cache keyed by id would return one shared
    // record for crops 0 and 2, and likewise for 1 and 3.
    for (std::size_t j = i + 1; j < prepared.size(); ++j) EXPECT_NE(prepared[i], prepared[j]) << i << " " << j;
  }
  EXPECT_EQ(s.state->caches.prepared_entries(), 6u);  // the pair's two units and the four crops
  EXPECT_EQ(prepared[0]->rgb().size(), cv::Size(28, 28));
  EXPECT_EQ(prepared[2]->rgb().size(), cv::Size(40, 36));
  // NORM_INF is the largest absolute difference of any pixel, so 0.0 means that the crop equals
  // the source exactly. The rectangle is box_a of the second fit, written as x, y, width and
  // height.
  EXPECT_EQ(cv::norm(prepared[2]->rgb(), input::open_image(*a)(cv::Rect(50, 40, 40, 36)), cv::NORM_INF), 0.0);

  // Two relations with numbers of their own; each crop counts as its original.
  const std::vector<MatchPtr> matches{std::make_shared<const Match>(found[0]),
                                      std::make_shared<const Match>(found[1])};
  // Only the two originals are listed as units. The index has to trace each crop in the matches
  // back to one of them to give it a label.
  const std::vector<ItemPtr> units{a, b};
  const EvidenceIndex index(units, matches);
  EXPECT_EQ(index.relation_numbers(*matches[0]), std::vector<int>{1});
  EXPECT_EQ(index.relation_numbers(*matches[1]), std::vector<int>{2});
  EXPECT_EQ(index.image_label(*matches[0]->a), index.image_label(*a));
  EXPECT_EQ(index.image_label(*matches[1]->b), index.image_label(*b));
  // Makes the two label checks above meaningful: if both originals had the same label, a crop
  // assigned to the wrong one would go unnoticed.
  EXPECT_NE(index.image_label(*a), index.image_label(*b));
}

// No sparse fit is scripted, so the sparse step is called once, finds nothing and lets the texture
// step run. Accuracy mode must not raise the result above the review grade.
TEST(ChannelFallbacks, TextureMatchIsForReviewAlsoInAccuracyMode) {
  Scripted s = scripted("accuracy");
  s.texture = texture_fit();
  wire(s);
  const ItemPtr a = item_of(flat({100, 80}, cv::Vec3b(30, 30, 30)), "a");
  const ItemPtr b = item_of(flat({100, 80}, cv::Vec3b(30, 30, 30)), "b");
  const auto matches = verify_geometry_candidate(*s.state, pair_of(a, b, 0.5));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(s.sparse_calls, 1);
  const Match& m = matches[0];
  EXPECT_EQ(m.risk(), "待复核");
  EXPECT_EQ(m.transformation(), "跨色通道局部纹理（需核对）");
  // The score is the pixel correlation, even though the gradient correlation 0.8512 is lower; the
  // lower value goes into weakest_evidence. The sparse path differs, as its score is itself the
  // weakest value.
  EXPECT_EQ(m.score, 0.9346);
  EXPECT_EQ(m.a->id(), "a-verified-911");
  EXPECT_EQ(m.b->id(), "b-verified-912");
  EXPECT_EQ(m.explanation, texture_explanation(texture_fit()));
  const Evidence& e = m.evidence;
  EXPECT_EQ(e.verification_method(), "channel-texture");
  EXPECT_EQ(e.decision_reason(), "channel-texture-confirmed");
  EXPECT_EQ(e.weakest_evidence, 0.8512);
  EXPECT_EQ(e.gradient_correlation, 0.8512);
  EXPECT_EQ(e.registration_correlation, 0.9346);
  EXPECT_EQ(e.validated_tiles, 7);
  EXPECT_EQ(e.registration_peak_margin, 0.12);
  EXPECT_EQ(e.coverage, 0.4);
  EXPECT_EQ(e.effective_coverage, 0.4);
  EXPECT_EQ(e.local_confidence, 0.5);
}

// ---- Zoomed-inset path ----------------------------------------------------------

struct InsetScene {
  ItemPtr parent;
  ItemPtr inset;
};

// A 200 x 200 parent panel at (100, 100) of figure "fig" and an inset region
// given in figure pixels; both carry real pixels of the right sizes.
InsetScene nested(const Box& inset_region, const std::string& figure = "fig") {
  const cv::Mat texture = make_texture({200, 200}, 11);
  // Only the parent takes its figure from the argument, while the inset below stays in "fig".
  // Passing another name therefore gives a pair that spans two figures.
  const ItemPtr parent = region_of(figure, figure + "-panel-1", Box{100, 100, 300, 300}, texture);
  // A region of zero width still gets a picture one pixel wide, so that the unit can be built; the
  // region itself keeps its zero width and reaches the engine that way.
  const int w = std::max(1, inset_region.x2 - inset_region.x1);
  const int h = std::max(1, inset_region.y2 - inset_region.y1);
  const ItemPtr inset = region_of("fig", "fig-panel-2", inset_region, make_texture({w, h}, 12));
  return {parent, inset};
}

// Holds what the most recent search was given, while calls adds up over all searches. Tests that
// read excluded or gray_size therefore make one search per script.
struct ZoomScript {
  int calls = 0;
  Box excluded;
  cv::Size gray_size;
  cv::Size inset_size;
};

void script_zoom(Scripted& s, ZoomScript& z, std::vector<Box> boxes) {
  // The script is captured by reference, so it has to outlive the state's use of this service. The
  // boxes are copied and returned unchanged on every call, whatever the input.
  s.state->services.propose_zoom_sources = [&z, boxes](const cv::Mat& gray, const cv::Mat& inset, const cv::Mat&,
                                                       const Box& excluded) {
    ++z.calls;
    z.excluded = excluded;
    z.gray_size = gray.size();
    z.inset_size = inset.size();
    return boxes;
  };
}

TEST(InsetPath, NestingBoundsDecideWhetherTheSearchRuns) {
  struct Case {
    const char* name;
    Box inset;
    bool searches;
  };
  // Parent region (100, 100, 300, 300): 40000 px.
  const std::vector<Case> cases = {
      {"a quarter inside", Box{120, 120, 220, 220}, true},
      // 200 x 120 = 24000 = 60 % of the parent, 90 % of it inside (rows 192..300).
      {"exactly 90 % inside and 60 % of the parent", Box{100, 192, 300, 312}, true},
      {"just under 90 % inside", Box{100, 193, 300, 313}, false},
      {"just over 60 % of the parent", Box{100, 100, 301, 220}, false},
      {"side by side", Box{300, 100, 400, 200}, false},
      {"zero width", Box{150, 150, 150, 200}, false},
  };
  // Each refused case breaks a bound: starting at row 193 leaves 107 of 120 rows inside, or 89.2
  // %; 201 x 120 is 24120 px, or 60.3 % of the parent; side by side shares no pixel, and zero
  // width has no area.
  for (const Case& c : cases) {
    Scripted s = scripted();
    wire(s);
    ZoomScript z;
    // With no boxes proposed, the search is counted but leads to no further verification, so the
    // case tests the nesting decision alone.
    script_zoom(s, z, {});
    const InsetScene scene = nested(c.inset);
    verify_candidate(*s.state, pair_of(scene.parent, scene.inset));
    EXPECT_EQ(z.calls, c.searches ? 1 : 0) << c.name;
    if (c.searches) {
      // The inset's place inside the parent, in the parent's pixels.
      EXPECT_EQ(z.excluded, (Box{c.inset.x1 - 100, c.inset.y1 - 100, c.inset.x2 - 100, c.inset.y2 - 100}));
      // The searched plane has to be the larger unit. Together with the swapped run below, this
      // shows that the parent is chosen by nesting and not by its position in the pair.
      EXPECT_EQ(z.gray_size, cv::Size(200, 200));
    }
    // Either order of the pair finds the same parent.
    Scripted r = scripted();
    wire(r);
    ZoomScript zr;
    script_zoom(r, zr, {});
    verify_candidate(*r.state, pair_of(scene.inset, scene.parent));
    EXPECT_EQ(zr.calls, z.calls) << c.name;
  }
}

// One counter runs through all three pairs, so the final zero covers each of them.
TEST(InsetPath, EqualAreasDifferentFiguresAndWholeUnitsNeverSearch) {
  Scripted s = scripted();
  wire(s);
  ZoomScript z;
  script_zoom(s, z, {});
  // The inset fills the parent completely: it is 100 % inside, but also 100 % of the parent's area
  // and so far beyond the 60 % bound. Neither unit can serve as the parent.
  const InsetScene same = nested(Box{100, 100, 300, 300});
  verify_candidate(*s.state, pair_of(same.parent, same.inset));
  // This inset box passes in the bounds test above. Here only the differing figure ids stop the
  // search.
  const InsetScene other = nested(Box{120, 120, 220, 220}, "other");
  verify_candidate(*s.state, pair_of(other.parent, other.inset));
  // A whole picture carries no region, so there is nothing to test the nesting against, even
  // though its id equals the inset's figure.
  const ItemPtr whole = item_of(make_texture({200, 200}, 3), "fig", "/nowhere/fig.png");
  verify_candidate(*s.state, pair_of(whole, nested(Box{120, 120, 220, 220}).inset));
  EXPECT_EQ(z.calls, 0);
}

TEST(InsetPath, VerifiedZoomSourcesBecomeInsetRelationsForReview) {
  for (const std::string mode : {"accuracy", "balanced"}) {
    SCOPED_TRACE(mode);
    Scripted s = scripted(mode);
    // Call 1: the pair itself (nothing); call 2: the first zoom source (nothing);
    // call 3: the second zoom source, one model covering the whole crop.
    GeometryResult whole_crop = affine();
    whole_crop.box_a = Box{0, 0, 60, 60};
    whole_crop.box_b = Box{0, 0, 100, 100};
    // Answers are used up in call order, one list of models per verification. Verifying the
    // sources in another order, or skipping the pair itself, would give the model to the wrong
    // crop.
    s.models = {{}, {}, {whole_crop}};
    // A single dense answer is enough, because only the third call yields a model to confirm. In
    // balanced mode the answer is a review result that is not accepted, and it must still lead to
    // a match.
    s.dense = {mode == "accuracy" ? confirmed()
                                  : DenseEvidence{0.9, 0.9, 0.9, 0.9, 0.3, false, "balanced-review",
                                                  wording::Reason::kBalancedReview}};
    wire(s);
    ZoomScript z;
    script_zoom(s, z, {Box{100, 0, 160, 60}, Box{120, 120, 180, 180}});
    const InsetScene scene = nested(Box{100, 100, 200, 200});
    // The pair is passed with the inset first, yet the match comes back with the crop of the
    // parent as side a and the inset as side b.
    const auto matches = verify_candidate(*s.state, pair_of(scene.inset, scene.parent, 0.42));
    ASSERT_EQ(matches.size(), 1u);
    const Match& m = matches[0];
    EXPECT_EQ(m.a->id(), "fig-panel-1-verified-1201");
    // The source box starts at 120 in the parent's pixels and the parent starts at 100 in the
    // figure, which gives 220; the far edge is 180 + 100 = 280.
    EXPECT_EQ(m.a->region(), (Box{220, 220, 280, 280}));
    // The model's box_b covers the full 100 x 100 inset, so the match keeps the unit itself and no
    // crop is made of it.
    EXPECT_EQ(m.b, scene.inset);
    EXPECT_EQ(m.risk(), "待复核");
    EXPECT_EQ(m.transformation(), "局部区域与放大插图对应");
    EXPECT_EQ(m.evidence.verification_method(), "inset-geometry");
    EXPECT_EQ(m.evidence.local_confidence, 0.42);
    const std::string tail = "此关系可能属于正常局部放大展示，不直接认定不当复制；请核对图注。";
    if (mode == "accuracy") {
      EXPECT_TRUE(ends_with(m.explanation, "有效覆盖 31.2%。像素对应已通过严格复核。" + tail)) << m.explanation;
    } else {
      EXPECT_TRUE(ends_with(m.explanation, "均衡模式仅列为待人工复核。" + tail)) << m.explanation;
    }
    // Inset relations are for review in either mode, so the sentence that announces an automatic
    // confirmation must not appear anywhere in the text.
    EXPECT_EQ(m.explanation.find("准确率模式自动确认。"), std::string::npos);
  }
}

// The calls run in this order: the pair finds a model, the first zoom source finds none and falls
// back to the sparse step, and the second finds a model. The sparse fit is dropped, which leaves
// two matches instead of three.
TEST(InsetPath, PairMatchesComeFirstAndChannelOnlyZoomSourcesAddNothing) {
  Scripted s = scripted();
  GeometryResult whole_crop = affine();
  whole_crop.box_a = Box{0, 0, 60, 60};
  whole_crop.box_b = Box{0, 0, 100, 100};
  s.models = {{affine()}, {}, {whole_crop}};
  wire(s);
  ZoomScript z;
  script_zoom(s, z, {Box{100, 0, 160, 60}, Box{120, 120, 180, 180}});
  // Dark pixels everywhere: the zoom source without a model would fall back to
  // a sparse registration, which the inset path must not keep.
  s.sparse = {sparse_fit()};
  const InsetScene scene = nested(Box{100, 100, 200, 200});
  // Keeps the regions of the scene but replaces the pixels with level 4, well under the limit of
  // 45, so that the sparse fall-back really can run for a zoom crop.
  const ItemPtr dark_parent = region_of("fig", "fig-panel-1", *scene.parent->region(), flat({200, 200}, {4, 4, 4}));
  const ItemPtr dark_inset = region_of("fig", "fig-panel-2", *scene.inset->region(), flat({100, 100}, {4, 4, 4}));
  const auto matches = verify_candidate(*s.state, pair_of(dark_parent, dark_inset));
  EXPECT_EQ(s.sparse_calls, 1);  // the first zoom source only; the pair itself had a model
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].evidence.verification_method(), "feature-geometry");
  EXPECT_EQ(matches[1].evidence.verification_method(), "inset-geometry");
  EXPECT_EQ(matches[1].a->id(), "fig-panel-1-verified-1201");
}

// The use decides whether the caution is added, and the mode decides the sentence before it. In
// accuracy mode that sentence depends on the use as well: an inset is said to have passed strict
// review, a pair to be confirmed automatically.
TEST(InsetPath, ExplanationsCloseWithTheStrictReviewOrTheModeAndTheCaution) {
  const std::string body =
      "同图内部候选依次通过有界召回、双向affine几何和密集结构复核；57 个内点，二维分散度 7，循环误差 "
      "0.84px，有效覆盖 31.2%。";
  const std::string caution = "此关系可能属于正常局部放大展示，不直接认定不当复制；请核对图注。";
  const auto words = [](Mode mode, GeometryUse use) {
    // The coverage of 0.3124 passed here is the source of the 31.2% in the expected body; the
    // inlier count, spread and cycle error come from the default affine model.
    return geometry_explanation(true, affine(), confirmed(0.9, 0.3124), mode, use);
  };
  EXPECT_EQ(words(Mode::kAccuracy, GeometryUse::kInset), body + "像素对应已通过严格复核。" + caution);
  EXPECT_EQ(words(Mode::kBalanced, GeometryUse::kInset), body + "均衡模式仅列为待人工复核。" + caution);
  EXPECT_EQ(words(Mode::kAccuracy, GeometryUse::kPair), body + "准确率模式自动确认。");
  EXPECT_EQ(words(Mode::kBalanced, GeometryUse::kPair), body + "均衡模式仅列为待人工复核。");
}

// ---- Small-region pass -------------------------------------------------------------

struct MicroScript {
  std::vector<std::vector<matching::BoxPair>> answers;  // per call
  int calls = 0;
};

void script_micro(Scripted& s, MicroScript& m) {
  s.state->services.find_micro_copies = [&m](const cv::Mat&, const cv::Mat&) {
    // The increment returns the old count, so the first call reads answer 0. Calls beyond the
    // scripted answers find no copies, which lets a test script only the units it cares about.
    const std::size_t n = static_cast<std::size_t>(m.calls++);
    return n < m.answers.size() ? m.answers[n] : std::vector<matching::BoxPair>{};
  };
}

// Numbers start at 10001 for every unit and go up by two per copy pair: the two pairs of u1 take
// 10001 to 10004, u2 takes none, and u3 starts again at 10001.
TEST(SmallRegionPass, NumbersCropsPerUnitAndReportsProgress) {
  Scripted s = scripted();
  wire(s);
  MicroScript m;
  m.answers = {{{Box{0, 0, 16, 16}, Box{100, 50, 116, 66}}, {Box{20, 0, 36, 16}, Box{200, 0, 216, 16}}},
               {},
               {{Box{10, 10, 26, 26}, Box{300, 200, 316, 216}}}};
  script_micro(s, m);
  const std::vector<ItemPtr> inputs = {item_of(make_texture({400, 300}, 1), "u1"),
                                       item_of(make_texture({400, 300}, 2), "u2"),
                                       item_of(make_texture({400, 300}, 3), "u3")};
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> reports;
  const matching::ProgressFn progress = [&](std::string_view phase, std::int64_t done, std::int64_t total) {
    reports.emplace_back(std::string(phase), done, total);
  };
  std::vector<Match> results;
  small_region_pass(*s.state, inputs, results, &progress);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].a->id(), "u1-verified-10001");
  EXPECT_EQ(results[0].b->id(), "u1-verified-10002");
  EXPECT_EQ(results[1].a->id(), "u1-verified-10003");
  EXPECT_EQ(results[1].b->id(), "u1-verified-10004");
  EXPECT_EQ(results[2].a->id(), "u3-verified-10001");
  EXPECT_EQ(results[2].b->id(), "u3-verified-10002");
  // Three units give four reports, as the pass announces 0 of 3 before the first unit. A unit
  // without any copy, such as u2, still moves the count on.
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> expected = {
      {"小区域补充检测", 0, 3}, {"小区域补充检测", 1, 3}, {"小区域补充检测", 2, 3}, {"小区域补充检测", 3, 3}};
  EXPECT_EQ(reports, expected);

  const Match& r = results[0];
  EXPECT_EQ(r.score, 1.0);
  EXPECT_EQ(r.risk(), "待复核");
  EXPECT_EQ(r.transformation(), "小区域像素一致（需核对）");
  EXPECT_EQ(r.explanation,
            "两处互不重叠区域的 RGB 像素完全一致，核验面积 256 像素；已排除低纹理、边框与无效区域。"
            "不依赖特征点数量；请核对正常共用素材、图注与原始数据，不直接认定学术不端。");
  // The coverage is the copied area over the unit's area: 16 x 16 = 256 px of 400 x 300 = 120000
  // px, about 0.2 %. Comparing the whole record also catches a field that should have kept its
  // default.
  Evidence expected_evidence(0.0, 0.0, 0.0, 1.0, 0.0, 256.0 / 120000.0, 1.0, 1.0);
  expected_evidence.set_method(wording::Method::kMicroPixel);
  expected_evidence.set_reason(wording::Reason::kMicroPixelConfirmed);
  expected_evidence.registration_correlation = 1.0;
  expected_evidence.gradient_correlation = 1.0;
  expected_evidence.effective_coverage = 256.0 / 120000.0;
  EXPECT_EQ(r.evidence, expected_evidence);

  // Without a callback nothing is reported and the result is the same.
  Scripted quiet = scripted();
  wire(quiet);
  // Reuses the answers but starts the call counter at zero; with the used counter of the first
  // script, every call would find nothing.
  MicroScript mq = {m.answers, 0};
  script_micro(quiet, mq);
  std::vector<Match> again;
  small_region_pass(*quiet.state, inputs, again, nullptr);
  EXPECT_EQ(again, results);
}

// A unit of figure "fig" at `region` (its pixels do not matter here).
ItemPtr figure_region(const Box& region) {
  return region_of("fig", "fig-crop", region, flat({8, 8}, {9, 9, 9}));
}

// Both limits are strict: an IoU of exactly 0.55 or a displacement off by exactly 3 still leaves
// the copy pair to be reported. The sides may be given in either order.
TEST(SmallRegionPass, AlreadyReportedNeedsIouAbove055AndDisplacementWithin3) {
  // The copy pair found in figure "fig": (0, 0, 20, 10) and (50, 0, 70, 10).
  struct Case {
    const char* name;
    Box a;
    Box b;
    bool swap;
    bool skipped;
  };
  // The IoU is 110/200 = 0.55 in the third case and 120/200 = 0.6 in the fourth. The fourth also
  // shows that displacement runs between centres: 6 to 56 is 50, the same as 10 to 60 for the
  // found pair, while the left edges would give 46 and miss the limit.
  const std::vector<Case> cases = {
      {"same regions", Box{0, 0, 20, 10}, Box{50, 0, 70, 10}, false, true},
      {"same regions, swapped sides", Box{0, 0, 20, 10}, Box{50, 0, 70, 10}, true, true},
      {"IoU exactly 0.55", Box{0, 0, 11, 10}, Box{50, 0, 70, 10}, false, false},
      {"IoU 0.6", Box{0, 0, 12, 10}, Box{46, 0, 66, 10}, false, true},
      {"displacement off by exactly 3", Box{0, 0, 20, 10}, Box{53, 0, 73, 10}, false, false},
      {"displacement off by 2", Box{0, 0, 20, 10}, Box{52, 0, 72, 10}, false, true},
  };
  for (const Case& c : cases) {
    Scripted s = scripted();
    wire(s);
    MicroScript m;
    m.answers = {{{Box{0, 0, 20, 10}, Box{50, 0, 70, 10}}}};
    script_micro(s, m);
    const ItemPtr figure = item_of(make_texture({100, 80}, 5), "fig", "/nowhere/fig.png");
    ItemPtr a = figure_region(c.a), b = figure_region(c.b);
    if (c.swap) std::swap(a, b);
    // Stands for a match reported before the pass. The pass appends to this list, so a size of 1
    // means that the copy was recognised and 2 that it was added.
    std::vector<Match> results = {Match{a, b, 0.9, wording::RiskGrade::kHigh,
                                         wording::Transformation::geometry("affine", false, false),
                                         Evidence(0, 0, 0, 0, 0, 0, 0, 0), ""}};
    small_region_pass(*s.state, {figure}, results, nullptr);
    EXPECT_EQ(results.size(), c.skipped ? 1u : 2u) << c.name;
  }
}

// The pass also compares with its own additions: the first copy is appended, and the identical
// second one is then found among the results and skipped. Adding the seeded whole-unit match, that
// makes two.
TEST(SmallRegionPass, RepeatedCopyPairOfThePassIsSkippedAndWholeUnitsNeverCount) {
  Scripted s = scripted();
  wire(s);
  MicroScript m;
  m.answers = {{{Box{0, 0, 16, 16}, Box{40, 0, 56, 16}}, {Box{0, 0, 16, 16}, Box{40, 0, 56, 16}}}};
  script_micro(s, m);
  const ItemPtr figure = item_of(make_texture({100, 80}, 5), "fig");
  // A match of the two whole units has no regions: it never counts as reported.
  std::vector<Match> results = {Match{figure, figure, 0.9, wording::RiskGrade::kHigh,
                                       wording::Transformation::geometry("affine", false, false),
                                       Evidence(0, 0, 0, 0, 0, 0, 0, 0), ""}};
  small_region_pass(*s.state, {figure}, results, nullptr);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].a->id(), "fig-verified-10001");
}

// A skipped unit has to count towards both the total and the progress, or the count would never
// reach the total. Three units give four reports, yet the copy search is called once, for the 60 x
// 40 picture.
TEST(SmallRegionPass, UnitsTooSmallForAMaskAreSkippedButCounted) {
  Scripted s = scripted();
  wire(s);
  MicroScript m;
  script_micro(s, m);
  const std::vector<ItemPtr> inputs = {item_of(flat({1, 1}, {1, 2, 3}), "dot"), item_of(flat({2, 500}, {9, 9, 9}), "rule"),
                                       item_of(make_texture({60, 40}, 1), "real")};
  int reports = 0;
  const matching::ProgressFn progress = [&](std::string_view, std::int64_t, std::int64_t total) {
    ++reports;
    EXPECT_EQ(total, 3);
  };
  std::vector<Match> results;
  small_region_pass(*s.state, inputs, results, &progress);
  EXPECT_EQ(m.calls, 1);
  EXPECT_EQ(reports, 4);
}

// ---- One copy through many candidates ---------------------------------------------

namespace one_copy {

// A dark picture whose red channel carries texture, so that both the gray plane
// and the red plane are verified.
cv::Mat dark_picture(cv::Size size, std::uint64_t seed) {
  cv::Mat red;
  // Nearest-neighbour scaling turns the quarter-size texture into flat blocks with sharp edges.
  // The target size is given explicitly because 430 / 4 is cut to 107, and four times that would
  // be 428.
  cv::resize(make_gray_texture({size.width / 4, size.height / 4}, seed), red, size, 0, 0, cv::INTER_NEAREST);
  // Moves the red values into the range 20 to 84 while the other two channels stay at 4, so the
  // picture is dark overall but red keeps visible texture.
  red = red / 4 + 20;
  const cv::Mat low(size, CV_8U, cv::Scalar(4));
  cv::Mat rgb;
  cv::merge(std::vector<cv::Mat>{red, low, low}, rgb);
  return rgb;
}

ItemPtr figure_unit(const std::string& id, const cv::Mat& rgb) {
  ImageItemFields f;
  f.id = id;
  f.source = "/nowhere/" + id + ".png";
  f.display_name = id;
  f.image_bytes = png_bytes(rgb);
  return std::make_shared<const ImageItem>(std::move(f));
}

// The model maps x to across - x. With across = 410, the edges 200 and 380 become 210 and 30,
// which is why the boxes trade their left and right edges.
GeometryResult mirror(double across, const Box& box_a, const Box& box_b) {
  GeometryResult g = affine(-1.0, 0.0, across);
  g.box_a = box_a;
  g.box_b = box_b;
  return g;
}

}  // namespace one_copy

TEST(OneCopy, AMirroredPanelSeenThroughEveryCandidateAndTwoPlanesIsOneRelation) {
  using namespace one_copy;
  // Figure A (400 wide): panels P1 (0-180) and P2 (180-400). Figure B (430
  // wide): panels Q1 (0-230) and Q2 (230-430). P2 is mirrored into Q1:
  // x_B = 410 - x_A in the figures' pixels. All widths differ, so the scripted
  // verifier knows each unit by the width of its plane.
  const cv::Mat pixels_a = dark_picture({400, 200}, 3), pixels_b = dark_picture({430, 200}, 4);
  const ItemPtr fig_a = figure_unit("figA", pixels_a), fig_b = figure_unit("figB", pixels_b);
  // Cuts a panel at full height out of its figure. The box is in figure pixels, so it serves as
  // both the crop rectangle and the region; the clone gives the panel pixels of its own.
  const auto panel = [](const ItemPtr& figure, const cv::Mat& rgb, const std::string& id, const Box& box) {
    return region_of(figure->id(), id, box, rgb(cv::Rect(box.x1, 0, box.width(), 200)).clone());
  };
  const std::vector<ItemPtr> panels_a = {panel(fig_a, pixels_a, "P1", {0, 0, 180, 200}),
                                         panel(fig_a, pixels_a, "P2", {180, 0, 400, 200})};
  const std::vector<ItemPtr> panels_b = {panel(fig_b, pixels_b, "Q1", {0, 0, 230, 200}),
                                         panel(fig_b, pixels_b, "Q2", {230, 0, 430, 200})};

  // The verified models, from the unit of the first width to that of the
  // second; a mirror is its own inverse, so the other order swaps the boxes.
  struct Answer {
    int width_a, width_b;
    std::vector<GeometryResult> planes;  // gray, then red
  };
  const Box copy_a{200, 10, 380, 190}, copy_b{30, 10, 210, 190};
  // Panel P2 starts at x = 180, so in its own pixels the mirror is 410 - 180 = 230 and the copy
  // runs from 20 to 200. Q1 starts at 0, so side b keeps its figure coordinates.
  const std::vector<Answer> answers = {
      // figure to figure, on both planes (the red plane's inliers a little inside)
      {400, 430, {mirror(410, copy_a, copy_b), mirror(410, {202, 12, 378, 188}, {32, 12, 208, 188})}},
      // figure to panel and panel to panel
      {400, 230, {mirror(410, copy_a, copy_b)}},
      {220, 230, {mirror(230, {20, 10, 200, 190}, copy_b)}},
      // panel to figure: only a piece of the copy is verified
      {220, 430, {mirror(230, {70, 50, 130, 110}, {100, 50, 160, 110})}},
  };
  // Keyed by the widths in the order they were passed, so a pair and its reverse have separate
  // counters. The checks at the end add the two and leave the engine free to choose the order.
  std::map<std::pair<int, int>, int> calls;
  matching::engine::EngineServices services = matching::engine::default_services();
  services.build_scientific_mask = all_valid;
  services.propose_panels = [&](const ImageItem& figure) {
    return figure.id() == "figA" ? panels_a : figure.id() == "figB" ? panels_b : std::vector<ItemPtr>{};
  };
  services.propose_internal_candidates = [](const ImageItem&, matching::Mode) {
    return std::vector<matching::InternalCandidate>{};
  };
  // Retrieval and internal proposals return nothing, so every candidate has to come from the way
  // scan itself combines figures and panels.
  services.retrieve_candidates = [](const std::vector<ItemPtr>&, matching::Mode, std::int64_t,
                                    const matching::engine::PairPredicate&, const matching::ProgressFn&,
                                    std::size_t, const std::stop_token&) { return std::vector<matching::CandidatePair>{}; };
  services.verify_geometry = [&](const matching::GeometryPlane& plane_a, const matching::GeometryPlane& plane_b,
                                 matching::Mode) {
    const cv::Mat& a = plane_a.gray;
    const cv::Mat& b = plane_b.gray;
    // The counter doubles as the plane index: the first call for a width pair is taken as gray,
    // the second as red. A missing key starts at zero.
    const int plane = calls[{a.cols, b.cols}]++;
    for (const Answer& answer : answers) {
      const bool forward = answer.width_a == a.cols && answer.width_b == b.cols;
      const bool backward = answer.width_a == b.cols && answer.width_b == a.cols;
      // Entries with just one model answer the gray plane and leave red without a match, so the
      // second call for those pairs ends in the empty list below.
      if ((!forward && !backward) || plane >= static_cast<int>(answer.planes.size())) continue;
      GeometryResult g = answer.planes[static_cast<std::size_t>(plane)];
      // Swapping the boxes is enough for the reverse order, because x to c - x undoes itself and
      // the transform stays valid both ways.
      if (backward) std::swap(g.box_a, g.box_b);
      return std::vector<GeometryResult>{g};
    }
    return std::vector<GeometryResult>{};
  };
  services.confirm_dense = [](const cv::Mat&, const cv::Mat&, const GeometryResult&, const cv::Mat&, const cv::Mat&,
                              matching::Mode) { return confirmed(); };
  services.find_micro_copies = [](const cv::Mat&, const cv::Mat&) { return std::vector<matching::BoxPair>{}; };
  services.propose_zoom_sources = [](const cv::Mat&, const cv::Mat&, const cv::Mat&, const Box&) {
    return std::vector<Box>{};
  };
  // The service functions refer to the panels, answers and call counts above, so those locals have
  // to outlive the state.
  EngineState state(0.72, 200, "accuracy", true, true, true, true, std::move(services));
  const auto relations = matching::engine::scan(state, {fig_a, fig_b});

  // Every path was verified, the figures on both planes.
  EXPECT_EQ((calls[{400, 430}] + calls[{430, 400}]), 2);
  // Panel pairs also get two calls, one per plane, although their second call finds nothing.
  EXPECT_EQ((calls[{220, 230}] + calls[{230, 220}]), 2);
  EXPECT_EQ((calls[{400, 230}] + calls[{230, 400}]), 2);
  EXPECT_EQ((calls[{220, 430}] + calls[{430, 220}]), 2);
  ASSERT_EQ(relations.size(), 1u);
  const Match& r = relations[0];
  EXPECT_EQ(r.transformation(), "镜像 · affine 几何复用");
  // The surviving side may be figure A itself or a crop that names it as parent; taking the parent
  // id first accepts either form.
  EXPECT_EQ(r.a->parent_id().value_or(r.a->id()), "figA");
  // The relation has to keep the full copy in figure pixels. The smaller piece from panel to
  // figure (x 250 to 310 in figure A) and the slightly tighter red box both lie inside it and must
  // be merged into it, not replace it.
  EXPECT_EQ(r.a->region(), copy_a);
  EXPECT_EQ(r.b->region(), copy_b);
}

}  // namespace
}  // namespace korvel::testing::verify
