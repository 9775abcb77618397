/*
 * Draws relations between images onto thumbnails of their originals, and decides which relations
 * share a page. overview_specs numbers and groups the matches; for_each_page passes the specs one
 * by one to the renderer and its pages to the sink. Within a page the passes depend on their
 * order: opening an original leaves a placement, boxes and arrows are drawn from the placements,
 * and labels wait in a list until the boxes are done. The pixel offsets of grid, labels, legend
 * and footer belong together, so a change in overview_layout has to be matched where those parts
 * are drawn.
 */
#include "korvel/visualization/overview.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "korvel/errors.hpp"
#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/visualization/annotations.hpp"
#include "korvel/visualization/fonts.hpp"

namespace korvel::visualization {

namespace {

const Rgba kBackground = hex_color("#f5f8fc");
const Rgba kTitleColor = hex_color("#18334f");
const Rgba kMutedColor = hex_color("#52667d");
const Rgba kCaptionColor = hex_color("#155ea3");
const Rgba kNoticeColor = hex_color("#a73838");
const Rgba kWhite = {255, 255, 255, 255};

constexpr const char* kGuidance = "同色框与双向箭头对应同一编号；同视野框为核验面板，非复制范围；请逐组复核";
constexpr const char* kNotice = "原图无法还原，请核对来源";
constexpr const char* kFooterTail = " | 总览用于定位；请结合逐条证据与原始数据复核";

// Legend rows that fit under the grid of a page of the standard height; a
// longer legend makes the page taller and leaves the grid as it is.
constexpr int kStandardLegendHeight = 180;

// Where a thumbnail lies on the canvas and how original pixels scale to it. The two factors are
// kept apart because thumbnail sides are whole pixels: 1000 x 333 reduced to 300 x 100 gives sx
// 0.3 but sy about 0.3003.
struct Placement {
  int px = 0;
  int py = 0;
  double sx = 1.0;
  double sy = 1.0;
  PixelSize size;
};

struct LabelEntry {
  Point pos;
  std::string label;
  Rgba color;
};

int trunc_int(double v) { return static_cast<int>(std::trunc(v)); }

// Division rounding down, where C++ rounds toward zero. For -1 and 80, q starts at 0, the
// remainder is -1 and the signs differ, so the result is -1; plain division would put -1 in the
// same anchor cell as 0 to 79.
int floor_div(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

PixelSize transposed(PixelSize s) { return {s.height, s.width}; }

// Whether the original still is the picture the unit was cut from. The
// recorded size may be the stored one (before EXIF orientation, as the intake
// records it) or the upright one (as stages that measured decoded pixels
// record it); for a quarter-turned original the two differ.
bool recorded_size_matches(const std::optional<PixelSize>& recorded, PixelSize upright, int orientation) {
  // With no recorded size there is nothing to compare, so the original is accepted.
  if (!recorded) return true;
  if (*recorded == upright) return true;
  // Orientations 5 to 8 swap the sides: a file recorded as 4000 x 3000 with orientation 6 decodes
  // to 3000 x 4000 and still matches. With other orientations a swapped size is a mismatch.
  return orientation >= 5 && orientation <= 8 && *recorded == transposed(upright);
}

// The error kinds of an original that cannot be restored: failures of the file
// system and of reading, damaged or undecodable data (including data that
// ends early), and value errors (the loader's refusals, an ambiguous original,
// a changed size).
template <typename Step>
bool restorable(Step&& step) {
  // Exceptions outside the listed types pass through and end the page. The step should record its
  // result last, since whatever it did before a throw is not undone.
  try {
    step();
    return true;
  } catch (const OsError&) {
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const imageio::ImageDataError&) {
  } catch (const std::invalid_argument&) {
  }
  return false;
}

// Equality compares first with first, and the hash weights the two sides differently, so the pair
// must be put in a fixed order before it is used as a key.
struct GroupKey {
  OriginalKey first;
  OriginalKey second;
  bool review = false;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    const OriginalKeyHash h;
    return h(k.first) * 31 + h(k.second) * 7 + (k.review ? 1 : 0);
  }
};

}  // namespace

std::string relation_kind(const Match& match) {
  if (is_field_review(match)) {
    const std::string strength = match.evidence.field_strength();
    return "同视野核验 · 证据" + (strength.empty() ? std::string("待复核") : strength) + "（非复制判定）";
  }
  return "重复候选 · " + match.risk() + "风险";
}

namespace overview {

QFont _font(int size) { return font_for(FontUse::Drawing, size); }

// Chooses the grid from the number of originals and sizes the cells from what header, legend and
// footer leave. Five originals give ceil(sqrt(7)) = 3 columns and 2 rows. Zero originals still
// give one column and one row, which keeps the divisions below valid.
Layout overview_layout(std::size_t n_keys, std::size_t n_relations) {
  Layout l;
  l.width = 2000;
  l.height = n_keys <= 2 ? 1000 : 1400;
  const double n = static_cast<double>(n_keys);
  l.cols = static_cast<int>(std::max(1.0, std::min(n, std::ceil(std::sqrt(1.4 * n)))));
  l.rows = static_cast<int>(std::max(1.0, std::ceil(n / l.cols)));
  // Three relations share a legend row, rounded up: 4 relations take 2 rows, 56 pixels.
  const std::int64_t legend_rows = (static_cast<std::int64_t>(n_relations) + 2) / 3;
  l.legend_height = static_cast<int>(legend_rows * 28);
  // Every relation on the page has its legend line.
  l.height += std::max(0, l.legend_height - kStandardLegendHeight);
  l.cell_w = (l.width - 48) / static_cast<double>(l.cols);
  // The grid starts at 102 and ends 48 pixels above the bottom plus the legend, 13 pixels clear of
  // the legend's first row. With two originals and 30 relations the legend is 280 and the page
  // 1100, so the cell height is 1100 - 150 - 280 = 670, the same as with a 180-pixel legend on a
  // 1000-pixel page.
  l.cell_h = (l.height - 150 - l.legend_height) / static_cast<double>(l.rows);
  // The 30 leaves at least about 15 pixels on both sides of a centred thumbnail; the 52 covers the
  // 36-pixel caption band above it and 16 below. The floor of 1 is needed because thumbnail()
  // throws for a smaller bound.
  l.bound_w = std::max(1, trunc_int(l.cell_w - 30));
  l.bound_h = std::max(1, trunc_int(l.cell_h - 52));
  return l;
}

// Cells fill row by row: with 3 columns, offset 4 is the second cell of the second row.
PointF cell_origin(const Layout& layout, std::size_t offset) {
  const std::size_t cols = static_cast<std::size_t>(layout.cols);
  return {24 + static_cast<double>(offset % cols) * layout.cell_w,
          102 + static_cast<double>(offset / cols) * layout.cell_h};
}

// Puts the label 30 pixels above its box, but not above the thumbnail, and moves it down 31 pixels
// per slot. With thumb_top 138, a box at y1 = 200 gets 170, then 201 for slot 1; a box at y1 = 150
// gets 138 instead of 120. The lower limit is taken from the page height without the legend's
// growth, so a long legend does not shift labels.
Point label_position(const Layout& layout, int x1, int y1, int thumb_top, int slot) {
  const int grown = std::max(0, layout.legend_height - kStandardLegendHeight);
  return {x1 + 3, std::min(layout.height - grown - 65, std::max(thumb_top, y1 - 30) + slot * 31)};
}

double arrow_fraction(std::size_t lane, std::size_t count) {
  // A single relation goes to the middle, which also avoids dividing by count - 1 = 0. Three
  // relations get 0.25, 0.5 and 0.75.
  if (count == 1) return 0.5;
  return 0.25 + 0.5 * static_cast<double>(lane) / static_cast<double>(count - 1);
}

void for_each_page(const EvidenceIndex& index, std::span<const MatchPtr> matches, const PageRenderer& render,
                   const std::function<void(const OverviewPage&)>& sink) {
  // All specs are built before the first page is drawn, so an error in numbering or grouping
  // reaches the caller before the sink has been called.
  for (const OverviewSpec& page_spec : overview_specs(index, matches)) sink(render(index, page_spec.relations, page_spec.title));
}

}  // namespace overview

OverviewPage render_overview(const EvidenceIndex& index, std::span<const NumberedRelation> relations,
                             const std::string& title) {
  using namespace overview;
  // 1. The originals of both sides of every relation, by image number.
  std::vector<std::pair<int, OriginalKey>> numbered_keys;
  {
    // An original shared by several relations, or by both sides of one, gets a single cell.
    std::map<OriginalKey, int> seen;
    for (const auto& [number, match] : relations) {
      for (const ItemPtr& side : {match->a, match->b}) {
        OriginalKey key = source_key(*side);
        if (seen.count(key)) continue;
        const int image_number = index.number(key);
        // The map copies the key before the next line moves it away; swapping the two lines would
        // store a moved-from key.
        seen.emplace(key, image_number);
        numbered_keys.emplace_back(image_number, std::move(key));
      }
    }
  }
  // Cells follow the image numbers, not the order in which relations mention the originals.
  std::sort(numbered_keys.begin(), numbered_keys.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });

