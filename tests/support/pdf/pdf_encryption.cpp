/*
 * Saves a copy of a PDF encrypted with AES-128 under a user and an owner password, using a MuPDF
 * context that lives for one call; a MuPDF error is kept as a flag until that context is dropped,
 * then thrown.
 */
#include "support/document_fixtures.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

namespace korvel::testing {

void encrypt_pdf(const std::filesystem::path& plain, const std::filesystem::path& encrypted,
                 const std::string& user_password, const std::string& owner_password) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) throw std::runtime_error("no MuPDF context");
  const std::string in = plain.string(), out = encrypted.string();
  pdf_write_options options = pdf_default_write_options;
  options.do_encrypt = PDF_ENCRYPT_AES_128;
  // All bits set grants every permission.
  options.permissions = -1;
  std::snprintf(options.upwd_utf8, sizeof options.upwd_utf8, "%s", user_password.c_str());
  std::snprintf(options.opwd_utf8, sizeof options.opwd_utf8, "%s", owner_password.c_str());
  pdf_document* doc = nullptr;
  volatile int failed = 0;
  // fz_try is built on setjmp; without fz_var, `doc` could lose its value on an error.
  fz_var(doc);
  fz_try(ctx) {
    doc = pdf_open_document(ctx, in.c_str());
    pdf_save_document(ctx, doc, out.c_str(), &options);
  }
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  fz_catch(ctx) { failed = 1; }
  fz_drop_context(ctx);
  if (failed) throw std::runtime_error("encrypting the PDF failed");
}

}  // namespace korvel::testing
