// PDF documents: embedded images, or a render of pages that carry figure
// content in vector drawings, image placements or unusable images.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/intake_limits.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/input/pdf_rules.hpp"
#include "korvel/pdf/document.hpp"
#include "korvel/util/memory.hpp"

namespace korvel::input::loader {

namespace {

std::atomic<std::size_t> memory_limit_override{0};

}  // namespace

std::size_t limits::pdf_memory_limit() {
  const std::size_t set = memory_limit_override.load(std::memory_order_relaxed);
  // Intake runs before the scan's work, one document at a time: each may
  // use the whole budget the scan will have.
  return set ? set : util::scan_memory_budget();
}

void limits::set_pdf_memory_limit(std::size_t bytes) { memory_limit_override.store(bytes, std::memory_order_relaxed); }

namespace {

constexpr const char* kEncrypted = "加密 PDF";
constexpr const char* kUnreadable = "PDF 损坏或无法读取";
constexpr const char* kPageOutOfMemory = "内存不足，无法读取此页面";

constexpr int kRepeatedRulePages = 3;
constexpr std::int64_t kLeastSide = 128;
constexpr std::int64_t kLeastArea = 30000;
constexpr double kRenderZoom = 300.0 / 72.0;
constexpr double kLongestRenderSide = 4096.0;

std::string utf8_file_name(const std::filesystem::path& path) {
  const std::u8string text = path.filename().u8string();
  return std::string(text.begin(), text.end());
}

// Paints the banner rectangles white on the render and encodes it as PNG.
Bytes paint_banners(const pdf::RgbPixels& pixels, const std::vector<pdf::Rect>& banners,
                    const pdf::Rect& page, double zoom) {
  cv::Mat rgb(pixels.height, pixels.width, CV_8UC3, const_cast<std::uint8_t*>(pixels.samples.data()));
  cv::Mat image = rgb.clone();
  for (const pdf::Rect& b : banners) {
    const double left = std::trunc((b.x0 - page.x0) * zoom), top = std::trunc((b.y0 - page.y0) * zoom);
    const double right = std::ceil((b.x1 - page.x0) * zoom), bottom = std::ceil((b.y1 - page.y0) * zoom);
    // Both ends included, clipped to the image.
    const double x0 = std::max(left, 0.0), y0 = std::max(top, 0.0);
    const double x1 = std::min(right, double(image.cols - 1)), y1 = std::min(bottom, double(image.rows - 1));
    if (x0 > x1 || y0 > y1) continue;
    image(cv::Rect(int(x0), int(y0), int(x1 - x0) + 1, int(y1 - y0) + 1)).setTo(cv::Scalar(255, 255, 255));
  }
  return imageio::encode_png(image);
}

// What one document may still spend (see intake_limits.hpp).
struct Budget {
  std::size_t units_left = limits::kMaxDocumentUnits;
  std::int64_t pixels_left = limits::kMaxDocumentPixels;
  std::size_t drawing_items_left = limits::kMaxDocumentDrawingItems;
};

// The kept embedded images of one page, numbered by their place in the image list; entries
// that fail in any way, that could not be opened later or that are past the
// document's budget are skipped.
std::vector<ItemPtr> embedded_images(pdf::Document& doc, int index, const std::vector<int>& xrefs,
                                     const std::filesystem::path& path, const std::string& file_name,
                                     Budget& budget) {
  const int p = index + 1;
  std::vector<ItemPtr> units;
  for (std::size_t n = 0; n < xrefs.size() && units.size() < budget.units_left; ++n) {
    try {
      // The pixel limit of opening, applied to the declared size before
      // anything is decoded or re-encoded. An image decoded to be re-encoded
      // is charged to the document whatever comes of it.
      const auto declared = doc.declared_image_size(xrefs[n]);
      if (!declared) continue;
      const std::int64_t pixels = imageio::pixel_count(declared->width, declared->height);
      if (pixels == 0 || pixels > MAX_PIXELS) continue;
      if (!declared->jpeg) {
        if (pixels > budget.pixels_left) continue;
        budget.pixels_left -= pixels;
      }
      auto bytes = std::make_shared<Bytes>(doc.extract_image(xrefs[n], MAX_PIXELS));
      if (bytes->empty()) continue;
      imageio::Image image = imageio::Image::open_bytes(*bytes);
      const imageio::ImageInfo info = image.info();
      if (limits::exceeds_max_pixels(image.frame())) continue;
      image.verify();
      if (info.width < kLeastSide || info.height < kLeastSide || info.width * info.height < kLeastArea) continue;

      const std::size_t extracted = units.size() + 1;
      ImageItemFields fields;
      fields.id = _id(path, "p" + std::to_string(p) + "-xref" + std::to_string(xrefs[n]) + "-n" +
                                std::to_string(n + 1));
      fields.source = path;
      fields.display_name = file_name + " · 第 " + std::to_string(p) + " 页 · 内嵌图 " + std::to_string(extracted) +
                            " (" + std::to_string(info.width) + "×" + std::to_string(info.height) + ")";
      fields.page = p;
      fields.image_bytes = std::move(bytes);
      fields.source_size = PixelSize{int(info.width), int(info.height)};
      units.push_back(std::make_shared<const ImageItem>(std::move(fields)));
    } catch (const std::exception&) {
      continue;
    }
  }
  return units;
}

// One page as the first pass sees it. A page that could not be read there, or
// that repeats a page object read before, takes no further part.
struct PageEntry {
  bool usable = false;
  bool out_of_memory = false;  // its content needed more memory than is left
  pdf::Rect bounds;
  pdf::PageContent content;
};

// The units of one page: its kept embedded images, or its render, or none.
std::vector<ItemPtr> page_units(pdf::Document& doc, int i, const PageEntry& page,
                                const std::set<MarginRuleKey>& repeated_rules, const std::filesystem::path& path,
                                const std::string& file_name, Budget& budget) {
  const int p = i + 1;
  const pdf::Rect& rect = page.bounds;
  const pdf::PageContent& content = page.content;
  // Drawings past their bound are unusable: no rules, no outlined text, no
  // banners, and the page counts as carrying figure content.
  const bool drawings_usable = !content.drawings_truncated;

  const std::vector<int> xrefs = doc.page_image_xrefs(i);
  std::vector<ItemPtr> images = embedded_images(doc, i, xrefs, path, file_name, budget);
  if (!images.empty()) return images;

  const bool placements = content.has_image_placements;
  if (drawings_usable && !placements && _outlined_text_only(content.drawings, rect)) return {};
  bool has_art = !drawings_usable;
  for (const pdf::DrawingRecord& d : content.drawings) {
    if (has_art) break;
    const auto key = _margin_rule_key(d, rect);
    if (!key || !repeated_rules.count(*key)) has_art = true;
  }
  if (xrefs.empty() && !has_art && !placements) return {};

  std::vector<pdf::Rect> text_areas;
  for (const pdf::TextBlock& block : doc.text_blocks(i))
    if (block.type == 0) text_areas.push_back(block.bbox);
  if (!text_areas.empty()) doc.remove_text(i, text_areas);

  const pdf::Rect now = doc.page_bounds(i);
  double zoom = kRenderZoom;
  const double max_side = std::max(now.width() * zoom, now.height() * zoom);
  if (max_side > kLongestRenderSide) zoom *= kLongestRenderSide / max_side;

  pdf::RgbPixels pixels = doc.render(i, zoom);
  const std::vector<pdf::Rect> banners =
      drawings_usable ? _journal_banner_rects(content.drawings, rect) : std::vector<pdf::Rect>{};
  Bytes png = banners.empty() ? doc.encode_png(pixels) : paint_banners(pixels, banners, now, zoom);

  ImageItemFields fields;
  fields.id = _id(path, "p" + std::to_string(p) + "-render");
  fields.source = path;
  fields.display_name = file_name + " · 第 " + std::to_string(p) + " 页 · 高清页面";
  fields.page = p;
  fields.image_bytes = std::make_shared<const Bytes>(std::move(png));
  fields.source_size = PixelSize{pixels.width, pixels.height};
  return {std::make_shared<const ImageItem>(std::move(fields))};
}

std::vector<ItemPtr> load(pdf::Document& doc, const std::filesystem::path& path,
                          std::vector<SkippedInput>* skipped) {
  const std::string file_name = utf8_file_name(path);
  // Page indices past the bound are not looked at.
  const int pages = std::min(doc.page_count(), limits::kMaxPdfPages);
  Budget budget;

  // First pass. A page that fails here is left out of the document, which
  // keeps its other pages; so is a page object listed again (a page tree that
  // repeats a node could list one page millions of times).
  std::vector<PageEntry> entries(std::size_t(std::max(pages, 0)));
  std::set<int> page_objects;
  for (int i = 0; i < pages; ++i) {
    PageEntry& entry = entries[std::size_t(i)];
    try {
      const int num = doc.page_object_number(i);
      if (num > 0 && !page_objects.insert(num).second) continue;
      entry.bounds = doc.page_bounds(i);
      const std::size_t room = std::min(limits::kMaxPageDrawingItems, budget.drawing_items_left);
      entry.content = doc.page_content(i, room);
      if (entry.content.drawings_truncated) {
        entry.content.drawings = {};  // unusable, so not kept
        entry.content.memory_hold.reset();
      } else {
        std::size_t used = 0;
        for (const pdf::DrawingRecord& d : entry.content.drawings) used += 1 + d.items.size();
        budget.drawing_items_left -= std::min(used, budget.drawing_items_left);
      }
      entry.usable = true;
    } catch (const pdf::OutOfMemory&) {
      entry = PageEntry{};
      entry.out_of_memory = true;
    } catch (const std::exception&) {
      entry = PageEntry{};
    }
  }

  std::map<MarginRuleKey, int> margin_counts;
  for (int i = 0; i < pages; ++i) {
    const PageEntry& entry = entries[std::size_t(i)];
    if (!entry.usable) continue;
    std::set<MarginRuleKey> keys;
    for (const pdf::DrawingRecord& d : entry.content.drawings)
      if (auto key = _margin_rule_key(d, entry.bounds)) keys.insert(*key);
    for (const MarginRuleKey& key : keys) ++margin_counts[key];
  }
  std::set<MarginRuleKey> repeated_rules;
  for (const auto& [key, count] : margin_counts)
    if (count >= kRepeatedRulePages) repeated_rules.insert(key);

  // Main pass: a page that fails is skipped with what it would have given,
  // and named when it needed more memory than the document may use.
  std::vector<ItemPtr> result;
  auto note_out_of_memory = [&](int i) {
    if (skipped)
      skipped->push_back(SkippedInput{path, file_name + " · 第 " + std::to_string(i + 1) + " 页", kPageOutOfMemory, nullptr});
  };
  for (int i = 0; i < pages && budget.units_left > 0; ++i) {
    const PageEntry& entry = entries[std::size_t(i)];
    if (entry.out_of_memory) note_out_of_memory(i);
    if (!entry.usable) continue;
    std::vector<ItemPtr> units;
    try {
      units = page_units(doc, i, entry, repeated_rules, path, file_name, budget);
    } catch (const pdf::OutOfMemory&) {
      note_out_of_memory(i);
      continue;
    } catch (const std::exception&) {
      continue;
    }
    if (units.size() > budget.units_left) units.resize(budget.units_left);
    budget.units_left -= units.size();
    result.insert(result.end(), units.begin(), units.end());
  }
  return result;
}

}  // namespace

std::vector<ItemPtr> _load_pdf(const std::filesystem::path& path, std::vector<SkippedInput>* skipped) {
  std::unique_ptr<pdf::Document> doc;
  try {
    doc = std::make_unique<pdf::Document>(path, limits::pdf_memory_limit());
  } catch (const std::exception&) {
    throw InputError(kUnreadable, std::current_exception());
  }
  try {
    if (doc->needs_password()) throw InputError(kEncrypted);
    const std::size_t skipped_before = skipped ? skipped->size() : 0;
    std::vector<ItemPtr> units = load(*doc, path, skipped);
    // A document that had to be rebuilt (cut short, say) and then gives
    // nothing to check has lost what it held: damaged, not free of pictures
    // (unless it named the pages it left out).
    const bool pages_named = skipped && skipped->size() > skipped_before;
    if (units.empty() && !pages_named && doc->was_repaired()) throw InputError(kUnreadable);
    return units;
  } catch (const InputError&) {
    throw;
  } catch (const std::exception&) {
    throw InputError(kUnreadable, std::current_exception());
  }
}

}  // namespace korvel::input::loader
