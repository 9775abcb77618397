/*
 * Reads a PDF back through MuPDF so that tests can check its title, page sizes, text lines, fonts
 * and images, or render its pages. Both entry points make their own Context and walk the pages
 * inside fz_try. The read_ helpers fill one PdfPage and run under the fz_try of inspect_pdf, so a
 * MuPDF error in them ends the whole inspection. Errors leave as std::runtime_error, thrown after
 * the document is dropped.
 */
#include "support/pdf_inspection.hpp"

#include <stdexcept>
#include <string>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace korvel::testing {

namespace {

// Owns a MuPDF context and counts the warnings raised in it. The callback keeps a pointer to this
// object, so it must stay at one address; copying is deleted for that reason too.
struct Context {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  int warnings = 0;
  Context() {
    if (!ctx) throw std::runtime_error("no MuPDF context");
    fz_register_document_handlers(ctx);
    fz_set_warning_callback(
        ctx, [](void* user, const char*) { ++static_cast<Context*>(user)->warnings; }, this);
  }
  ~Context() { fz_drop_context(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

std::string name_of(fz_context* ctx, pdf_obj* obj) {
  const char* name = pdf_to_name(ctx, obj);
  return name ? name : "";
}

// The key depends on the font format, so having one of the three is enough to count as embedded.
bool descriptor_has_file(fz_context* ctx, pdf_obj* font) {
  pdf_obj* descriptor = pdf_dict_get(ctx, font, PDF_NAME(FontDescriptor));
  if (!descriptor) return false;
  return pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile)) || pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile2)) ||
         pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile3));
}

void read_fonts(fz_context* ctx, pdf_obj* resources, std::vector<PdfFont>& out) {
  pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
  for (int i = 0; i < pdf_dict_len(ctx, fonts); ++i) {
    pdf_obj* font = pdf_dict_get_val(ctx, fonts, i);
    PdfFont f;
    f.base_font = name_of(ctx, pdf_dict_get(ctx, font, PDF_NAME(BaseFont)));
    f.subtype = name_of(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)));
    pdf_obj* descendants = pdf_dict_get(ctx, font, PDF_NAME(DescendantFonts));
    // A composite font has no descriptor of its own: it sits on the descendant font, of which PDF
    // allows just one.
    f.embedded = descriptor_has_file(ctx, font) ||
                 (descendants && descriptor_has_file(ctx, pdf_array_get(ctx, descendants, 0)));
    out.push_back(std::move(f));
  }
}

void read_images(fz_context* ctx, pdf_document* doc, pdf_obj* resources, bool decode, std::vector<PdfImage>& out) {
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  for (int i = 0; i < pdf_dict_len(ctx, xobjects); ++i) {
    pdf_obj* obj = pdf_dict_get_val(ctx, xobjects, i);
    // Form XObjects share this dictionary and are passed over, along with images drawn inside
    // them.
    if (!pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Subtype)), PDF_NAME(Image))) continue;
    PdfImage image;
    image.width = pdf_dict_get_int(ctx, obj, PDF_NAME(Width));
    image.height = pdf_dict_get_int(ctx, obj, PDF_NAME(Height));
    // PDF allows a single filter name or an array of them; both end up as a list in the stored
    // order.
    pdf_obj* filter = pdf_dict_get(ctx, obj, PDF_NAME(Filter));
    if (pdf_is_array(ctx, filter)) {
      for (int k = 0; k < pdf_array_len(ctx, filter); ++k) image.filters.push_back(name_of(ctx, pdf_array_get(ctx, filter, k)));
    } else if (filter) {
      image.filters.push_back(name_of(ctx, filter));
    }
    // The raw stream is the data with its filters still applied, so a JPEG image yields the JPEG
    // file's bytes. They are copied before the buffer is dropped.
    fz_buffer* raw = pdf_load_raw_stream(ctx, obj);
    unsigned char* raw_data = nullptr;
    const std::size_t raw_size = fz_buffer_storage(ctx, raw, &raw_data);
    image.stored.assign(raw_data, raw_data + raw_size);
    fz_drop_buffer(ctx, raw);
    if (decode) {
      fz_image* loaded = pdf_load_image(ctx, doc, obj);
      fz_pixmap* pixmap = nullptr;
      fz_pixmap* rgb = nullptr;
      fz_var(pixmap);
      fz_var(rgb);
      fz_try(ctx) {
        pixmap = fz_get_pixmap_from_image(ctx, loaded, nullptr, nullptr, nullptr, nullptr);
        // Taken before the conversion, so it tells the image's own colour channels: 1 for gray,
        // even though `rgb` always gets 3.
        image.components = fz_pixmap_colorants(ctx, pixmap);
        rgb = fz_convert_pixmap(ctx, pixmap, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 0);
        const int w = fz_pixmap_width(ctx, rgb), h = fz_pixmap_height(ctx, rgb), n = fz_pixmap_components(ctx, rgb);
        const unsigned char* samples = fz_pixmap_samples(ctx, rgb);
        const std::ptrdiff_t stride = fz_pixmap_stride(ctx, rgb);
        image.rgb.reserve(static_cast<std::size_t>(w) * h * 3);
        // Rows are `stride` bytes apart and pixels `n` bytes apart; copying the first three of
        // each leaves the result tightly packed.
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) image.rgb.push_back(samples[y * stride + x * n + c]);
      }
      fz_always(ctx) {
        fz_drop_pixmap(ctx, rgb);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_image(ctx, loaded);
      }
      // Passes the error on to the fz_try in inspect_pdf once the pixmaps and the image are
      // released.
      fz_catch(ctx) { fz_rethrow(ctx); }
    }
    out.push_back(std::move(image));
  }
}

