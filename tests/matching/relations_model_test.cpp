#include "korvel/matching/relations_internal.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "support/temp_dir.hpp"

using namespace korvel;
using namespace korvel::matching;
using namespace korvel::matching::relations;

namespace {

ItemPtr region_unit(const std::string& id, Box region, const std::string& parent = "fig",
                    std::filesystem::path source = "/data/fig.png") {
  return std::make_shared<const ImageItem>(
      ImageItemFields{id, std::move(source), id, std::nullopt, nullptr, parent, region, std::nullopt});
}

using wording::Method;
using wording::RiskGrade;
using wording::Transformation;

const Transformation kAffine = Transformation::geometry("affine", false, false);
const Transformation kHomography = Transformation::geometry("homography", false, false);
const Transformation kMicro = Transformation::of(wording::RelationKind::kMicroPixel);

Match make(ItemPtr a, ItemPtr b, double score = 0.8, const Transformation& transformation = kAffine, double cycle = 1.0,
           Method method = Method::kFeatureGeometry, RiskGrade risk = RiskGrade::kHigh) {
  Evidence e(0.9, 0.9, 0.9, 0.9, 0.5, 0.3, 0.5, 0.3);
  e.cycle_error = cycle;
  e.set_method(method);
  return Match{std::move(a), std::move(b), score, risk, transformation, e, "说明"};
}

Match boxes(Box a, Box b, double score = 0.8, const Transformation& transformation = kAffine, double cycle = 1.0) {
  static int counter = 0;
  ++counter;
  return make(region_unit("a" + std::to_string(counter), a, "left"), region_unit("b" + std::to_string(counter), b, "right"),
              score, transformation, cycle);
}

}  // namespace

// Models compare by their codes: a mirrored or same-image copy of one model is
// that model; kinds other than geometry compare as kinds.
TEST(CycleCompatible, ModelsByTheirCodesAndSmallCycleErrors) {
  const auto compatible = [](const Transformation& x, const Transformation& y, double cycle = 1.0) {
    return _cycle_compatible(make(nullptr, nullptr, 0.5, x, cycle), make(nullptr, nullptr, 0.5, y, 1.0));
  };
  EXPECT_TRUE(compatible(kAffine, Transformation::geometry("affine", true, true)));
  EXPECT_FALSE(compatible(kAffine, kHomography));
  EXPECT_FALSE(compatible(kAffine, kMicro));
  EXPECT_TRUE(compatible(kMicro, kMicro));
  EXPECT_FALSE(compatible(Transformation::of(wording::RelationKind::kSparseChannel),
                          Transformation::of(wording::RelationKind::kChannelTexture)));
  EXPECT_TRUE(compatible(kHomography, kHomography, 4.0));
  EXPECT_FALSE(compatible(kHomography, kHomography, 4.01));
}

