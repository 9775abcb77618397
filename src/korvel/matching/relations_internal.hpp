#pragma once
// Internals of relation consolidation: the keys, measures and clustering steps
// behind consolidate_relations, for the module's own files and its tests.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/matching/relations.hpp"

namespace korvel::matching::relations {

// ---- Keys and measures --------------------------------------------------------
double _intersection_over_smaller(const std::optional<Box>& first, const std::optional<Box>& second);

// (source text, page or -1, parent id or "", region or none, id).
struct ItemKey {
  std::string source;
  int page = -1;
  std::string parent_id;
  std::optional<Box> region;  // none sorts before every box
  std::string id;
  friend auto operator<=>(const ItemKey&, const ItemKey&) = default;
};
ItemKey _relation_item_key(const ImageItem& item);

// ---- Relation equivalence ---------------------------------------------------
bool _cycle_compatible(const Match& first, const Match& second);
bool _nearby_centers(const std::optional<Box>& first, const std::optional<Box>& second);
bool _same_relation_model(const Match& first, const Match& second);

// ---- Clustering and consolidation --------------------------------------------
// Compares the relation order keys of two matches: negative, zero or positive.
int _compare_relation_order(const Match& x, const Match& y);

// Clusters of one group (indices into `group`), each in relation order, the
// clusters ordered by their first members. Every two members of a cluster are
// the same relation model and no two clusters can be merged.
std::vector<std::vector<std::size_t>> _complete_link_clusters(const std::vector<Match>& group);

// The match itself when its sides are in item-key order, else a copy with the
// sides (and the side-bound evidence values) swapped.
Match _normalise_relation(const Match& match);
// Index of the representative: the largest 24-value key, the first on ties.
std::size_t _best_relation(const std::vector<const Match*>& matches);
std::optional<Box> _union_box(const std::vector<std::optional<Box>>& boxes);
// (0, 0, width, height) of the unit as opened; none when it cannot be opened.
std::optional<Box> _materialize_full_region(const ImageItem& item);

// Whether `inner` (boxes ia, ib) lies inside the relation of boxes (oa, ob) and
// model `outer_model` (oa's image to ob's image): at least 80 % of each of its
// boxes inside the other's box on the same side, and its a-box centre carried
// to within max(8 px, 15 % of its b-box's longer side) of its b-box centre.
bool _contained_relation(const Box& ia, const Box& ib, const Box& oa, const Box& ob,
                         const RelationMatrix& outer_model);

}  // namespace korvel::matching::relations
