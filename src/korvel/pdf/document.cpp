// The MuPDF side of PDF reading: one context per document, every call guarded.
#include <cstring>
#include <set>
#include <string>

#include "korvel/pdf/mupdf_guard.hpp"

namespace korvel::pdf {

using detail::guarded;
using detail::Held;

namespace {

// MuPDF reports through these; the program's output belongs to its front ends.
void ignore_message(void*, const char*) {}

void drop_page(fz_context* ctx, pdf_page* page) { fz_drop_page(ctx, &page->super); }
using HeldObj = Held<pdf_obj, pdf_drop_obj>;
using HeldImage = Held<fz_image, fz_drop_image>;
using HeldBuffer = Held<fz_buffer, fz_drop_buffer>;
using HeldPixmap = Held<fz_pixmap, fz_drop_pixmap>;
using HeldText = Held<fz_stext_page, fz_drop_stext_page>;
using HeldAnnot = Held<pdf_annot, pdf_drop_annot>;

Rect to_rect(const fz_rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }

std::vector<std::uint8_t> buffer_bytes(fz_context* ctx, fz_buffer* buffer) {
  unsigned char* data = nullptr;
  const std::size_t size = buffer ? fz_buffer_storage(ctx, buffer, &data) : 0;
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace

struct Document::Impl {
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  pdf_page* page = nullptr;
  int page_index = -1;

  ~Impl() {
    if (page) drop_page(ctx, page);
    if (doc) pdf_drop_document(ctx, doc);
    if (ctx) fz_drop_context(ctx);
  }

  // The page at `index`; the last page asked for stays loaded, so that changes
  // made to it are seen by the next call for it.
  pdf_page* load(int index) {
    if (page && page_index == index) return page;
    if (page) {
      drop_page(ctx, page);
      page = nullptr;
      page_index = -1;
    }
    pdf_page* loaded = nullptr;
    guarded(ctx, [&] { loaded = pdf_load_page(ctx, doc, index); });
    page = loaded;
    page_index = index;
    return page;
  }

  // An indirect reference to object `xref`: streams are loaded through it.
  pdf_obj* reference(int xref) {
    pdf_obj* obj = nullptr;
    guarded(ctx, [&] { obj = pdf_new_indirect(ctx, doc, xref, 0); });
    return obj;
  }
};

Document::Document(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!impl_->ctx) throw MupdfError("cannot create a MuPDF context");
  fz_context* ctx = impl_->ctx;
  fz_set_error_callback(ctx, ignore_message, nullptr);
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  const std::u8string name8 = path.u8string();
  const std::string name(name8.begin(), name8.end());
  const char* file = name.c_str();
  pdf_document* doc = nullptr;
  guarded(ctx, [&] { doc = pdf_open_document(ctx, file); });
  impl_->doc = doc;
}

Document::~Document() = default;

bool Document::needs_password() {
  int needs = 0;
  guarded(impl_->ctx, [&] { needs = pdf_needs_password(impl_->ctx, impl_->doc); });
  return needs != 0;
}

int Document::page_count() {
  int count = 0;
  guarded(impl_->ctx, [&] { count = pdf_count_pages(impl_->ctx, impl_->doc); });
  return count;
}

Rect Document::page_bounds(int index) {
  pdf_page* page = impl_->load(index);
  fz_rect bounds{};
  guarded(impl_->ctx, [&] { bounds = fz_bound_page(impl_->ctx, &page->super); });
  return to_rect(bounds);
}

PageContent Document::page_content(int index) {
  pdf_page* page = impl_->load(index);
  return detail::run_page_content(impl_->ctx, &page->super);
}

std::vector<int> Document::page_image_xrefs(int index) {
  fz_context* ctx = impl_->ctx;
  pdf_page* page = impl_->load(index);
  pdf_obj* resources = nullptr;
  guarded(ctx, [&] { resources = pdf_page_resources(ctx, page); });

  std::vector<int> xrefs;
  std::set<int> listed;
  std::set<int> visited_forms;
  // Depth first through the resources: images as they come, forms entered in
  // place (each form object once, which also stops reference loops).
  auto walk = [&](auto&& self, pdf_obj* res) -> void {
    pdf_obj* xobjects = nullptr;
    int count = 0;
    guarded(ctx, [&] {
      xobjects = pdf_dict_get(ctx, res, PDF_NAME(XObject));
      count = pdf_dict_len(ctx, xobjects);
    });
    for (int i = 0; i < count; ++i) {
      int num = 0, is_image = 0, is_form = 0;
      pdf_obj* form_resources = nullptr;
      guarded(ctx, [&] {
        pdf_obj* obj = pdf_dict_get_val(ctx, xobjects, i);
        pdf_obj* subtype = pdf_dict_get(ctx, obj, PDF_NAME(Subtype));
        num = pdf_to_num(ctx, obj);
        is_image = pdf_name_eq(ctx, subtype, PDF_NAME(Image));
        is_form = pdf_name_eq(ctx, subtype, PDF_NAME(Form));
        if (is_form) form_resources = pdf_dict_get(ctx, obj, PDF_NAME(Resources));
      });
      if (is_image && num > 0 && listed.insert(num).second) xrefs.push_back(num);
      if (is_form && form_resources && (num == 0 || visited_forms.insert(num).second))
        self(self, form_resources);
    }
  };
  if (resources) walk(walk, resources);
  return xrefs;
}

std::optional<DeclaredSize> Document::declared_image_size(int xref) {
  fz_context* ctx = impl_->ctx;
  HeldObj obj(ctx, impl_->reference(xref));
  int has_width = 0, has_height = 0, width = 0, height = 0;
  guarded(ctx, [&] {
    has_width = pdf_is_number(ctx, pdf_dict_get(ctx, obj.get(), PDF_NAME(Width)));
    has_height = pdf_is_number(ctx, pdf_dict_get(ctx, obj.get(), PDF_NAME(Height)));
    width = pdf_dict_get_int(ctx, obj.get(), PDF_NAME(Width));
    height = pdf_dict_get_int(ctx, obj.get(), PDF_NAME(Height));
  });
  if (!has_width || !has_height) return std::nullopt;
  return DeclaredSize{width, height};
}

std::vector<std::uint8_t> Document::extract_image(int xref, std::int64_t max_pixels) {
  fz_context* ctx = impl_->ctx;
  const auto declared = declared_image_size(xref);
  if (!declared || declared->width <= 0 || declared->height <= 0)
    throw MupdfError("image declares no size");
  if (declared->width * declared->height > max_pixels) throw MupdfError("image too large to extract");

  HeldObj obj(ctx, impl_->reference(xref));
  fz_image* loaded = nullptr;
  guarded(ctx, [&] { loaded = pdf_load_image(ctx, impl_->doc, obj.get()); });
  HeldImage image(ctx, loaded);
  if (std::int64_t(loaded->w) * std::int64_t(loaded->h) > max_pixels)
    throw MupdfError("image too large to extract");

  fz_compressed_buffer* compressed = nullptr;
  guarded(ctx, [&] { compressed = fz_compressed_image_buffer(ctx, loaded); });
  if (compressed && compressed->params.type == FZ_IMAGE_JPEG && compressed->buffer)
    return buffer_bytes(ctx, compressed->buffer);

  fz_buffer* png = nullptr;
  guarded(ctx, [&] { png = fz_new_buffer_from_image_as_png(ctx, loaded, fz_default_color_params); });
  HeldBuffer held(ctx, png);
  return buffer_bytes(ctx, png);
}

std::vector<TextBlock> Document::text_blocks(int index) {
  fz_context* ctx = impl_->ctx;
  pdf_page* page = impl_->load(index);
  fz_stext_options options{};
  options.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  fz_stext_page* made = nullptr;
  guarded(ctx, [&] { made = fz_new_stext_page_from_page(ctx, &page->super, &options); });
  HeldText text(ctx, made);
  std::vector<TextBlock> blocks;
  for (fz_stext_block* block = made->first_block; block; block = block->next)
    blocks.push_back({block->type, to_rect(block->bbox)});
  return blocks;
}

void Document::remove_text(int index, const std::vector<Rect>& areas) {
  fz_context* ctx = impl_->ctx;
  pdf_page* page = impl_->load(index);

  // Existing redaction annotations are collected first and then deleted, so
  // that only the ones added here are applied.
  int count = 0;
  guarded(ctx, [&] {
    for (pdf_annot* a = pdf_first_annot(ctx, page); a; a = pdf_next_annot(ctx, a))
      if (pdf_annot_type(ctx, a) == PDF_ANNOT_REDACT) ++count;
  });
  std::vector<pdf_annot*> stale(std::size_t(count), nullptr);
  guarded(ctx, [&] {
    int n = 0;
    for (pdf_annot* a = pdf_first_annot(ctx, page); a && n < count; a = pdf_next_annot(ctx, a))
      if (pdf_annot_type(ctx, a) == PDF_ANNOT_REDACT) stale[std::size_t(n++)] = pdf_keep_annot(ctx, a);
  });
  std::vector<std::unique_ptr<HeldAnnot>> held;
  for (pdf_annot* a : stale)
    if (a) held.push_back(std::make_unique<HeldAnnot>(ctx, a));
  for (const auto& a : held) guarded(ctx, [&] { pdf_delete_annot(ctx, page, a->get()); });

  for (const Rect& area : areas) {
    pdf_annot* created = nullptr;
    guarded(ctx, [&] { created = pdf_create_annot(ctx, page, PDF_ANNOT_REDACT); });
    HeldAnnot annot(ctx, created);
    const fz_rect r = fz_make_rect(float(area.x0), float(area.y0), float(area.x1), float(area.y1));
    guarded(ctx, [&] { pdf_set_annot_rect(ctx, created, r); });
  }
  pdf_redact_options options{};
  options.black_boxes = 0;
  options.image_method = PDF_REDACT_IMAGE_NONE;
  guarded(ctx, [&] { pdf_redact_page(ctx, impl_->doc, page, &options); });
}

RgbPixels Document::render(int index, double zoom) {
  fz_context* ctx = impl_->ctx;
  pdf_page* page = impl_->load(index);
  const fz_matrix scale = fz_scale(float(zoom), float(zoom));
  fz_pixmap* made = nullptr;
  guarded(ctx, [&] { made = fz_new_pixmap_from_page(ctx, &page->super, scale, fz_device_rgb(ctx), 0); });
  HeldPixmap pixmap(ctx, made);
  RgbPixels pixels;
  pixels.width = fz_pixmap_width(ctx, made);
  pixels.height = fz_pixmap_height(ctx, made);
  const int components = fz_pixmap_components(ctx, made);
  const std::ptrdiff_t stride = fz_pixmap_stride(ctx, made);
  if (components != 3) throw MupdfError("render is not RGB");
  const unsigned char* samples = fz_pixmap_samples(ctx, made);
  const std::size_t row = std::size_t(pixels.width) * 3;
  pixels.samples.resize(row * std::size_t(pixels.height));
  for (int y = 0; y < pixels.height; ++y)
    std::memcpy(pixels.samples.data() + row * std::size_t(y), samples + stride * y, row);
  return pixels;
}

std::vector<std::uint8_t> Document::encode_png(const RgbPixels& pixels) {
  fz_context* ctx = impl_->ctx;
  if (pixels.samples.size() != std::size_t(pixels.width) * std::size_t(pixels.height) * 3)
    throw MupdfError("pixel buffer does not match its size");
  // MuPDF only reads the samples while encoding.
  auto* data = const_cast<unsigned char*>(pixels.samples.data());
  fz_pixmap* wrapped = nullptr;
  guarded(ctx, [&] {
    wrapped = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), pixels.width, pixels.height, nullptr, 0,
                                      pixels.width * 3, data);
  });
  HeldPixmap pixmap(ctx, wrapped);
  fz_buffer* png = nullptr;
  guarded(ctx, [&] { png = fz_new_buffer_from_pixmap_as_png(ctx, wrapped, fz_default_color_params); });
  HeldBuffer held(ctx, png);
  return buffer_bytes(ctx, png);
}

}  // namespace korvel::pdf