  // 2-4. Canvas, header and grid.
  const Layout layout = overview_layout(numbered_keys.size(), relations.size());
  Canvas canvas(layout.width, layout.height, kBackground);
  canvas.text({24, 14}, title, _font(28), kTitleColor);
  canvas.text({24, 57}, kGuidance, _font(19), kMutedColor);

  // 5. Thumbnails and captions.
  std::map<OriginalKey, Placement> placements;
  for (std::size_t offset = 0; offset < numbered_keys.size(); ++offset) {
    const auto& [image_number, key] = numbered_keys[offset];
    const PointF cell = cell_origin(layout, offset);
    const ItemPtr* entry = index.entries().find(key);
    // A key unknown to the index ends the call, while an original that fails to open below costs
    // just its own picture and boxes.
    if (!entry) throw MissingKeyError("original image not in the evidence index: " + key.path);
    const ImageItem& item = **entry;
    const bool placed = restorable([&] {
      overview::OriginalImage original = overview::open_original(index, key);
      const PixelSize size{original.image.cols, original.image.rows};
      // This throw is caught by restorable: boxes measured on a picture of another size would land
      // in the wrong place, so the cell gets the notice instead.
      if (!recorded_size_matches(item.source_size(), size, original.orientation))
        throw std::invalid_argument("Source dimensions changed");
      const cv::Mat thumb = thumbnail(original.image, {layout.bound_w, layout.bound_h});
      Placement p;
      // Centres the thumbnail in its cell: with two columns a cell is 976 wide, so a 946-pixel
      // thumbnail in the first one starts at 24 + 15 = 39.
      p.px = trunc_int(cell.x + (layout.cell_w - thumb.cols) / 2.0);
      p.py = trunc_int(cell.y + 36);
      canvas.paste(thumb, p.px, p.py);
      p.sx = static_cast<double>(thumb.cols) / size.width;
      p.sy = static_cast<double>(thumb.rows) / size.height;
      p.size = size;
      // Recorded as the last action, so a failure above leaves no placement and the box pass skips
      // this original.
      placements[key] = p;
    });
    if (!placed) canvas.text({double(trunc_int(cell.x + 8)), double(trunc_int(cell.y + 42))}, kNotice, _font(16), kNoticeColor);
    canvas.text({double(trunc_int(cell.x + 8)), double(trunc_int(cell.y + 3))}, image_label_text(image_number),
                _font(24), kCaptionColor);
  }

