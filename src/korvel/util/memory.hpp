#pragma once
// Memory of the machine as this process sees it.
//
// Handing freed memory back: the C library's allocator keeps memory that a
// thread freed for that thread's later use. Work spread over many threads
// therefore leaves the process holding the sum of every thread's own peak
// rather than the peak of the work running at once, unless that memory is
// handed back now and then.
//
// Memory on offer: a unit whose analysis needs more than the process can still
// obtain would end the process (the kernel's out-of-memory killer, or an
// allocation failure deep inside a library); it is better left out up front.
#include <cstdint>
#include <optional>

namespace korvel::util {

// Returns the allocator's free memory to the system where the C library offers
// that (glibc: malloc_trim); does nothing elsewhere. Safe from any thread; it
// changes no allocation that is in use.
void return_free_memory();

// Bytes this process can still obtain, read afresh on each call: the smallest
// of the memory the system reports available (Linux: MemAvailable), what the
// address-space limit (RLIMIT_AS) leaves above the process's present size, and
// what the memory limit of its control group (version 1 or 2) leaves above the
// group's anonymous memory. Empty when none of them can be read (then nothing
// is refused for memory).
std::optional<std::uint64_t> offered_memory_bytes();

// Working memory of analysing one image unit of `pixels` pixels: its largest
// per-unit stage, the search for copies inside the unit (measured at about 220
// bytes per pixel), with some room.
inline constexpr std::uint64_t kUnitAnalysisBytesPerPixel = 240;
inline std::uint64_t unit_working_memory_bytes(std::int64_t pixels) {
  return pixels <= 0 ? 0 : static_cast<std::uint64_t>(pixels) * kUnitAnalysisBytesPerPixel;
}

}  // namespace korvel::util
