// Image streams of a PDF replaced by JPEG through MuPDF: one context per call,
// every MuPDF call guarded, the encoder run outside MuPDF's error handling.
#include "korvel/pdf/jpeg_images.hpp"

#include <cstring>
#include <string>

#include "korvel/pdf/mupdf_guard.hpp"

namespace korvel::pdf {

using detail::guarded;
using detail::Held;

namespace {

// Walks the object numbers of a PDF opened from memory, swaps eligible image streams for encoder
// output and serialises the changed document into a new byte vector. plain_samples decides
// eligibility and copies the decoded bytes out; replace_stream puts the JPEG under the same object
// number, so references from pages stay valid. MuPDF objects that outlive a guarded block leave it
// as plain pointers and go straight to Held owners, which free them if a later step throws.
void ignore_message(void*, const char*) {}

using HeldContext = std::unique_ptr<fz_context, decltype(&fz_drop_context)>;
using HeldStream = Held<fz_stream, fz_drop_stream>;
using HeldDocument = Held<pdf_document, pdf_drop_document>;
using HeldBuffer = Held<fz_buffer, fz_drop_buffer>;
using HeldObj = Held<pdf_obj, pdf_drop_obj>;
using HeldOutput = Held<fz_output, fz_drop_output>;

// The samples of image object `num` when they are plain 8-bit gray or RGB
// compressed without loss (or not at all); components 0 otherwise.
ImageSamples plain_samples(fz_context* ctx, pdf_document* doc, int num) {
  ImageSamples image;
  int eligible = 0;
  guarded(ctx, [&] {
    if (!pdf_obj_num_is_stream(ctx, doc, num)) return;
    // The loaded dictionary is a reference of its own, so the inner try drops it on success and on
    // error before the error travels on to guarded.
    pdf_obj* dict = pdf_load_object(ctx, doc, num);
    fz_try(ctx) {
      pdf_obj* filter = pdf_dict_get(ctx, dict, PDF_NAME(Filter));
      pdf_obj* space = pdf_dict_get(ctx, dict, PDF_NAME(ColorSpace));
      // No Filter means raw samples. A Filter written as an array is not a name, so such an image
      // is left alone even if FlateDecode is its sole entry.
      const bool lossless = !filter || pdf_name_eq(ctx, filter, PDF_NAME(FlateDecode));
      const bool gray = pdf_name_eq(ctx, space, PDF_NAME(DeviceGray));
      const bool rgb = pdf_name_eq(ctx, space, PDF_NAME(DeviceRGB));
      if (pdf_name_eq(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Subtype)), PDF_NAME(Image)) && lossless &&
          (gray || rgb) && pdf_dict_get_int(ctx, dict, PDF_NAME(BitsPerComponent)) == 8 &&
          !pdf_dict_get_bool(ctx, dict, PDF_NAME(ImageMask)) && !pdf_dict_get(ctx, dict, PDF_NAME(SMask)) &&
          !pdf_dict_get(ctx, dict, PDF_NAME(Mask)) && !pdf_dict_get(ctx, dict, PDF_NAME(Decode)) &&
          !pdf_dict_get(ctx, dict, PDF_NAME(DecodeParms))) {
        image.width = pdf_dict_get_int(ctx, dict, PDF_NAME(Width));
        image.height = pdf_dict_get_int(ctx, dict, PDF_NAME(Height));
        image.components = gray ? 1 : 3;
        eligible = image.width > 0 && image.height > 0;
      }
    }
    fz_always(ctx) { pdf_drop_obj(ctx, dict); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  // An image with a zero or negative size already has components set, so a fresh result is
  // returned to give the caller its 0.
  if (!eligible) return {};
  fz_buffer* raw = nullptr;
  guarded(ctx, [&] { raw = pdf_load_stream_number(ctx, doc, num); });
  HeldBuffer held(ctx, raw);
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, raw, &data);
  // Widening before multiplying keeps the product out of int arithmetic. A 100 by 50 RGB image
  // must decode to exactly 15000 bytes.
  const std::size_t expected =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * image.components;
  if (size != expected) throw MupdfError("image object " + std::to_string(num) + " holds fewer samples than it declares");
  // Copied while held still owns the buffer, since data points into its storage.
  image.samples.assign(data, data + size);
  return image;
}

void replace_stream(fz_context* ctx, pdf_document* doc, int num, const std::vector<std::uint8_t>& jpeg) {
  fz_buffer* buffer = nullptr;
  guarded(ctx, [&] { buffer = fz_new_buffer_from_copied_data(ctx, jpeg.data(), jpeg.size()); });
  HeldBuffer held_buffer(ctx, buffer);
  pdf_obj* ref = nullptr;
  guarded(ctx, [&] { ref = pdf_new_indirect(ctx, doc, num, 0); });
  HeldObj held_ref(ctx, ref);
  guarded(ctx, [&] {
    pdf_dict_put(ctx, ref, PDF_NAME(Filter), PDF_NAME(DCTDecode));
    pdf_dict_del(ctx, ref, PDF_NAME(DecodeParms));
    // The last argument says the bytes are already encoded as Filter states; with 0 MuPDF would
    // remove Filter and the JPEG would be read as raw samples.
    pdf_update_stream(ctx, doc, ref, buffer, 1);
  });
}

}  // namespace

std::vector<std::uint8_t> store_images_as_jpeg(std::span<const std::uint8_t> pdf, const JpegEncoder& encode) {
  // Declared first so that it is destroyed last: the owners below need the context to drop their
  // objects.
  HeldContext context(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT), &fz_drop_context);
  if (!context) throw MupdfError("cannot create a MuPDF context");
  fz_context* ctx = context.get();
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  fz_set_error_callback(ctx, ignore_message, nullptr);
  fz_stream* stream = nullptr;
  // The stream reads the caller's bytes in place, so pdf must stay valid until the document is
  // written.
  guarded(ctx, [&] { stream = fz_open_memory(ctx, pdf.data(), pdf.size()); });
  HeldStream held_stream(ctx, stream);
  pdf_document* doc = nullptr;
  guarded(ctx, [&] { doc = pdf_open_document_with_stream(ctx, stream); });
  HeldDocument held_doc(ctx, doc);
  int count = 0;
  guarded(ctx, [&] { count = pdf_xref_len(ctx, doc); });
  // Object 0 heads the free list of the cross-reference table and is never an image.
  for (int num = 1; num < count; ++num) {
    const ImageSamples image = plain_samples(ctx, doc, num);
    if (image.components == 0) continue;
    // The encoder runs between guarded blocks, so its exceptions unwind normally through the
    // owners.
    replace_stream(ctx, doc, num, encode(image));
  }
  fz_buffer* out = nullptr;
  guarded(ctx, [&] { out = fz_new_buffer(ctx, pdf.size()); });
  HeldBuffer held_out(ctx, out);
  fz_output* output = nullptr;
  guarded(ctx, [&] { output = fz_new_output_with_buffer(ctx, out); });
  {
    HeldOutput held_output(ctx, output);
    // Streams are written as they stand: the new JPEG ones and Qt's
    // compressed fonts and pages alike.
    pdf_write_options options = pdf_default_write_options;
    guarded(ctx, [&] {
      // Closing finishes the output and may fail, so it happens under the guard; the drop at the
      // end of the scope could not report an error.
      pdf_write_document(ctx, doc, output, &options);
      fz_close_output(ctx, output);
    });
  }
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, out, &data);
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace korvel::pdf