  // 6. Boxes and arrows; labels are collected and painted last.
  std::vector<LabelEntry> labels;
  // Counts the labels already set per 80 x 40 area of the canvas, across all relations of the
  // page. Boxes starting at (165, 90) and (170, 100) both fall in area (2, 2), so the second label
  // takes slot 1 and sits lower.
  std::map<std::pair<int, int>, int> label_slots;
  for (std::size_t lane = 0; lane < relations.size(); ++lane) {
    const auto& [number, match] = relations[lane];
    const Rgba color = with_alpha(relation_color(number), 240);
    // Receives a box per side that can be drawn. Size 2 therefore means A is at index 0 and B at
    // index 1, the precondition for the arrow.
    std::vector<Box> boxes;
    for (int side = 0; side < 2; ++side) {
      const ImageItem& item = side == 0 ? *match->a : *match->b;
      auto found = placements.find(source_key(item));
      if (found == placements.end()) continue;
      const Placement& p = found->second;
      const Box box = localization_box(item, *match, side, p.size);
      // A box that is empty or reaches outside the original is not drawn and takes no label slot.
      // Its relation still appears in the legend and in relation_numbers. x2 and y2 may equal the
      // width and height.
      if (!(0 <= box.x1 && box.x1 < box.x2 && box.x2 <= p.size.width && 0 <= box.y1 && box.y1 < box.y2 &&
            box.y2 <= p.size.height))
        continue;
      // Scales from original pixels, then shifts by the thumbnail's corner: with px 39 and sx
      // 0.25, x1 = 100 lands at 64.
      const Box mapped{static_cast<int>(util::round_half_even(p.px + box.x1 * p.sx)),
                       static_cast<int>(util::round_half_even(p.py + box.y1 * p.sy)),
                       static_cast<int>(util::round_half_even(p.px + box.x2 * p.sx)),
                       static_cast<int>(util::round_half_even(p.py + box.y2 * p.sy))};
      boxes.push_back(mapped);
      canvas.outline_rect({double(mapped.x1), double(mapped.y1), double(mapped.x2), double(mapped.y2)}, color, 4);
      const std::pair<int, int> anchor{floor_div(mapped.x1, 80), floor_div(mapped.y1, 40)};
      const int slot = label_slots[anchor]++;
      labels.push_back({label_position(layout, mapped.x1, mapped.y1, p.py, slot),
                        relation_label_text(number) + (side == 0 ? "A" : "B"), color});
    }
    if (boxes.size() == 2) {
      // The fraction depends on the relation's place on the page, so arrows joining the same two
      // boxes leave from different points.
      const auto [start, end] = annotations::_edge_points(boxes[0], boxes[1], arrow_fraction(lane, relations.size()));
      double_arrow(canvas, start, end, color, 3);
    }
  }

