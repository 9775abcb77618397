// The MuPDF side of PDF reading: one context per document, every call guarded.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "korvel/pdf/mupdf_guard.hpp"

namespace korvel::pdf {

using detail::guarded;
using detail::Held;

namespace {

// MuPDF reports through these; the program's output belongs to its front ends.
void ignore_message(void*, const char*) {}

// Warnings are kept from as far as a caller asks (a flag in the document).
void note_warning(void* user, const char* message);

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
  // Outlives the context, which allocates through it, and the page contents
  // that charge it.
  std::shared_ptr<detail::MemoryAccount> account;
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  pdf_page* page = nullptr;
  int page_index = -1;
  // Set when MuPDF reports that it padded data that ended early.
  bool data_padded = false;
  // Nesting heights of indirect resource dictionaries measured so far; pages
  // that share their resources are measured once.
  std::map<std::uintptr_t, int> resource_heights;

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
    // MuPDF walks a page's resources recursively when it loads and runs the
    // page; a nesting it could not survive makes the page unreadable here.
    if (resource_depth(index) > kMaxFormDepth) throw MupdfError("page resources are nested too deeply");
    pdf_page* loaded = nullptr;
    guarded(ctx, [&] { loaded = pdf_load_page(ctx, doc, index); });
    page = loaded;
    page_index = index;
    return page;
  }

  int resource_depth(int index);

  // An indirect reference to object `xref`: streams are loaded through it.
  pdf_obj* reference(int xref) {
    pdf_obj* obj = nullptr;
    guarded(ctx, [&] { obj = pdf_new_indirect(ctx, doc, xref, 0); });
    return obj;
  }
};

namespace {

void note_warning(void* user, const char* message) {
  auto* impl = static_cast<Document::Impl*>(user);
  if (message && std::strstr(message, "truncated")) impl->data_padded = true;
}

}  // namespace

