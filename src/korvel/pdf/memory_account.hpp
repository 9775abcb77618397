#pragma once
// Internal to korvel_pdf: the bytes one document holds, counted against its
// limit. MuPDF allocates through the account's allocator, and the page
// contents recorded from the document charge it for as long as they are kept,
// so that neither can grow the process past what the document was given.
#include <mupdf/fitz.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace korvel::pdf::detail {

class MemoryAccount {
 public:
  explicit MemoryAccount(std::size_t limit) : limit_(limit) {}
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // Adds `bytes`; false, and nothing added, when that would pass the limit.
  bool charge(std::size_t bytes) noexcept;
  void release(std::size_t bytes) noexcept;
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

  // An allocator for fz_new_context whose blocks are charged here; a block
  // that would pass the limit is refused (MuPDF then empties its store and,
  // failing that, raises its memory error). The account must outlive the
  // context.
  fz_alloc_context allocator() noexcept;

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t limit_;
};

// Bytes charged by code outside MuPDF. What is added is released when the
// charge ends, unless it was handed on by share().
class Charge {
 public:
  explicit Charge(std::shared_ptr<MemoryAccount> account) : account_(std::move(account)) {}
  ~Charge() { account_->release(bytes_); }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  // False, and nothing added, when the account would pass its limit.
  bool add(std::size_t bytes) noexcept {
    if (!account_->charge(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  // Gives back bytes added before (at most all of them).
  void give_back(std::size_t bytes) noexcept {
    bytes = bytes < bytes_ ? bytes : bytes_;
    account_->release(bytes);
    bytes_ -= bytes;
  }
  // The bytes added so far as a handle that releases them when its last
  // copy ends; the charge itself is empty afterwards.
  std::shared_ptr<const void> share();

 private:
  std::shared_ptr<MemoryAccount> account_;
  std::size_t bytes_ = 0;
};

}  // namespace korvel::pdf::detail