  // 7. Label badges over every box and arrow.
  for (const LabelEntry& entry : labels) {
    const QFont font = _font(26);
    const PointF at = to_pointf(entry.pos);
    // Measured with the same text, position and font size as the drawing below; changing one
    // without the other would misfit the badge.
    canvas.fill_rect(Canvas::text_box(at, entry.label, font), entry.color);
    canvas.text(at, entry.label, _font(26), kWhite);
  }

  // 8. Legend of every relation.
  for (std::size_t j = 0; j < relations.size(); ++j) {
    const auto& [number, match] = relations[j];
    // Three columns 650 pixels apart, rows 28 apart: j = 4 is column 1, row 1, at x = 674. The row
    // height and column count must agree with the legend height in overview_layout. The last row
    // starts 63 pixels above the bottom, leaving room for the footer at 31.
    const PointF at{24.0 + static_cast<double>(j % 3) * 650,
                    static_cast<double>(layout.height - 35 - layout.legend_height + static_cast<int>(j / 3) * 28)};
    canvas.text(at, relation_label_text(number) + " · " + relation_kind(*match), _font(20),
                with_alpha(relation_color(number), 255));
  }

  // 9. Footer.
  canvas.text({24, double(layout.height - 31)}, std::string(kProductAddress) + kFooterTail, _font(18), kMutedColor);

  OverviewPage page{title, canvas.to_mat(), {}};
  page.relation_numbers.reserve(relations.size());
  for (const auto& relation : relations) page.relation_numbers.push_back(relation.first);
  return page;
}

