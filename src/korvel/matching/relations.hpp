#pragma once
// Relation selection and consolidation: the keys and overlap measures the
// engine's stages share, the same-source overlap filter and the merging of raw
// matches into one relation per pair of regions.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/models.hpp"
#include "korvel/util/paths.hpp"

namespace korvel::matching {

// The matches that are not same-source overlaps, in input order.
std::vector<Match> filter_same_source_overlaps(const std::vector<Match>& matches);

// A projective map of top-level pixels (column (x, y, 1), divided by the
// third component).
using RelationMatrix = std::array<std::array<double, 3>, 3>;

// The geometric models behind a scan's matches, each mapping the top-level
// pixels of a match's side a onto those of its side b, found by the match's two
// displayed units (by identity). The scan keeps them for its closing stage.
class RelationModels {
 public:
  // Records the model of the match between `a` and `b`. When the same two units
  // are recorded twice, the lower matrix is kept, so that the result does not
  // depend on the order of the calls.
  void add(const ItemPtr& a, const ItemPtr& b, const RelationMatrix& a_to_b);
  // The model from `a` to `b`, inverted when it was recorded from `b` to `a`;
  // none when no model was recorded or it cannot be inverted.
  std::optional<RelationMatrix> find(const ImageItem& a, const ImageItem& b) const;
  bool empty() const { return models_.empty(); }

 private:
  struct Entry {
    ItemPtr a, b;  // keep the units alive, so that their addresses stay unique
    RelationMatrix a_to_b;
  };
  std::map<std::pair<const ImageItem*, const ImageItem*>, Entry> models_;
};

// One relation per cluster of equivalent matches of each ordered pair of
// top-level images, with regions widened to the union of the cluster's. With
// `models`, a relation that lies inside a larger relation of the same pair of
// images, at the place the larger one's model carries it to, is left out.
std::vector<Match> consolidate_relations(const std::vector<Match>& matches, const RelationModels* models = nullptr);

namespace relations {

// Shared with the engine's stages: region measures, provenance keys and the
// same-source test.
// ---- Region measures -------------------------------------------------------
double _region_iou(const std::optional<Box>& first, const std::optional<Box>& second);
// Share of `inner`'s area that lies inside `outer`; 0 when either is absent or
// `inner` has no area.
double _share_inside(const std::optional<Box>& inner, const std::optional<Box>& outer);
std::optional<std::pair<double, double>> _box_center(const std::optional<Box>& box);

// ---- Provenance and item keys ----------------------------------------------
// (source text, page as stored, root id: parent_id when present and non-empty, else id).
struct Provenance {
  std::string source;
  std::optional<int> page;  // an absent page sorts before every present page
  std::string root_id;
  friend auto operator<=>(const Provenance&, const Provenance&) = default;
};
using SourcePair = std::pair<Provenance, Provenance>;

// The unit's source path as text, as stored (no resolution, no case folding).
std::string _source_text(const ImageItem& item);
Provenance _relation_provenance(const ImageItem& item);
SourcePair _relation_source_pair(const Match& match);

// Resolved paths of one scan, so that each stored path is resolved once.
class PathResolutionMemo {
 public:
  const std::filesystem::path& resolve(const std::filesystem::path& path);

 private:
  std::unordered_map<std::string, std::filesystem::path> resolved_;
};

// Whether two units lie in one internal group (same page, same file, and for
// PDF and DOCX documents the same extracted figure). A path that cannot be
// resolved is compared as given.
bool _same_internal_group(const ImageItem& first, const ImageItem& second, PathResolutionMemo* memo = nullptr,
                          util::PathStyle style = util::native_style());

// ---- Same-source overlaps ---------------------------------------------------
bool _is_same_source_overlap(const Match& match, PathResolutionMemo* memo = nullptr);

}  // namespace relations
}  // namespace korvel::matching