TEST(SameRelationModel, MethodFullImageAndRegionRules) {
  auto a1 = region_unit("a1", {0, 0, 100, 100});
  auto b1 = region_unit("b1", {200, 0, 300, 100});
  auto a1_shift = region_unit("a2", {1, 0, 101, 100});
  const Match micro = make(a1, b1, 0.8, kMicro, 1.0, Method::kMicroPixel);
  EXPECT_TRUE(_same_relation_model(micro, make(a1, b1, 0.5, kMicro, 999.0, Method::kMicroPixel)));
  EXPECT_FALSE(_same_relation_model(micro, make(a1_shift, b1, 0.8, kMicro, 1.0, Method::kMicroPixel)));
  EXPECT_FALSE(_same_relation_model(micro, make(a1, b1)));

  const auto whole = [](const std::string& id) {
    return std::make_shared<const ImageItem>(ImageItem(id, "/data/" + id + ".png", id));
  };
  const auto w1 = whole("x"), w2 = whole("y");
  // Absent regions on a side are the same whole image: equal regions, whatever
  // the models (the same copy found on another plane or through another path).
  EXPECT_TRUE(_same_relation_model(make(w1, w2, 0.8, kAffine, 4.0), make(w1, w2, 0.7, kAffine, 3.9)));
  EXPECT_TRUE(_same_relation_model(make(w1, w2, 0.8, kAffine, 4.01), make(w1, w2, 0.7, kAffine, 3.9)));
  EXPECT_TRUE(_same_relation_model(make(w1, w2, 0.8, kAffine), make(w1, w2, 0.7, kHomography, 999.0)));
  EXPECT_FALSE(_same_relation_model(make(w1, w2), make(a1, b1)));  // whole images vs regions
  // One side whole in both matches, the other side by its boxes.
  EXPECT_TRUE(_same_relation_model(make(w1, b1, 0.8, kAffine, 999.0), make(w1, region_unit("b3", {205, 0, 300, 100}), 0.7, kHomography, 999.0)));
  EXPECT_FALSE(_same_relation_model(make(w1, b1, 0.8, kAffine, 999.0), make(w1, region_unit("b4", {400, 0, 500, 100}), 0.7, kHomography, 999.0)));
  EXPECT_FALSE(_same_relation_model(make(w1, b1), make(a1, b1)));  // whole on one side against a region

  // IoU exactly 0.55 on both sides fails without a compatible model; above passes alone.
  // (0,0,100,100) vs (0,0,100,55): IoU 0.55.
  EXPECT_FALSE(_same_relation_model(boxes({0, 0, 100, 100}, {0, 0, 100, 100}, 0.8, kAffine, 9.0),
                                    boxes({0, 0, 100, 55}, {0, 0, 100, 55}, 0.8, kHomography, 9.0)));
  EXPECT_TRUE(_same_relation_model(boxes({0, 0, 100, 100}, {0, 0, 100, 100}, 0.8, kAffine, 999.0),
                                   boxes({0, 0, 100, 56}, {0, 0, 100, 56}, 0.8, kHomography, 999.0)));
  // Overlap on the a side only, b centres far apart.
  EXPECT_FALSE(_same_relation_model(boxes({0, 0, 100, 100}, {0, 0, 50, 50}), boxes({0, 0, 100, 100}, {500, 500, 550, 550})));
  // Small box centred in a large one: low IoU, nearby centres, compatible model.
  const Match big = boxes({0, 0, 200, 200}, {300, 0, 500, 200});
  const Match small = boxes({90, 90, 110, 110}, {390, 90, 410, 110});
  EXPECT_TRUE(_same_relation_model(big, small));
  EXPECT_TRUE(_same_relation_model(small, big));
  EXPECT_FALSE(_same_relation_model(big, boxes({90, 90, 110, 110}, {390, 90, 410, 110}, 0.8, kHomography)));

  // Centre distance exactly 0.12 of the smaller diagonal passes: diagonal 50 (30 x 40), distance 6.
  EXPECT_TRUE(_nearby_centers(Box{0, 0, 30, 40}, Box{6, 0, 36, 40}));
  EXPECT_FALSE(_nearby_centers(Box{0, 0, 30, 40}, Box{7, 0, 37, 40}));
  EXPECT_FALSE(_nearby_centers(Box{5, 5, 5, 5}, Box{5, 5, 5, 5}));
  EXPECT_FALSE(_nearby_centers(std::nullopt, Box{0, 0, 1, 1}));
}

TEST(CompleteLinkClusters, ChainsAndOrder) {
  // A ~ B, B ~ C, A !~ C (by region overlap): [A, B] then [C].
  const Match a = boxes({0, 0, 100, 100}, {0, 0, 100, 100}, 0.9, kAffine, 999);
  const Match b = boxes({20, 0, 120, 100}, {20, 0, 120, 100}, 0.9, kAffine, 999);
  const Match c = boxes({40, 0, 140, 100}, {40, 0, 140, 100}, 0.9, kAffine, 999);
  ASSERT_TRUE(_same_relation_model(a, b));
  ASSERT_TRUE(_same_relation_model(b, c));
  ASSERT_FALSE(_same_relation_model(a, c));
  EXPECT_EQ(_complete_link_clusters({c, a, b}), (std::vector<std::vector<std::size_t>>{{1, 2}, {0}}));

  // A ~ C, B ~ C, A !~ B: (A, C) merges first.
  const Match p = boxes({0, 0, 100, 100}, {0, 0, 100, 100}, 0.9, kAffine, 999);
  const Match q = boxes({30, 0, 130, 100}, {30, 0, 130, 100}, 0.9, kAffine, 999);
  const Match r = boxes({15, 0, 115, 100}, {15, 0, 115, 100}, 0.9, kAffine, 999);
  ASSERT_FALSE(_same_relation_model(p, q));
  EXPECT_EQ(_complete_link_clusters({p, q, r}), (std::vector<std::vector<std::size_t>>{{0, 2}, {1}}));

  // Equal regions, score and inliers: ordered by risk, unknown grades rank with 待复核.
  std::vector<Match> risks;
  for (RiskGrade grade : {RiskGrade::kLow, RiskGrade::kMedium, RiskGrade::kFieldReview, RiskGrade::kHigh}) {
    risks.push_back(make(region_unit("a", {0, 0, 10, 10}, "l"), region_unit("b", {0, 0, 10, 10}, "r"), 0.5, kAffine, 1.0,
                         Method::kMicroPixel, grade));
    risks.back().evidence.set_method(Method::kFeatureGeometry);
  }
  // Identical regions make one cluster, its members in relation order.
  EXPECT_EQ(_complete_link_clusters(risks), (std::vector<std::vector<std::size_t>>{{3, 1, 2, 0}}));
}