void read_text(fz_context* ctx, fz_page* page, PdfPage& out) {
  fz_stext_options options{};
  // Without the image flag the structured text would hold no image blocks, and image_boxes would
  // stay empty.
  options.flags = FZ_STEXT_PRESERVE_IMAGES | FZ_STEXT_PRESERVE_WHITESPACE;
  fz_stext_page* text = fz_new_stext_page_from_page(ctx, page, &options);
  for (fz_stext_block* block = text->first_block; block; block = block->next) {
    if (block->type == FZ_STEXT_BLOCK_IMAGE) {
      out.image_boxes.push_back({block->bbox.x0, block->bbox.y0, block->bbox.x1, block->bbox.y1});
      continue;
    }
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      PdfTextLine l;
      l.bbox = {line->bbox.x0, line->bbox.y0, line->bbox.x1, line->bbox.y1};
      l.dir_x = line->dir.x;
      l.dir_y = line->dir.y;
      // The origin is the baseline start of the first character; a line without characters keeps
      // the defaults of PdfTextLine.
      if (line->first_char) {
        l.origin_x = line->first_char->origin.x;
        l.origin_y = line->first_char->origin.y;
      }
      for (fz_stext_char* c = line->first_char; c; c = c->next) {
        char utf8[8];
        // fz_runetochar adds no terminator, so the returned length decides how much is appended.
        const int n = fz_runetochar(utf8, c->c);
        l.text.append(utf8, static_cast<std::size_t>(n));
      }
      out.lines.push_back(std::move(l));
    }
  }
  fz_drop_stext_page(ctx, text);
}

}  // namespace

// Each line ends with a newline, the last one included; a page without lines gives an empty
// string.
std::string PdfPage::text() const {
  std::string all;
  for (const auto& line : lines) all += line.text + "\n";
  return all;
}

// Goes page by page and returns only if all of them could be read. `decode_images` adds the pixels
// to the stored bytes of each image.
PdfInspection inspect_pdf(const std::filesystem::path& path, bool decode_images) {
  Context context;
  fz_context* ctx = context.ctx;
  PdfInspection result;
  pdf_document* doc = nullptr;
  fz_page* page = nullptr;
  bool failed = false;
  std::string reason;
  // `doc` and `page` change inside fz_try, and fz_var keeps their values for the cleanup after an
  // error.
  fz_var(doc);
  fz_var(page);
  fz_try(ctx) {
    doc = pdf_open_document(ctx, path.c_str());
    pdf_obj* info = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info));
    result.title = pdf_to_text_string(ctx, pdf_dict_get(ctx, info, PDF_NAME(Title)));
    const int count = pdf_count_pages(ctx, doc);
    for (int i = 0; i < count; ++i) {
      page = fz_load_page(ctx, &doc->super, i);
      PdfPage out;
      const fz_rect bounds = fz_bound_page(ctx, page);
      out.width = bounds.x1 - bounds.x0;
      out.height = bounds.y1 - bounds.y0;
      read_text(ctx, page, out);
      pdf_obj* resources = pdf_page_resources(ctx, reinterpret_cast<pdf_page*>(page));
      read_fonts(ctx, resources, out.fonts);
      read_images(ctx, doc, resources, decode_images, out.images);
      result.pages.push_back(std::move(out));
      fz_drop_page(ctx, page);
      // Cleared so that fz_always does not drop the same page a second time.
      page = nullptr;
    }
  }
  fz_always(ctx) {
    fz_drop_page(ctx, page);
    pdf_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    failed = true;
    // Copied into a string because the message belongs to the context.
    reason = fz_caught_message(ctx);
  }
  if (failed) throw std::runtime_error("MuPDF cannot read " + path.string() + ": " + reason);
  return result;
}

// Renders every page, saves it as a PNG if a folder is given, and returns how many warnings MuPDF
// raised, those from opening the file included.
int render_pdf_pages(const std::filesystem::path& path, double zoom,
                     const std::optional<std::filesystem::path>& png_folder) {
  Context context;
  fz_context* ctx = context.ctx;
  fz_document* doc = nullptr;
  fz_pixmap* pixmap = nullptr;
  bool failed = false;
  std::string reason;
  fz_var(doc);
  fz_var(pixmap);
  fz_try(ctx) {
    doc = fz_open_document(ctx, path.c_str());
    const int count = fz_count_pages(ctx, doc);
    for (int i = 0; i < count; ++i) {
      // Zoom 1 is one pixel per point: a 612 x 792 page at zoom 2 becomes 1224 x 1584. The final 0
      // asks for no alpha channel.
      pixmap = fz_new_pixmap_from_page_number(ctx, doc, i, fz_scale(static_cast<float>(zoom), static_cast<float>(zoom)),
                                              fz_device_rgb(ctx), 0);
      if (png_folder) {
        // MuPDF counts pages from 0, the file names from 1.
        const std::string file = (*png_folder / ("page-" + std::to_string(i + 1) + ".png")).string();
        fz_save_pixmap_as_png(ctx, pixmap, file.c_str());
      }
      fz_drop_pixmap(ctx, pixmap);
      pixmap = nullptr;
    }
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    failed = true;
    reason = fz_caught_message(ctx);
  }
  if (failed) throw std::runtime_error("MuPDF cannot render " + path.string() + ": " + reason);
  return context.warnings;
}

}  // namespace korvel::testing
