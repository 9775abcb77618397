// The counting allocator of a document's MuPDF context. Every block carries
// its size in a header in front of it, so that free and realloc know what to
// give back; the header is as wide as the strictest alignment, so the block
// MuPDF sees keeps malloc's alignment.
#include "korvel/pdf/memory_account.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace korvel::pdf::detail {
namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(std::size_t));

std::size_t& size_of_block(void* base) { return *static_cast<std::size_t*>(base); }
void* base_of(void* block) { return static_cast<unsigned char*>(block) - kHeader; }
void* block_of(void* base) { return static_cast<unsigned char*>(base) + kHeader; }

void* account_malloc(void* user, std::size_t size) {
  auto* account = static_cast<MemoryAccount*>(user);
  if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  const std::size_t total = size + kHeader;
  if (!account->charge(total)) return nullptr;
  void* base = std::malloc(total);
  if (!base) {
    account->release(total);
    return nullptr;
  }
  size_of_block(base) = size;
  return block_of(base);
}

void account_free(void* user, void* block) {
  if (!block) return;
  auto* account = static_cast<MemoryAccount*>(user);
  void* base = base_of(block);
  account->release(size_of_block(base) + kHeader);
  std::free(base);
}

// On failure the old block stays as it was, as realloc leaves it.
void* account_realloc(void* user, void* block, std::size_t size) {
  if (!block) return account_malloc(user, size);
  if (size == 0) {
    account_free(user, block);
    return nullptr;
  }
  auto* account = static_cast<MemoryAccount*>(user);
  if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  void* base = base_of(block);
  const std::size_t old_size = size_of_block(base);
  if (size > old_size && !account->charge(size - old_size)) return nullptr;
  void* moved = std::realloc(base, size + kHeader);
  if (!moved) {
    if (size > old_size) account->release(size - old_size);
    return nullptr;
  }
  if (size < old_size) account->release(old_size - size);
  size_of_block(moved) = size;
  return block_of(moved);
}

}  // namespace

bool MemoryAccount::charge(std::size_t bytes) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryAccount::release(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

fz_alloc_context MemoryAccount::allocator() noexcept {
  return fz_alloc_context{this, account_malloc, account_realloc, account_free};
}

std::shared_ptr<const void> Charge::share() {
  struct Held {
    std::shared_ptr<MemoryAccount> account;
    std::size_t bytes;
    ~Held() { account->release(bytes); }
  };
  auto held = std::make_shared<const Held>(account_, bytes_);
  bytes_ = 0;
  return held;
}

}  // namespace korvel::pdf::detail