TEST(ConsolidateRelations, NormalisesMergesAndOrders) {
  EXPECT_TRUE(consolidate_relations({}).empty());

  // Swap: the a side has the larger item key.
  // Item keys compare the region before the id: the a side's region is the larger.
  Match swapped = make(region_unit("z", {20, 0, 30, 10}), region_unit("a", {0, 0, 10, 10}));
  swapped.evidence.keypoints_a = 120;
  swapped.evidence.keypoints_b = 80;
  swapped.evidence.detail_pairs = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const Match normal = _normalise_relation(swapped);
  EXPECT_EQ(normal.a->id(), "a");
  EXPECT_EQ(normal.evidence.keypoints_a, 80);
  EXPECT_EQ(normal.evidence.keypoints_b, 120);
  EXPECT_EQ(normal.evidence.detail_pairs, (std::vector<std::array<double, 4>>{{3, 4, 1, 2}, {7, 8, 5, 6}}));
  EXPECT_EQ(normal.transformation(), swapped.transformation());
  EXPECT_EQ(swapped.evidence.keypoints_a, 120);  // the input is untouched

  // Two overlapping raw matches of one region pair become one relation with the union of regions.
  Match m1 = make(region_unit("a1", {10, 10, 50, 50}, "left"), region_unit("b1", {100, 10, 140, 50}, "right"), 0.7);
  Match m2 = make(region_unit("a2", {12, 10, 52, 50}, "left"), region_unit("b2", {102, 10, 142, 50}, "right"), 0.9);
  Match other = make(region_unit("a3", {300, 300, 340, 340}, "left"), region_unit("b3", {500, 500, 540, 540}, "right"), 0.95);
  const auto relations = consolidate_relations({m1, other, m2});
  ASSERT_EQ(relations.size(), 2u);
  EXPECT_EQ(relations[0].a->region(), (Box{10, 10, 52, 50}));
  EXPECT_EQ(relations[0].b->region(), (Box{100, 10, 142, 50}));
  EXPECT_EQ(relations[0].score, 0.9);         // the representative is the strongest member
  EXPECT_EQ(relations[0].a->id(), "a2");      // and keeps its own id
  EXPECT_EQ(relations[1].score, 0.95);
  EXPECT_EQ(m1.a->region(), (Box{10, 10, 50, 50}));

  // Equal scores: more inliers wins; then the lower cycle error.
  Match s1 = make(region_unit("s1", {0, 0, 40, 40}, "l"), region_unit("t1", {0, 0, 40, 40}, "r"), 0.8);
  Match s2 = s1;
  s2.evidence.inlier_count = 5;
  EXPECT_EQ(_best_relation({&s1, &s2}), 1u);
  Match s3 = s1;
  s3.evidence.cycle_error = 3.0;
  s1.evidence.cycle_error = 1.0;
  EXPECT_EQ(_best_relation({&s3, &s1}), 1u);
  EXPECT_EQ(_best_relation({&s1, &s1}), 0u);

  EXPECT_EQ(_union_box({Box{10, 10, 50, 50}, std::nullopt, Box{40, 0, 60, 30}}), (Box{10, 0, 60, 50}));
  EXPECT_FALSE(_union_box({std::nullopt}));
  EXPECT_FALSE(_union_box({}));
}

TEST(ConsolidateRelations, WholeImagesGetTheirFullBox) {
  korvel::testing::TempDir dir;
  cv::Mat image(30, 40, CV_8UC3, cv::Scalar(10, 20, 30));
  const auto path = dir.path() / "whole.png";
  ASSERT_TRUE(cv::imwrite(path.string(), image));
  auto whole = std::make_shared<const ImageItem>(ImageItem("w", path, "whole.png"));
  auto vanished = std::make_shared<const ImageItem>(ImageItem("v", dir.path() / "gone.png", "gone.png"));
  // A damaged file (its last bytes cut off) cannot be opened either.
  std::vector<uchar> encoded;
  cv::imencode(".png", image, encoded);
  encoded.resize(encoded.size() - 20);
  auto damaged = std::make_shared<const ImageItem>(
      ImageItem("d", dir.write("damaged.png", std::vector<unsigned char>(encoded.begin(), encoded.end())), "damaged.png"));
  auto regional = region_unit("p", {1, 2, 11, 12}, "other", "/data/other.png");

  const auto relations =
      consolidate_relations({make(whole, regional), make(vanished, regional), make(damaged, regional)});
  ASSERT_EQ(relations.size(), 3u);
  bool saw_whole = false, saw_vanished = false;
  for (const Match& r : relations) {
    const ItemPtr& image_side = r.a->id() == "p" ? r.b : r.a;
    const ItemPtr& panel_side = r.a->id() == "p" ? r.a : r.b;
    EXPECT_EQ(panel_side->region(), (Box{1, 2, 11, 12}));
    if (image_side->id() == "w") {
      saw_whole = true;
      EXPECT_EQ(image_side->region(), (Box{0, 0, 40, 30}));
    } else {
      saw_vanished = true;
      EXPECT_FALSE(image_side->region());
    }
  }
  EXPECT_TRUE(saw_whole && saw_vanished);
}