// The longest chain of nested resource dictionaries of page `index` (its own,
// and those of its annotations' appearances): through forms and patterns,
// Type 3 fonts and soft-mask groups. Loops are not followed (MuPDF marks them
// too), shared dictionaries are measured once, and the walk needs no
// recursion; it stops as soon as the chain passes kMaxFormDepth.
int Document::Impl::resource_depth(int index) {
  // A node is one resource dictionary: indirect ones by object number,
  // direct ones by identity.
  struct Node {
    std::vector<pdf_obj*> children;
    std::size_t next = 0;
    int height = 0;
  };
  auto key_of = [&](pdf_obj* obj) {
    int indirect = 0, num = 0;
    guarded(ctx, [&] {
      indirect = pdf_is_indirect(ctx, obj);
      num = pdf_to_num(ctx, obj);
    });
    return indirect ? std::uintptr_t(num) * 2 + 1 : reinterpret_cast<std::uintptr_t>(pdf_resolve_indirect(ctx, obj)) * 2;
  };
  auto add_child = [&](std::vector<pdf_obj*>& out, pdf_obj* owner) {
    pdf_obj* res = nullptr;
    guarded(ctx, [&] { res = pdf_dict_get(ctx, owner, PDF_NAME(Resources)); });
    if (res) out.push_back(res);
  };
  auto children_of = [&](pdf_obj* res) {
    std::vector<pdf_obj*> out;
    const pdf_obj* names[] = {PDF_NAME(XObject), PDF_NAME(Pattern), PDF_NAME(Font)};
    for (const pdf_obj* name : names) {
      pdf_obj* dict = nullptr;
      int n = 0;
      guarded(ctx, [&] {
        dict = pdf_dict_get(ctx, res, const_cast<pdf_obj*>(name));
        n = pdf_dict_len(ctx, dict);
      });
      for (int i = 0; i < n; ++i) {
        pdf_obj* value = nullptr;
        guarded(ctx, [&] { value = pdf_dict_get_val(ctx, dict, i); });
        add_child(out, value);
      }
    }
    pdf_obj* states = nullptr;
    int n = 0;
    guarded(ctx, [&] {
      states = pdf_dict_get(ctx, res, PDF_NAME(ExtGState));
      n = pdf_dict_len(ctx, states);
    });
    for (int i = 0; i < n; ++i) {
      pdf_obj* group = nullptr;
      guarded(ctx, [&] {
        group = pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, states, i), PDF_NAME(SMask)), PDF_NAME(G));
      });
      if (group) add_child(out, group);
    }
    return out;
  };

  // The roots: the page's resources and those of its annotations' appearances.
  std::vector<pdf_obj*> roots;
  pdf_obj* page_obj = nullptr;
  int annots = 0;
  guarded(ctx, [&] {
    page_obj = pdf_lookup_page_obj(ctx, doc, index);
    annots = pdf_array_len(ctx, pdf_dict_get(ctx, page_obj, PDF_NAME(Annots)));
  });
  pdf_obj* page_resources = nullptr;
  guarded(ctx, [&] { page_resources = pdf_dict_get_inheritable(ctx, page_obj, PDF_NAME(Resources)); });
  if (page_resources) roots.push_back(page_resources);
  for (int a = 0; a < annots; ++a) {
    pdf_obj* normal = nullptr;
    int is_stream = 0, states = 0;
    guarded(ctx, [&] {
      normal = pdf_dict_getp(ctx, pdf_array_get(ctx, pdf_dict_get(ctx, page_obj, PDF_NAME(Annots)), a), "AP/N");
      is_stream = pdf_is_stream(ctx, normal);
      states = is_stream ? 0 : pdf_dict_len(ctx, normal);
    });
    if (is_stream) add_child(roots, normal);
    for (int i = 0; i < states; ++i) {
      pdf_obj* state = nullptr;
      guarded(ctx, [&] { state = pdf_dict_get_val(ctx, normal, i); });
      add_child(roots, state);
    }
  }

  std::map<std::uintptr_t, int> done;  // height of every finished direct dictionary
  std::set<std::uintptr_t> open;       // dictionaries on the current chain
  // Odd keys are object numbers, kept for later pages; even ones identities.
  auto heights = [&](std::uintptr_t key) -> std::map<std::uintptr_t, int>& {
    return key & 1 ? resource_heights : done;
  };
  int deepest = 0;
  for (pdf_obj* root : roots) {
    std::vector<std::pair<std::uintptr_t, Node>> stack;
    auto push = [&](pdf_obj* res) {
      const std::uintptr_t key = key_of(res);
      if (open.count(key)) return -1;  // a loop: not followed
      auto& known = heights(key);
      if (auto it = known.find(key); it != known.end()) return it->second;
      open.insert(key);
      stack.push_back({key, Node{children_of(res), 0, 0}});
      return 0;
    };
    if (const int known = push(root); known > 0) deepest = std::max(deepest, known);
    while (!stack.empty()) {
      if (int(stack.size()) > kMaxFormDepth) return int(stack.size());
      auto& [key, node] = stack.back();
      if (node.next < node.children.size()) {
        const int known = push(node.children[node.next++]);
        if (known > 0) node.height = std::max(node.height, known);
        continue;
      }
      const int height = node.height + 1;
      heights(key)[key] = height;
      open.erase(key);
      stack.pop_back();
      if (!stack.empty()) stack.back().second.height = std::max(stack.back().second.height, height);
      deepest = std::max(deepest, height);
      if (deepest > kMaxFormDepth) return deepest;
    }
  }
  return deepest;
}

