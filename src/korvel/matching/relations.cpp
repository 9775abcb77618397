/*
 * Reduces a list of pairwise image matches to one relation per finding.
 * filter_same_source_overlaps removes matches between overlapping parts of one source.
 * consolidate_relations orients each match, groups by source pair, clusters equivalent matches,
 * and gives each cluster its best member's evidence with boxes spanning all members. When
 * RelationModels holds matrices, smaller relations that a larger one explains are then folded
 * away, and the rest is sorted. The comparison chains run through many tie-breakers so that the
 * outcome depends as little as possible on input order.
 */
#include "korvel/matching/relations_internal.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <system_error>

#include "korvel/errors.hpp"
#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching {
namespace relations {

namespace {

// Three-way comparisons with a total order; NaN sorts below every number.
int compare_double(double x, double y) { return util::compare_doubles(x, y, util::NanRank::kLowest); }
// Needs only operator<, so it serves strings, keys and optional boxes alike; an absent optional
// ranks below a present one.
template <typename T>
int compare_value(const T& x, const T& y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

}  // namespace

// An absent region counts as no overlap here, not as the whole image; callers that mean the whole
// image handle that case before calling.
double _region_iou(const std::optional<Box>& first, const std::optional<Box>& second) {
  if (!first || !second) return 0.0;
  return box_iou(*first, *second);
}

double _intersection_over_smaller(const std::optional<Box>& first, const std::optional<Box>& second) {
  if (!first || !second) return 0.0;
  return box_intersection_over_smaller(*first, *second);
}

// The measure is one-sided: it divides by the area of inner alone. For inner (0, 0, 10, 10) and
// outer (5, 0, 20, 10) the shared part is 5 x 10, giving 50 / 100 = 0.5, while swapping the two
// gives 50 / 150. An inner box without area gives 0, which also avoids the division by zero.
double _share_inside(const std::optional<Box>& inner, const std::optional<Box>& outer) {
  if (!inner || !outer) return 0.0;
  const double area = std::max(0.0, double(inner->x2) - inner->x1) * std::max(0.0, double(inner->y2) - inner->y1);
  if (area <= 0.0) return 0.0;
  const double w = double(std::min(inner->x2, outer->x2)) - std::max(inner->x1, outer->x1);
  const double h = double(std::min(inner->y2, outer->y2)) - std::max(inner->y1, outer->y1);
  return w > 0.0 && h > 0.0 ? w * h / area : 0.0;
}

std::optional<std::pair<double, double>> _box_center(const std::optional<Box>& box) {
  if (!box) return std::nullopt;
  return std::make_pair((double(box->x1) + double(box->x2)) / 2.0, (double(box->y1) + double(box->y2)) / 2.0);
}

std::string _source_text(const ImageItem& item) { return util::native_text(item.source()); }

// An item cut from a parent takes the parent's id as its root, so pieces of one image share a
// provenance with each other and with that image. A missing or empty parent id makes the item its
// own root.
Provenance _relation_provenance(const ImageItem& item) {
  const auto& parent = item.parent_id();
  return Provenance{_source_text(item), item.page(), (parent && !parent->empty()) ? *parent : item.id()};
}

SourcePair _relation_source_pair(const Match& match) {
  return {_relation_provenance(*match.a), _relation_provenance(*match.b)};
}

// Absent pages and parents become -1 and an empty string, which gives the key plain ordered
// values. The item's own id comes last and separates items that agree in everything else.
ItemKey _relation_item_key(const ImageItem& item) {
  return ItemKey{_source_text(item), item.page().value_or(-1), item.parent_id().value_or(std::string()),
                 item.region(), item.id()};
}

const std::filesystem::path& PathResolutionMemo::resolve(const std::filesystem::path& path) {
  auto [it, inserted] = resolved_.try_emplace(path.native());
  if (inserted) it->second = util::resolve_path(path);
  return it->second;
}

// The paths are compared as given first, and resolved only when they differ, so the common case of
// identical paths needs no resolution.
bool _same_internal_group(const ImageItem& first, const ImageItem& second, PathResolutionMemo* memo,
                          util::PathStyle style) {
  if (first.page() != second.page()) return false;
  if (!util::paths_equal(first.source(), second.source(), style)) {
    // resolve_path never throws: a path it cannot resolve is compared as given.
    const auto resolve = [&](const std::filesystem::path& p) {
      return memo ? memo->resolve(p) : util::resolve_path(p);
    };
    if (!util::paths_equal(resolve(first.source()), resolve(second.source()), style)) return false;
  }
  // One document file can hold several images on the same page, so path and page do not identify
  // the image there and the roots must agree too. For other files they are enough.
  const std::string suffix = input::loader::suffix_of(first.source());
  if (suffix == ".pdf" || suffix == ".docx") {
    return _relation_provenance(first).root_id == _relation_provenance(second).root_id;
  }
  return true;
}

bool _is_same_source_overlap(const Match& match, PathResolutionMemo* memo) {
  if (!_same_internal_group(*match.a, *match.b, memo)) return false;
  const auto& ra = match.a->region();
  const auto& rb = match.b->region();
  // A side without a region covers its whole image, so it overlaps whatever the other side shows.
  if (!ra || !rb) return true;
  if (_region_iou(ra, rb) >= 0.45) return true;
  // A small box inside a large one has a low IoU; measuring against the smaller box catches that
  // nesting.
  return _intersection_over_smaller(ra, rb) >= 0.7;
}

// ---- Relation equivalence -------------------------------------------------------

bool _cycle_compatible(const Match& first, const Match& second) {
  // Both cycle errors must be within the limit, so one unreliable match blocks the equivalence. A
  // NaN error fails the comparison and blocks it as well.
  return wording::same_model(first.transform(), second.transform()) && first.evidence.cycle_error <= 4.0 &&
         second.evidence.cycle_error <= 4.0;
}

bool _nearby_centers(const std::optional<Box>& first, const std::optional<Box>& second) {
  const auto center_a = _box_center(first);
  const auto center_b = _box_center(second);
  if (!center_a || !center_b) return false;
  // The shorter of the two diagonals sets the scale, so a large box cannot loosen the test for a
  // small one. Two boxes of 30 x 40 have diagonals of 50, and their centres may lie at most 0.12 *
  // 50 = 6 pixels apart.
  const double scale = std::min(std::hypot(double(first->x2 - first->x1), double(first->y2 - first->y1)),
                                std::hypot(double(second->x2 - second->x1), double(second->y2 - second->y1)));
  if (scale <= 0) return false;
  return std::hypot(center_a->first - center_b->first, center_a->second - center_b->second) <= 0.12 * scale;
}

namespace {

// Two absent regions are the same whole image: they count as equal.
double side_iou(const std::optional<Box>& first, const std::optional<Box>& second) {
  if (!first && !second) return 1.0;
  return _region_iou(first, second);
}

bool side_nearby(const std::optional<Box>& first, const std::optional<Box>& second) {
  if (!first && !second) return true;
  return _nearby_centers(first, second);
}

}  // namespace

// Decides whether two matches describe the same finding. The relation is not transitive, since
// overlap and centre distance can add up along a chain, and for that reason the clustering tests
// members pair by pair. Both matches must already be oriented alike, because side a is compared
// only with side a.
bool _same_relation_model(const Match& first, const Match& second) {
  const auto exact_method = [](const Evidence& e) {
    const wording::Method m = e.method();
    return m == wording::Method::kMicroPixel || m == wording::Method::kLocalTranslationReview;
  };
  const auto& fa = first.a->region();
  const auto& fb = first.b->region();
  const auto& sa = second.a->region();
  const auto& sb = second.b->region();
  // If either match uses one of the two exact methods, near agreement is not enough: the methods
  // and both boxes must be identical, so neighbouring exact regions stay separate findings.
  if (exact_method(first.evidence) || exact_method(second.evidence)) {
    return first.evidence.method() == second.evidence.method() && fa == sa && fb == sb;
  }
  const bool both_iou = side_iou(fa, sa) > 0.55 && side_iou(fb, sb) > 0.55;
  if (both_iou) return true;
  // Boxes of very different size around one centre fail the overlap test: 100 x 100 centred in 200
  // x 200 has an IoU of 0.25. They still count as one relation when the transforms agree and the
  // centres are close on both sides.
  return _cycle_compatible(first, second) && side_nearby(fa, sa) && side_nearby(fb, sb);
}

// ---- Clustering -------------------------------------------------------------------

namespace {

int risk_priority(const Match& match) { return wording::risk_priority(match.grade()); }

}  // namespace

// Gives the order used for clustering; negative means x comes first. Score, inlier count and risk
// priority are negated so that higher values lead, while the remaining fields ascend. The texts
// and item keys at the end only settle ties, and 0 means that all compared fields agree.
int _compare_relation_order(const Match& x, const Match& y) {
  if (int c = compare_value(_relation_source_pair(x), _relation_source_pair(y))) return c;
  if (int c = compare_value(x.a->region(), y.a->region())) return c;
  if (int c = compare_value(x.b->region(), y.b->region())) return c;
  if (int c = compare_double(-x.score, -y.score)) return c;
  if (int c = compare_value(-x.evidence.inlier_count, -y.evidence.inlier_count)) return c;
  if (int c = compare_value(-risk_priority(x), -risk_priority(y))) return c;
  if (int c = compare_value(x.risk(), y.risk())) return c;
  if (int c = compare_value(x.transformation(), y.transformation())) return c;
  if (int c = compare_value(x.explanation, y.explanation)) return c;
  if (int c = compare_value(x.evidence.decision_reason(), y.evidence.decision_reason())) return c;
  if (int c = compare_value(_relation_item_key(*x.a), _relation_item_key(*y.a))) return c;
  return compare_value(_relation_item_key(*x.b), _relation_item_key(*y.b));
}

// Merges clusters only when every member of one matches every member of the other. If A matches B
// and B matches C but A does not match C, the order A, B, C yields {A, B} and {C}. The returned
// values are indices into group, and an empty group gives no clusters.
std::vector<std::vector<std::size_t>> _complete_link_clusters(const std::vector<Match>& group) {
  const std::size_t g = group.size();
  std::vector<std::size_t> order(g);
  std::iota(order.begin(), order.end(), 0);
  // The relation order and the model relation never change between passes, so
  // both are computed once for the group.
  std::vector<std::vector<int>> order_cmp(g, std::vector<int>(g, 0));
  std::vector<std::vector<char>> same(g, std::vector<char>(g, 0));
  for (std::size_t x = 0; x < g; ++x) {
    for (std::size_t y = x + 1; y < g; ++y) {
      const int c = _compare_relation_order(group[x], group[y]);
      order_cmp[x][y] = c;
      order_cmp[y][x] = -c;
      same[x][y] = same[y][x] = _same_relation_model(group[x], group[y]) ? 1 : 0;
    }
  }
  const auto less = [&](std::size_t x, std::size_t y) { return order_cmp[x][y] < 0; };
  std::stable_sort(order.begin(), order.end(), less);

  std::vector<std::vector<std::size_t>> clusters;
  // Clusters start as single matches in relation order. Each member list stays sorted, so front()
  // is its smallest member and can stand for the cluster in the comparisons below.
  for (std::size_t index : order) clusters.push_back({index});

  // Each pass performs at most one merge and then searches again, since a merge can make other
  // pairs unmergeable. A merge removes one cluster, so the loop ends after at most g - 1 merges.
  while (true) {
    bool found = false;
    std::size_t best_left = 0, best_right = 0;
    for (std::size_t left = 0; left + 1 < clusters.size(); ++left) {
      for (std::size_t right = left + 1; right < clusters.size(); ++right) {
        bool mergeable = true;
        for (std::size_t first : clusters[left]) {
          for (std::size_t second : clusters[right]) {
            if (!same[first][second]) {
              mergeable = false;
              break;
            }
          }
          if (!mergeable) break;
        }
        if (!mergeable) continue;
        if (!found) {
          found = true;
          best_left = left;
          best_right = right;
          continue;
        }
        // Smallest key pair wins; on equal key pairs the first found stays.
        const std::size_t kl = clusters[left].front(), kr = clusters[right].front();
        const std::size_t bl = clusters[best_left].front(), br = clusters[best_right].front();
        // Equal indices are treated as a tie without a lookup, so the choice then falls to the
        // right-hand clusters.
        const int c_left = kl == bl ? 0 : order_cmp[kl][bl];
        const int c_right = kr == br ? 0 : order_cmp[kr][br];
        if (c_left < 0 || (c_left == 0 && c_right < 0)) {
          best_left = left;
          best_right = right;
        }
      }
    }
    if (!found) return clusters;
    std::vector<std::size_t> merged = clusters[best_left];
    merged.insert(merged.end(), clusters[best_right].begin(), clusters[best_right].end());
    // Sorting again restores the rule that front() is the smallest member.
    std::stable_sort(merged.begin(), merged.end(), less);
    clusters[best_left] = std::move(merged);
    // best_left is below best_right, so erasing the right cluster does not move the merged one.
    clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(best_right));
  }
}

// ---- Consolidation ------------------------------------------------------------------

Match _normalise_relation(const Match& match) {
  // Puts the item with the smaller key on side a, so a match found as (A, B) and one found as (B,
  // A) land in the same group and compare side by side.
  if (_relation_item_key(*match.a) <= _relation_item_key(*match.b)) return match;
  Evidence evidence = match.evidence;
  std::swap(evidence.keypoints_a, evidence.keypoints_b);
  // The point pairs must follow the swap: (0.1, 0.2, 0.7, 0.8) becomes (0.7, 0.8, 0.1, 0.2). All
  // four old values are read before the assignment overwrites them.
  for (auto& pair : evidence.detail_pairs) pair = {pair[2], pair[3], pair[0], pair[1]};
  return Match{match.b, match.a, match.score, match.grade(), match.transform(), std::move(evidence), match.explanation};
}

namespace {

// The 24-value representative key; positive when x is the better representative.
int compare_representative(const Match& x, const Match& y) {
  const Evidence& ex = x.evidence;
  const Evidence& ey = y.evidence;
  if (int c = compare_double(x.score, y.score)) return c;
  if (int c = compare_value(ex.inlier_count, ey.inlier_count)) return c;
  if (int c = compare_double(ex.effective_coverage, ey.effective_coverage)) return c;
  if (int c = compare_double(ex.weakest_evidence, ey.weakest_evidence)) return c;
  // Negated because a smaller cycle error is better, whereas the neighbouring measures are better
  // when larger.
  if (int c = compare_double(-ex.cycle_error, -ey.cycle_error)) return c;
  for (auto field : {&Evidence::phash_similarity, &Evidence::dhash_similarity, &Evidence::histogram_similarity,
                     &Evidence::local_confidence, &Evidence::inlier_ratio, &Evidence::coverage,
                     &Evidence::edge_similarity}) {
    if (int c = compare_double(ex.*field, ey.*field)) return c;
  }
  if (int c = compare_value(ex.keypoints_a, ey.keypoints_a)) return c;
  if (int c = compare_value(ex.keypoints_b, ey.keypoints_b)) return c;
  for (auto field : {&Evidence::dispersion, &Evidence::gradient_correlation, &Evidence::residual_similarity}) {
    if (int c = compare_double(ex.*field, ey.*field)) return c;
  }
  if (int c = compare_value(risk_priority(x), risk_priority(y))) return c;
  if (int c = compare_value(x.risk(), y.risk())) return c;
  if (int c = compare_value(x.transformation(), y.transformation())) return c;
  if (int c = compare_value(x.explanation, y.explanation)) return c;
  if (int c = compare_value(ex.decision_reason(), ey.decision_reason())) return c;
  if (int c = compare_value(_relation_item_key(*x.a), _relation_item_key(*y.a))) return c;
  return compare_value(_relation_item_key(*x.b), _relation_item_key(*y.b));
}

}  // namespace

// Only a strictly better match replaces the current one, so ties keep the earliest. An empty list
// also gives 0, which is no valid index; the caller passes clusters, which have at least one
// member.
std::size_t _best_relation(const std::vector<const Match*>& matches) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < matches.size(); ++k) {
    if (compare_representative(*matches[k], *matches[best]) > 0) best = k;
  }
  return best;
}