TEST(ContainedRelations, APieceAtTheCarriedPlaceFoldsIntoItsCopy) {
  // The copy: (100, 100, 300, 300) on the left figure, shifted by (+400, +20) on the right.
  const RelationMatrix shift{{{1.0, 0.0, 400.0}, {0.0, 1.0, 20.0}, {0.0, 0.0, 1.0}}};
  const Box big_a{100, 100, 300, 300}, big_b{500, 120, 700, 320};
  // Inside on both sides, at the carried place; 80 % inside is enough.
  EXPECT_TRUE(_contained_relation({150, 150, 200, 200}, {550, 170, 600, 220}, big_a, big_b, shift));
  EXPECT_TRUE(_contained_relation({90, 150, 140, 200}, {490, 170, 540, 220}, big_a, big_b, shift));   // 80 %
  EXPECT_FALSE(_contained_relation({89, 150, 139, 200}, {489, 170, 539, 220}, big_a, big_b, shift));  // 78 %
  // Carried within max(8 px, 15 % of the longer side) of the b box centre.
  EXPECT_TRUE(_contained_relation({150, 150, 200, 200}, {558, 170, 608, 220}, big_a, big_b, shift));
  EXPECT_FALSE(_contained_relation({150, 150, 200, 200}, {559, 170, 609, 220}, big_a, big_b, shift));
  EXPECT_TRUE(_contained_relation({100, 100, 200, 200}, {515, 120, 615, 220}, big_a, big_b, shift));   // 15 px of 100
  EXPECT_FALSE(_contained_relation({100, 100, 200, 200}, {516, 120, 616, 220}, big_a, big_b, shift));
  // Another displacement inside the same boxes is a copy of its own.
  EXPECT_FALSE(_contained_relation({150, 150, 200, 200}, {620, 250, 670, 300}, big_a, big_b, shift));

  // Through consolidation: the models are found by the units of the matches,
  // in either order of the sides.
  const auto unit = [](const std::string& id, const std::string& parent, Box region) {
    return region_unit(id, region, parent, "/data/" + parent + ".png");
  };
  const Match copy = make(unit("l1", "left", big_a), unit("r1", "right", big_b), 0.9);
  const Match piece = make(unit("r2", "right", {550, 170, 600, 220}), unit("l2", "left", {150, 150, 200, 200}), 0.95);
  const Match elsewhere = make(unit("l3", "left", {150, 150, 200, 200}), unit("r3", "right", {620, 250, 670, 300}), 0.7);
  RelationModels models;
  models.add(copy.a, copy.b, shift);
  models.add(piece.a, piece.b, RelationMatrix{{{1.0, 0.0, -400.0}, {0.0, 1.0, -20.0}, {0.0, 0.0, 1.0}}});
  const auto relations = consolidate_relations({piece, elsewhere, copy}, &models);
  ASSERT_EQ(relations.size(), 2u);
  EXPECT_EQ(relations[0].a->region(), big_a);  // the containing relation keeps its own boxes
  EXPECT_EQ(relations[0].b->region(), big_b);
  EXPECT_EQ(relations[1].b->region(), (Box{620, 250, 670, 300}));
  // Without the models nothing folds.
  EXPECT_EQ(consolidate_relations({piece, elsewhere, copy}).size(), 3u);
  // Two relations with the same boxes (never merged: one is a pixel copy)
  // and a model each: one stays.
  const Match exact = make(unit("l4", "left", big_a), unit("r4", "right", big_b), 1.0, kMicro, 1.0, Method::kMicroPixel);
  models.add(exact.a, exact.b, shift);
  EXPECT_EQ(consolidate_relations({copy, exact}, &models).size(), 1u);
  const auto inverse = models.find(*piece.b, *piece.a);
  ASSERT_TRUE(inverse.has_value());
  EXPECT_NEAR((*inverse)[0][2], 400.0, 1e-9);
  EXPECT_FALSE(models.find(*elsewhere.a, *elsewhere.b).has_value());
}