Document::Document(const std::filesystem::path& path, std::size_t memory_limit) : impl_(std::make_unique<Impl>()) {
  impl_->account = std::make_shared<detail::MemoryAccount>(memory_limit);
  const fz_alloc_context allocator = impl_->account->allocator();
  const std::size_t store = std::min<std::size_t>(FZ_STORE_DEFAULT, memory_limit / 4);
  impl_->ctx = fz_new_context(&allocator, nullptr, store);
  if (!impl_->ctx) throw MupdfError("cannot create a MuPDF context");
  fz_context* ctx = impl_->ctx;
  fz_set_error_callback(ctx, ignore_message, nullptr);
  fz_set_warning_callback(ctx, note_warning, impl_.get());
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

bool Document::was_repaired() {
  int repaired = 0;
  guarded(impl_->ctx, [&] { repaired = pdf_was_repaired(impl_->ctx, impl_->doc); });
  return repaired != 0;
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

PageContent Document::page_content(int index) { return page_content(index, kDefaultMaxDrawingItems); }

PageContent Document::page_content(int index, std::size_t max_items) {
  pdf_page* page = impl_->load(index);
  return detail::run_page_content(impl_->ctx, &page->super, max_items, impl_->account);
}

int Document::page_object_number(int index) {
  fz_context* ctx = impl_->ctx;
  int num = 0;
  guarded(ctx, [&] { num = pdf_to_num(ctx, pdf_lookup_page_obj(ctx, impl_->doc, index)); });
  return num;
}

std::vector<int> Document::page_image_xrefs(int index) {
  fz_context* ctx = impl_->ctx;
  pdf_page* page = impl_->load(index);
  pdf_obj* resources = nullptr;
  guarded(ctx, [&] { resources = pdf_page_resources(ctx, page); });

  std::vector<int> xrefs;
  std::set<int> listed;
  // Resource dictionaries already entered: indirect ones by object number,
  // direct ones by identity (a loop always passes through an indirect object,
  // but a direct form has no number of its own to mark).
  std::set<int> entered_objects;
  std::set<const void*> entered_direct;
  auto enter = [&](pdf_obj* res) {
    int indirect = 0, num = 0;
    guarded(ctx, [&] {
      indirect = pdf_is_indirect(ctx, res);
      num = pdf_to_num(ctx, res);
    });
    return indirect ? entered_objects.insert(num).second : entered_direct.insert(res).second;
  };
  // Depth first through the resources, without recursion: images as they
  // come, forms entered in place.
  struct Level {
    pdf_obj* xobjects = nullptr;
    int count = 0;
    int next = 0;
  };
  std::vector<Level> stack;
  auto open_level = [&](pdf_obj* res) {
    Level level;
    guarded(ctx, [&] {
      level.xobjects = pdf_dict_get(ctx, res, PDF_NAME(XObject));
      level.count = pdf_dict_len(ctx, level.xobjects);
    });
    stack.push_back(level);
  };
  if (resources && enter(resources)) open_level(resources);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next >= level.count) {
      stack.pop_back();
      continue;
    }
    const int i = level.next++;
    pdf_obj* xobjects = level.xobjects;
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
    if (is_form && form_resources && int(stack.size()) <= kMaxFormDepth && enter(form_resources))
      open_level(form_resources);
  }
  return xrefs;
}

