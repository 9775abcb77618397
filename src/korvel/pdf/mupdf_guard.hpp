#pragma once
// Internal to korvel_pdf: the bridge between MuPDF's setjmp/longjmp errors and
// C++ exceptions. Only sources of this folder include it.
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <memory>

#include "korvel/pdf/document.hpp"
#include "korvel/pdf/memory_account.hpp"

namespace korvel::pdf::detail {

// Runs `body` inside fz_try and turns a MuPDF error into MupdfError (its
// memory error into OutOfMemory) after the try block has been left. The body may only call MuPDF and assign plain values
// to variables of the caller: it must not own objects with destructors and must
// not throw, since a MuPDF error leaves it by longjmp.
template <typename Body>
void guarded(fz_context* ctx, Body&& body) {
  int failed = 0;
  fz_try(ctx) { body(); }
  fz_catch(ctx) { failed = fz_caught(ctx) == FZ_ERROR_MEMORY ? 2 : 1; }
  if (failed == 2) throw OutOfMemory(fz_caught_message(ctx));
  if (failed) throw MupdfError(fz_caught_message(ctx));
}

// Owner of one MuPDF object; MuPDF's drop functions never throw.
template <typename T, void (*Drop)(fz_context*, T*)>
class Held {
 public:
  Held(fz_context* ctx, T* object) : ctx_(ctx), object_(object) {}
  ~Held() {
    if (object_) Drop(ctx_, object_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* get() const { return object_; }

 private:
  fz_context* ctx_;
  T* object_;
};

// Runs the page's content and its annotations through a recording device that
// keeps at most `max_items` records plus path commands, charging what it
// records to `account` (kRecordedItemBytes per record or command).
PageContent run_page_content(fz_context* ctx, fz_page* page, std::size_t max_items,
                             const std::shared_ptr<MemoryAccount>& account);

}  // namespace korvel::pdf::detail