std::vector<OverviewSpec> overview_specs(const EvidenceIndex& index, std::span<const MatchPtr> matches) {
  std::vector<NumberedRelation> all = index.numbered(matches);
  if (all.empty()) return {};
  const std::int64_t copies = index.summary(matches);
  // Whatever the summary does not count as a copy is a review; the two numbers add up to the total
  // printed in the title.
  const std::int64_t reviews = static_cast<std::int64_t>(all.size()) - copies;
  const char* heading = reviews > 0 && copies > 0 ? "全部候选与核验关系总图"
                        : reviews > 0             ? "全部同视野核验关系总图"
                                                  : "全部重复候选关系总图";
  std::vector<OverviewSpec> specs;
  specs.push_back({std::string(heading) + " · 共" + std::to_string(all.size()) + "组（重复候选" +
                       std::to_string(copies) + " / 同视野核验" + std::to_string(reviews) + "）",
                   all});

  struct Group {
    int first_number = 0;
    int second_number = 0;
    bool review = false;
    std::vector<NumberedRelation> relations;
  };
  util::InsertionOrderedMap<GroupKey, Group, GroupKeyHash> groups;
  for (const NumberedRelation& relation : all) {
    OriginalKey ka = source_key(*relation.second->a);
    OriginalKey kb = source_key(*relation.second->b);
    int na = index.number(ka), nb = index.number(kb);
    // Orders the pair by image number, so a match from image 3 to image 1 joins the group of
    // matches from 1 to 3.
    if (nb < na) {
      std::swap(ka, kb);
      std::swap(na, nb);
    }
    const bool review = is_field_review(*relation.second);
    // The key is moved from here on, so the code below uses the numbers. Reviews and copies of one
    // image pair form separate groups.
    Group& group = groups[GroupKey{std::move(ka), std::move(kb), review}];
    group.first_number = na;
    group.second_number = nb;
    group.review = review;
    group.relations.push_back(relation);
  }
  for (const auto& [key, group] : groups) {
    // Rounded up: 5 relations give 3 pages, and the last one takes begin 4 and end min(5, 6) = 5,
    // a single relation.
    const std::size_t pages = (group.relations.size() + 1) / 2;
    for (std::size_t k = 0; k < pages; ++k) {
      OverviewSpec page_spec;
      page_spec.title = image_label_text(group.first_number) + " 与 " + image_label_text(group.second_number) + " · " +
                   (group.review ? "同视野核验" : "重复候选") + " · 分图 " + std::to_string(k + 1) + "/" +
                   std::to_string(pages);
      const std::size_t begin = 2 * k, end = std::min(group.relations.size(), begin + 2);
      page_spec.relations.assign(group.relations.begin() + static_cast<std::ptrdiff_t>(begin),
                            group.relations.begin() + static_cast<std::ptrdiff_t>(end));
      specs.push_back(std::move(page_spec));
    }
  }
  return specs;
}

void for_each_overview_page(const EvidenceIndex& index, std::span<const MatchPtr> matches,
                            const std::function<void(const OverviewPage&)>& sink) {
  overview::for_each_page(index, matches, render_overview, sink);
}

OverviewPage relation_location(const EvidenceIndex& index, const MatchPtr& match) {
  const int number = index.relation_numbers(*match).front();
  const std::string title = relation_label_text(number) + " · 整体定位 · " + relation_kind(*match);
  // The span below points at this local; that holds because the page is finished before the
  // function returns.
  const NumberedRelation relation{number, match};
  return render_overview(index, std::span<const NumberedRelation>(&relation, 1), title);
}

namespace overview {

OriginalImage open_original(const EvidenceIndex& index, const OriginalKey& key) {
  const ItemPtr* found = index.entries().find(key);
  if (!found) throw MissingKeyError("original image not in the evidence index: " + key.path);
  const ImageItem& unit = **found;
  // Without a region the unit is the whole original already, so it is opened as it is.
  if (!unit.region().has_value()) return {input::open_image(unit), input::stored_orientation(unit)};
  const std::string suffix = input::loader::suffix_of(unit.source());
  if (suffix == ".pdf" || suffix == ".docx") {
    std::vector<ItemPtr> kept;
    // A document holds many pictures, so it is extracted again and the picture found by its key.
    // Units with a region are passed over because they are parts of an original.
    for (const ItemPtr& extracted : input::load_file(unit.source()))
      if (!extracted->region().has_value() && source_key(*extracted) == key) kept.push_back(extracted);
    if (kept.size() != 1) throw std::invalid_argument("Original image identity is ambiguous");
    return {input::open_image(*kept.front()), input::stored_orientation(*kept.front())};
  }
  // Works on a changed copy, leaving the index entry alone. The bytes and the region describe the
  // cut-out part, so both are dropped to have the whole picture opened from its source.
  const ImageItem whole = unit.with([](ImageItemFields& f) {
    f.image_bytes = nullptr;
    f.region.reset();
  });
  return {input::open_image(whole), input::stored_orientation(whole)};
}

cv::Mat _original(const EvidenceIndex& index, const OriginalKey& key) { return open_original(index, key).image; }

}  // namespace overview

}  // namespace korvel::visualization