std::optional<DeclaredSize> Document::declared_image_size(int xref) {
  fz_context* ctx = impl_->ctx;
  HeldObj obj(ctx, impl_->reference(xref));
  int has_width = 0, has_height = 0, width = 0, height = 0, jpeg = 0;
  guarded(ctx, [&] {
    has_width = pdf_is_number(ctx, pdf_dict_get(ctx, obj.get(), PDF_NAME(Width)));
    has_height = pdf_is_number(ctx, pdf_dict_get(ctx, obj.get(), PDF_NAME(Height)));
    width = pdf_dict_get_int(ctx, obj.get(), PDF_NAME(Width));
    height = pdf_dict_get_int(ctx, obj.get(), PDF_NAME(Height));
    pdf_obj* filter = pdf_dict_get(ctx, obj.get(), PDF_NAME(Filter));
    if (pdf_is_array(ctx, filter) && pdf_array_len(ctx, filter) == 1) filter = pdf_array_get(ctx, filter, 0);
    jpeg = pdf_name_eq(ctx, filter, PDF_NAME(DCTDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(DCT));
  });
  if (!has_width || !has_height) return std::nullopt;
  DeclaredSize size{width, height};
  size.jpeg = jpeg != 0;
  return size;
}

// Whether the raw stream of image `xref` is too short to hold the samples the
// dictionary declares, at one component of its bits per component (a lower
// bound whatever the colour space), given the largest expansion of its filters.
// Filters without a bounded expansion (DCT, JPX, JBIG2, CCITT) answer false.
bool Document::samples_cannot_fit(int xref, const DeclaredSize& size) {
  fz_context* ctx = impl_->ctx;
  HeldObj obj(ctx, impl_->reference(xref));
  double expansion = 1.0;
  int bits = 1;
  bool bounded = true;
  guarded(ctx, [&] {
    pdf_obj* filter = pdf_dict_get(ctx, obj.get(), PDF_NAME(Filter));
    const int n = pdf_is_array(ctx, filter) ? pdf_array_len(ctx, filter) : filter ? 1 : 0;
    for (int i = 0; i < n; ++i) {
      pdf_obj* f = pdf_is_array(ctx, filter) ? pdf_array_get(ctx, filter, i) : filter;
      if (pdf_name_eq(ctx, f, PDF_NAME(FlateDecode)) || pdf_name_eq(ctx, f, PDF_NAME(Fl))) expansion *= 1032.0;
      else if (pdf_name_eq(ctx, f, PDF_NAME(LZWDecode)) || pdf_name_eq(ctx, f, PDF_NAME(LZW))) expansion *= 4096.0;
      else if (pdf_name_eq(ctx, f, PDF_NAME(RunLengthDecode)) || pdf_name_eq(ctx, f, PDF_NAME(RL))) expansion *= 128.0;
      else if (pdf_name_eq(ctx, f, PDF_NAME(ASCII85Decode)) || pdf_name_eq(ctx, f, PDF_NAME(A85))) expansion *= 4.0;
      else if (pdf_name_eq(ctx, f, PDF_NAME(ASCIIHexDecode)) || pdf_name_eq(ctx, f, PDF_NAME(AHx))) expansion *= 1.0;
      else bounded = false;
    }
    const int bpc = pdf_dict_get_int(ctx, obj.get(), PDF_NAME(BitsPerComponent));
    if (bpc > 0) bits = bpc;
  });
  if (!bounded) return false;
  fz_buffer* raw = nullptr;
  guarded(ctx, [&] { raw = pdf_load_raw_stream_number(ctx, impl_->doc, xref); });
  HeldBuffer held(ctx, raw);
  unsigned char* data = nullptr;
  const double available = double(fz_buffer_storage(ctx, raw, &data)) * expansion + 4096.0;
  const double needed = std::ceil(double(size.width) * bits / 8.0) * double(size.height);
  return needed > available;
}

std::vector<std::uint8_t> Document::extract_image(int xref, std::int64_t max_pixels) {
  fz_context* ctx = impl_->ctx;
  const auto declared = declared_image_size(xref);
  if (!declared || declared->width <= 0 || declared->height <= 0)
    throw MupdfError("image declares no size");
  if (declared->width * declared->height > max_pixels) throw MupdfError("image too large to extract");

  HeldObj obj(ctx, impl_->reference(xref));
  if (samples_cannot_fit(xref, *declared)) throw MupdfError("image stream is too short for its size");
  fz_image* loaded = nullptr;
  guarded(ctx, [&] { loaded = pdf_load_image(ctx, impl_->doc, obj.get()); });
  HeldImage image(ctx, loaded);
  if (std::int64_t(loaded->w) * std::int64_t(loaded->h) > max_pixels)
    throw MupdfError("image too large to extract");

  fz_compressed_buffer* compressed = nullptr;
  guarded(ctx, [&] { compressed = fz_compressed_image_buffer(ctx, loaded); });
  if (compressed && compressed->params.type == FZ_IMAGE_JPEG && compressed->buffer)
    return buffer_bytes(ctx, compressed->buffer);

  // Decoded first and encoded only when MuPDF did not have to pad the samples.
  impl_->data_padded = false;
  fz_pixmap* pixels = nullptr;
  guarded(ctx, [&] { pixels = fz_get_pixmap_from_image(ctx, loaded, nullptr, nullptr, nullptr, nullptr); });
  HeldPixmap held_pixels(ctx, pixels);
  if (impl_->data_padded) throw MupdfError("image data ends early");
  fz_buffer* png = nullptr;
  guarded(ctx, [&] { png = fz_new_buffer_from_pixmap_as_png(ctx, pixels, fz_default_color_params); });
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

std::size_t Document::memory_in_use() const { return impl_->account->used(); }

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
