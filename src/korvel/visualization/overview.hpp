#pragma once
// Overview pages: the original images of a set of relations as thumbnails on one
// 2000-pixel-wide canvas, each relation's two regions boxed in its colour,
// labelled (R001A, R001B) and joined by a double arrow, with a legend, a title,
// a guidance line and a footer. Also the page sets of a task (one page with every
// relation, then pages of at most two relations per image pair and kind), the
// location page of one relation, and the kind text of a relation.
//
// Every Match passed must be one the index numbered (the same MatchPtr): an
// unknown record gives RelationIndexError or MissingKeyError. An original that
// cannot be restored (missing or unreadable file, data that does not decode, an
// ambiguous original, the loader's input errors, a size that differs from the
// recorded one) gets a red notice in its cell and no boxes; the page is still
// drawn. Other errors (a damaged font file, an image over the decoder's bomb
// limit) end the call. Nothing changes the index or the matches; pages are drawn
// one at a time on request. Needs a QGuiApplication; runs on the caller's thread.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QFont>
#include <opencv2/core.hpp>

#include "korvel/evidence_index.hpp"
#include "korvel/models.hpp"
#include "korvel/visualization/drawing.hpp"

namespace korvel::visualization {

// The product's web address, shown in the overview footer and the reports.
inline constexpr std::string_view kProductAddress = "korvel.example";

// One drawn page: its title, the canvas (CV_8UC3 RGB, 2000 x 1000 for at most
// two originals, else 2000 x 1400) and the numbers of all relations passed, in
// order, including those of which nothing could be drawn.
struct OverviewPage {
  std::string title;
  cv::Mat image;
  std::vector<int> relation_numbers;
};

// One page of a page set: its title and its relations in order.
struct OverviewSpec {
  std::string title;
  std::vector<NumberedRelation> relations;
};

// "同视野核验 · 证据" + strength (or "待复核") + "（非复制判定）" for a review,
// else "重复候选 · " + risk + "风险".
std::string relation_kind(const Match& match);

OverviewPage render_overview(const EvidenceIndex& index, std::span<const NumberedRelation> relations,
                             const std::string& title);

// The page specifications of `matches` (a subset keeps its task-wide numbers):
// the whole-set page, then per image pair and kind, in order of first
// occurrence, pages of two relations. Empty for no matches. Opens no image.
std::vector<OverviewSpec> overview_specs(const EvidenceIndex& index, std::span<const MatchPtr> matches);

// Draws the page of each OverviewSpec in order and hands it to `sink` before
// drawing the next, so one canvas is held at a time. An error stops the walk:
// pages handed on before it stay valid.
void for_each_overview_page(const EvidenceIndex& index, std::span<const MatchPtr> matches,
                            const std::function<void(const OverviewPage&)>& sink);

// The location page of one relation, under its first relation number.
OverviewPage relation_location(const EvidenceIndex& index, const MatchPtr& match);

namespace overview {

// The page font at `size` pixels: msyh.ttc, then simhei.ttf, then WenQuanYi
// Micro Hei, else Qt's default font. A damaged existing file throws FontError.
QFont _font(int size);

// Geometry of one page.
struct Layout {
  int width = 2000;
  int height = 1000;
  int cols = 1;
  int rows = 1;
  int legend_height = 0;
  double cell_w = 0.0;
  double cell_h = 0.0;
  int bound_w = 1;  // thumbnail bounds within a cell
  int bound_h = 1;
};

Layout overview_layout(std::size_t n_keys, std::size_t n_relations);

// Top-left corner of the grid cell at `offset`.
PointF cell_origin(const Layout& layout, std::size_t offset);

// The top-left of a relation label for a canvas box whose top-left is
// (x1, y1), on a thumbnail whose top is `thumb_top`, after `slot` earlier labels
// in the same 80 x 40 anchor cell.
Point label_position(const Layout& layout, int x1, int y1, int thumb_top, int slot);

// The fraction along the facing edges for the relation at `lane` of `count`.
double arrow_fraction(std::size_t lane, std::size_t count);

// Like for_each_overview_page with the drawing injected.
using PageRenderer =
    std::function<OverviewPage(const EvidenceIndex&, std::span<const NumberedRelation>, const std::string&)>;
void for_each_page(const EvidenceIndex& index, std::span<const MatchPtr> matches, const PageRenderer& render,
                   const std::function<void(const OverviewPage&)>& sink);

}  // namespace overview

namespace overview {

// The original image of a key and the EXIF orientation its stored pixels carry
// (1 to 8), which says whether the upright picture is the stored size transposed.
struct OriginalImage {
  cv::Mat image;  // upright 8-bit RGB
  int orientation = 1;
};

// Opens the original behind `key` afresh: the representative itself when it
// has no region; for a PDF or DOCX source, the one unit the loader extracts
// with that key and no region (std::invalid_argument "Original image identity
// is ambiguous" when there is none or more than one); otherwise the file at
// `source` (the frame `page` names). MissingKeyError for a key not in the
// index; errors of the loader and the decoder pass through.
OriginalImage open_original(const EvidenceIndex& index, const OriginalKey& key);

// The picture of open_original.
cv::Mat _original(const EvidenceIndex& index, const OriginalKey& key);

}  // namespace overview

}  // namespace korvel::visualization