// The result is the bounding box, gaps included: (0, 0, 10, 10) and (20, 5, 30, 15) give (0, 0,
// 30, 15). Missing boxes are skipped, and the result is missing only when no box is present.
std::optional<Box> _union_box(const std::vector<std::optional<Box>>& boxes) {
  std::optional<Box> result;
  for (const auto& box : boxes) {
    if (!box) continue;
    if (!result) {
      result = box;
      continue;
    }
    result->x1 = std::min(result->x1, box->x1);
    result->y1 = std::min(result->y1, box->y1);
    result->x2 = std::max(result->x2, box->x2);
    result->y2 = std::max(result->y2, box->y2);
  }
  return result;
}

// Opens the image to turn an implied whole-image region into explicit pixel bounds. The listed
// failures give no region instead of ending the consolidation; other exceptions pass through.
std::optional<Box> _materialize_full_region(const ImageItem& item) {
  try {
    const cv::Mat image = input::open_image(item);
    return Box{0, 0, image.cols, image.rows};
  } catch (const OsError&) {
    return std::nullopt;
  } catch (const imageio::ImageDataError&) {  // undecodable data counts as an unreadable file
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

namespace {

// Divides the transposed cofactors by the determinant. The first three cofactors serve twice, for
// the determinant and for the first column of the result. A shift of 5 in x has determinant 1 and
// inverts to a shift of -5; a determinant near zero or not finite gives no inverse.
std::optional<RelationMatrix> inverse(const RelationMatrix& m) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  if (!std::isfinite(det) || std::abs(det) < 1e-12) return std::nullopt;
  RelationMatrix r{};
  r[0][0] = c00 / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = c01 / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = c02 / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

}  // namespace

bool _contained_relation(const Box& ia, const Box& ib, const Box& oa, const Box& ob,
                         const RelationMatrix& outer_model) {
  // Position comes first: at least 80 percent of each inner box must lie in the outer box of its
  // own side. That alone would also accept an unrelated copy inside the same areas, so the outer
  // model must then carry the inner centre on side a to the one on side b.
  if (_share_inside(ia, oa) < 0.8 || _share_inside(ib, ob) < 0.8) return false;
  const auto ca = *_box_center(ia);
  const auto cb = *_box_center(ib);
  const auto& m = outer_model;
  const double w = m[2][0] * ca.first + m[2][1] * ca.second + m[2][2];
  // The mapped point is divided by w, so a value near zero would send it towards infinity and
  // counts as not contained.
  if (!std::isfinite(w) || std::abs(w) < 1e-12) return false;
  const double x = (m[0][0] * ca.first + m[0][1] * ca.second + m[0][2]) / w;
  const double y = (m[1][0] * ca.first + m[1][1] * ca.second + m[1][2]) / w;
  const double side = std::max(double(ib.x2) - ib.x1, double(ib.y2) - ib.y1);
  // The tolerance grows with the longer side of ib but never drops below 8 pixels: a 40 x 100 box
  // allows 15, and a 40 x 40 box allows 8 because 0.15 * 40 is only 6.
  const double tolerance = std::max(8.0, 0.15 * side);
  const double distance = std::hypot(x - cb.first, y - cb.second);
  return std::isfinite(distance) && distance <= tolerance;
}

}  // namespace relations

void RelationModels::add(const ItemPtr& a, const ItemPtr& b, const RelationMatrix& a_to_b) {
  auto [it, inserted] = models_.try_emplace({a.get(), b.get()}, Entry{a, b, a_to_b});
  // When the same ordered pair is added again the smaller matrix stays, so the order of the calls
  // does not decide which one is kept.
  if (!inserted && a_to_b < it->second.a_to_b) it->second.a_to_b = a_to_b;
}

// Lookup goes by object address, so an equal copy of an item finds nothing. A model stored for the
// opposite direction is inverted, and one that cannot be inverted counts as absent.
std::optional<RelationMatrix> RelationModels::find(const ImageItem& a, const ImageItem& b) const {
  if (auto it = models_.find({&a, &b}); it != models_.end()) return it->second.a_to_b;
  if (auto it = models_.find({&b, &a}); it != models_.end()) return relations::inverse(it->second.a_to_b);
  return std::nullopt;
}

std::vector<Match> filter_same_source_overlaps(const std::vector<Match>& matches) {
  // One memo serves the whole list, so a path that occurs in many matches is resolved once.
  relations::PathResolutionMemo memo;
  std::vector<Match> kept;
  for (const Match& match : matches) {
    if (!relations::_is_same_source_overlap(match, &memo)) kept.push_back(match);
  }
  return kept;
}

std::vector<Match> consolidate_relations(const std::vector<Match>& matches, const RelationModels* models) {
  using namespace relations;
  std::vector<Match> normalised;
  normalised.reserve(matches.size());
  for (const Match& match : matches) normalised.push_back(_normalise_relation(match));

  // Groups by ordered source pair, in the order of their first members.
  std::vector<std::vector<std::size_t>> groups;
  std::map<SourcePair, std::size_t> group_of;
  for (std::size_t k = 0; k < normalised.size(); ++k) {
    auto [it, inserted] = group_of.try_emplace(_relation_source_pair(normalised[k]), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(k);
  }

  std::vector<Match> consolidated;
  // Per relation: its group and the model of its representative.
  std::vector<std::size_t> group_index;
  std::vector<std::optional<RelationMatrix>> relation_models;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& indices = groups[g];
    std::vector<Match> group;
    group.reserve(indices.size());
    for (std::size_t k : indices) group.push_back(normalised[k]);
    for (const auto& cluster : _complete_link_clusters(group)) {
      // These pointers refer into group, which must not change while they are in use. Cluster
      // indices count within group, not within normalised.
      std::vector<const Match*> members;
      for (std::size_t k : cluster) members.push_back(&group[k]);
      const Match& best = *members[_best_relation(members)];
      std::vector<std::optional<Box>> a_regions, b_regions;
      for (const Match* m : members) {
        a_regions.push_back(m->a->region());
        b_regions.push_back(m->b->region());
      }
      std::optional<Box> a_box = _union_box(a_regions);
      // The image is opened only when no member of the cluster has a region on this side.
      if (!a_box) a_box = _materialize_full_region(*best.a);
      std::optional<Box> b_box = _union_box(b_regions);
      if (!b_box) b_box = _materialize_full_region(*best.b);
      auto a = std::make_shared<const ImageItem>(best.a->with([&](ImageItemFields& f) { f.region = a_box; }));
      auto b = std::make_shared<const ImageItem>(best.b->with([&](ImageItemFields& f) { f.region = b_box; }));
      group_index.push_back(g);
      // The lookup uses the representative's original items; the new a and b have other addresses
      // and would not be found.
      relation_models.push_back(models ? models->find(*best.a, *best.b) : std::nullopt);
      // Score, grade and evidence come from the best member alone, while the boxes cover the whole
      // cluster.
      consolidated.push_back(Match{a, b, best.score, best.grade(), best.transform(), best.evidence, best.explanation});
    }
  }

  // A piece of a copy, verified through another candidate, folds into the
  // relation that holds it: one finding per copy. The containing relation must
  // be the larger one (equal sizes: the earlier), so no two drop each other.
  if (models && !models->empty()) {
    const auto area_of = [](const Match& m) {
      const auto area = [](const std::optional<Box>& box) {
        return box ? std::max(0.0, double(box->x2) - box->x1) * std::max(0.0, double(box->y2) - box->y1) : 0.0;
      };
      return area(m.a->region()) + area(m.b->region());
    };
    std::vector<char> dropped(consolidated.size(), 0);
    for (std::size_t inner = 0; inner < consolidated.size(); ++inner) {
      const auto& ia = consolidated[inner].a->region();
      const auto& ib = consolidated[inner].b->region();
      if (!ia || !ib) continue;
      // A relation already dropped can still act as the outer one, so a chain of nested pieces
      // folds whatever the order of the loop.
      for (std::size_t outer = 0; outer < consolidated.size(); ++outer) {
        // Boxes are comparable only within one source pair, and without a model the outer relation
        // cannot show that it explains the inner one.
        if (outer == inner || group_index[outer] != group_index[inner] || !relation_models[outer]) continue;
        const auto& oa = consolidated[outer].a->region();
        const auto& ob = consolidated[outer].b->region();
        if (!oa || !ob) continue;
        const double outer_area = area_of(consolidated[outer]), inner_area = area_of(consolidated[inner]);
        if (outer_area < inner_area || (outer_area == inner_area && outer > inner)) continue;
        if (_contained_relation(*ia, *ib, *oa, *ob, *relation_models[outer])) {
          dropped[inner] = 1;
          break;
        }
      }
    }
    std::vector<Match> kept;
    for (std::size_t k = 0; k < consolidated.size(); ++k)
      if (!dropped[k]) kept.push_back(std::move(consolidated[k]));
    // From here on group_index and relation_models no longer line up with consolidated, because
    // dropped entries are gone.
    consolidated = std::move(kept);
  }

  // The source pairs are built once per relation, so the sort does not assemble their strings anew
  // for each comparison.
  std::vector<SourcePair> keys;
  keys.reserve(consolidated.size());
  for (const Match& m : consolidated) keys.push_back(_relation_source_pair(m));
  std::vector<std::size_t> order(consolidated.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (int c = compare_value(keys[x], keys[y])) return c < 0;
    if (int c = compare_value(consolidated[x].a->region(), consolidated[y].a->region())) return c < 0;
    if (int c = compare_value(consolidated[x].b->region(), consolidated[y].b->region())) return c < 0;
    return compare_double(-consolidated[x].score, -consolidated[y].score) < 0;
  });
  std::vector<Match> result;
  result.reserve(order.size());
  // Each index occurs exactly once in order, so no relation is moved from twice.
  for (std::size_t k : order) result.push_back(std::move(consolidated[k]));
  return result;
}

}  // namespace korvel::matching
