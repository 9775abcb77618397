#include "korvel/util/memory.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <unistd.h>
#endif

namespace korvel::util {

std::size_t unit_working_memory(std::int64_t pixels) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, pixels));
  using B = StageBytesPerPixel;
  return n * std::max({B::analysis, B::indexing, B::detection + 2 * B::matching});
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::size_t resident_memory() {
#if defined(__linux__)
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#else
  return 0;
#endif
}

bool return_free_memory_beyond(std::size_t slack) {
  static std::mutex mutex;
  static std::size_t after_last_trim = 0;
  std::unique_lock lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // another thread is trimming right now
  const std::size_t resident = resident_memory();
  if (resident != 0 && resident <= after_last_trim + slack) return false;
  return_free_memory();
  after_last_trim = resident_memory();
  return true;
}

}  // namespace korvel::util
