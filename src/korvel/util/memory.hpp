#pragma once
// Working memory of a scan: one budget for the memory-heavy work in flight,
// the estimates every stage charges against it, the memory the machine still
// offers, and handing freed memory back to the system.
//
// The C library's allocator keeps memory that a thread freed for that thread's
// later use. Work spread over many threads therefore leaves the process holding
// the sum of every thread's own peak rather than the peak of the work running
// at once, unless that memory is handed back now and then.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvel::util {

// Working memory that the stages of one scan that detect local features
// (per-unit analysis with its internal-copy search, retrieval indexing, pair
// verification with its inset search) may take at once, besides their caches.
inline constexpr std::size_t WORKING_MEMORY_BYTES = 536870912;

// Bytes per pixel of a unit that each stage needs while it works on the unit.
// SIFT's scale-space pyramid (an image doubled in size, several blurred and
// difference levels per octave, in floats) dominates wherever it runs.
struct StageBytesPerPixel {
  // Analysis: the internal-copy search (measured at about 220 bytes a pixel),
  // or the panel proposals alone.
  static constexpr std::size_t analysis = 240;
  static constexpr std::size_t panels = 16;
  // Retrieval indexing: decoded picture, masks and the pyramid being built.
  static constexpr std::size_t indexing = 160;
  // Verification: detecting a unit's local features (about 170 bytes a pixel),
  // and matching and checking them (per pixel of each side).
  static constexpr std::size_t detection = 180;
  static constexpr std::size_t matching = 16;
};

// The most working memory any single stage needs at once for a unit of
// `pixels` pixels: what scanning the unit needs, whatever else runs.
std::size_t unit_working_memory(std::int64_t pixels);

// Returns the allocator's free memory to the system where the C library offers
// that (glibc: malloc_trim); does nothing elsewhere. Safe from any thread; it
// changes no allocation that is in use.
void return_free_memory();

// The process's resident memory in bytes (0 where the system cannot tell).
std::size_t resident_memory();

// return_free_memory() only when the resident memory grew by more than `slack`
// bytes since the last time this trimmed: trimming walks every arena and costs
// system time, wasted while little was freed. Safe from any thread (one trim
// at a time). Returns whether it trimmed.
inline constexpr std::size_t FREE_MEMORY_SLACK = 134217728;
bool return_free_memory_beyond(std::size_t slack = FREE_MEMORY_SLACK);

// Bytes this process can still obtain, read afresh on each call: the smallest
// of the memory the system reports available (Linux: MemAvailable), what the
// address-space limit (RLIMIT_AS) leaves above the process's present size, and
// what the memory limit of its control group (version 1 or 2) leaves above the
// group's anonymous memory. Empty when none of them can be read (then nothing
// is refused for memory).
std::optional<std::uint64_t> offered_memory_bytes();

}  // namespace korvel::util
