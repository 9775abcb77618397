#pragma once
// Working memory of a scan: one budget for the memory-heavy work in flight,
// the estimates every stage charges against it, the memory the machine still
// offers, and handing freed memory back to the system.
//
// The C library's allocator keeps memory that a thread freed for that thread's
// later use. Work spread over many threads therefore leaves the process holding
// the sum of every thread's own peak rather than the peak of the work running
// at once, unless that memory is handed back now and then.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::util {

// Working memory that the stages of one scan that detect local features
// (per-unit analysis with its internal-copy search, retrieval indexing, pair
// verification with its inset search) may take at once, together with the
// caches of the scan: what the work in flight and the cached values hold
// stays within it. The most a scan takes; less where the machine offers less
// (scan_memory_budget).
inline constexpr std::size_t WORKING_MEMORY_BYTES = 1073741824;
// What the program itself holds beside that budget: its code and libraries,
// the image units with their encoded bytes, the findings and the report
// being written.
inline constexpr std::uint64_t PROGRAM_MARGIN_BYTES = 268435456;
// Below this much memory on offer a scan does not start: what is left beside
// the program's own margin would not even hold the work of one ordinary figure.
inline constexpr std::uint64_t MIN_SCAN_MEMORY_BYTES = 629145600;
// The share of that budget the caches keep whatever work waits; work in
// flight takes at most the rest. Dropping every cached feature bank for one
// more task would make the following pairs detect them again, and more work
// at once leaves less headroom where memory is scarce.
inline constexpr std::size_t CACHE_FLOOR_BYTES = 536870912;

// The working-memory budget of a scan when the machine offers `offered` bytes
// (empty: it cannot tell): what is offered less PROGRAM_MARGIN_BYTES, at most
// WORKING_MEMORY_BYTES, never less than what MIN_SCAN_MEMORY_BYTES leaves.
std::size_t scan_memory_budget(std::optional<std::uint64_t> offered);
// The same for what the machine offers now (offered_memory_bytes).
std::size_t scan_memory_budget();
// The caches' floor within a budget: CACHE_FLOOR_BYTES, at most half of it.
std::size_t cache_floor_for(std::size_t budget);
// Whether the machine offers, beside the program's margin, the whole budget
// and its caches' floor again (or cannot tell): then the part of the floor the
// caches do not hold may serve work that fills them (Floor::Spare). Where it
// does not, what the stages really hold beyond their charges per pixel needs
// that part as headroom.
bool floor_is_spare(std::optional<std::uint64_t> offered, std::size_t budget);
// The room beside the budget for work too large for it (a rendered page's
// analysis, indexing or feature detection each need more than the whole budget
// by themselves): a quarter of what the machine offers beyond the budget and
// the program's margin. The rest is headroom for what the stages hold beyond
// their estimates (a rendered 30-page document peaked about a quarter above
// the bytes its work was charged) and for other scans sized from the same
// free memory at the same time: with half, one of two such scans started
// together was killed by the system within 17 s. None where the machine offers no more (a container
// with a tight limit) or cannot tell: such work then runs alone, as before.
std::size_t oversized_room(std::optional<std::uint64_t> offered, std::size_t budget);
// Whether a scan may start when the machine offers `offered` bytes (an
// unknown amount refuses nothing).
bool enough_memory_to_scan(std::optional<std::uint64_t> offered);
// The refusal of a scan that may not start: "内存不足", how much is offered and
// what to do.
std::string too_little_memory_message(std::uint64_t offered);

// Bytes per pixel of a unit that each stage needs while it works on the unit.
// SIFT's scale-space pyramid (an image doubled in size, several blurred and
// difference levels per octave, in floats) dominates wherever it runs.
struct StageBytesPerPixel {
  // Analysis: the internal-copy search (measured at about 220 bytes a pixel),
  // or the panel proposals alone.
  static constexpr std::size_t analysis = 240;
  static constexpr std::size_t panels = 16;
  // Retrieval indexing: decoded picture, masks, the float colour planes and
  // the SIFT pyramid of the keypoint banks being built (measured at about
  // 306 bytes a pixel on a rendered 2550 x 3300 page).
  static constexpr std::size_t indexing = 310;
  // Verification: detecting a unit's local features (about 170 bytes a pixel),
  // and matching and checking them (per pixel of each side).
  static constexpr std::size_t detection = 180;
  static constexpr std::size_t matching = 16;
  // The small-region pass: the unit's window sums (in doubles), gradients and
  // neighbour counts, and its candidate blocks (measured at 113 bytes a pixel
  // on a textured 2-megapixel figure where nearly every block is a candidate).
  static constexpr std::size_t micro = 128;
};

// One budget for the working memory of a scan (see WORKING_MEMORY_BYTES).
// A task asks for the bytes it needs before it starts (acquire) and gives them
// back when done (its Lease ends). Requests are served in the order they were
// made: a task waits, and every later one behind it, until the work in flight
// leaves room for it within budget - cache_floor (or the room its Floor
// allows); a task dearer than that on its own starts as soon as no other is
// in flight, so no request waits for ever. The counted caches give up entries
// (the lowest rank first, each its least recently used) whenever work is
// admitted or ends, until work in flight and cached bytes together fit the
// budget again, but they keep what they hold of cache_floor bytes while work
// is in flight. What the caches keep decides only how often a
// value is made again, never a result; admission changes only timing.
// Every member may be called from any thread. A cache's functions are called
// under this budget's lock: they may take the cache's own lock, and a cache
// must never call into the budget while it holds that lock.
//
// A task that learns only while it runs that it needs more (a feature
// detection on a cache miss) asks for it as a leaf: a leaf lease covers work
// that, once started, waits for nothing (no other lease, no other value being
// made). Leaves wait in an order of their own, ahead of every task not yet
// started, until the work in flight leaves room for them (the room of
// Floor::Spare); 
// when no other leaf runs, one starts at once. A task holding a lease may so wait for a leaf
// without ever blocking the budget: the running leaf always ends. The caches
// keep their floor beside a leaf that started beyond the room, so the work in
// flight and the caches then hold at most budget + that one leaf.
//
// What a scan keeps for as long as it runs beside its work (the image units'
// encoded bytes) is held (hold): it narrows the room of the work and of the
// caches alike, and never waits.
//
// Where the machine offers more than the budget, the budget may have a room
// beside it for oversized work (oversized_room): a task or leaf dearer than the
// whole budget (which it could only run alone within) starts there, in its
// turn, as soon as the oversized work already there leaves room for it, beside
// the ordinary work and the caches, which it does not touch. Several such
// units are then worked on at once instead of one at a time with the other
// cores idle. The machine must still offer such work's bytes when it starts,
// beside what the work already there was charged (what it offered when the
// budget was made may have been taken since). One
// too large for that room, or waiting for memory the machine does not offer,
// still starts alone once nothing else runs, as without the room.
class WorkingMemory {
 public:
  struct Cache {
    std::function<std::size_t()> bytes;         // bytes the cache holds now
    std::function<void(std::size_t)> trim_to;   // drop entries until at most this many bytes are held
    int rank = 0;                               // lower ranks give up their entries first
  };

  // The bytes one task holds while it runs; moving passes them on, the end
  // of the lease gives them back.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class WorkingMemory;
    enum class Kind : unsigned char { Work, Leaf, Held, OversizedWork, OversizedLeaf };
    Lease(WorkingMemory* memory, std::size_t bytes, Kind kind = Kind::Work) : memory_(memory), bytes_(bytes), kind_(kind) {}
    WorkingMemory* memory_ = nullptr;
    std::size_t bytes_ = 0;
    Kind kind_ = Kind::Work;
  };

  // A lease of at least this many bytes hands freed memory back to the system
  // when it ends (return_free_memory_beyond).
  static constexpr std::size_t TRIMMED_LEASE_BYTES = 67108864;

  // `offered_now` tells what the machine still offers (offered_memory_bytes);
  // with a room beside the budget, work starts there only while the machine
  // still offers its bytes and the program's margin: another program, or
  // another scan sized from the same memory, may have taken it since.
  explicit WorkingMemory(std::size_t budget = WORKING_MEMORY_BYTES, std::size_t cache_floor = CACHE_FLOOR_BYTES,
                         bool spare_floor = true, std::size_t oversized_room = 0,
                         std::function<std::optional<std::uint64_t>()> offered_now = {});
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // Counts a cache against the budget until forget() with the returned number.
  std::size_t count_cache(Cache cache);
  void forget_cache(std::size_t number);

  // How much of the caches' floor a request may use. `Reserved`: none, the work
  // in flight stays within budget - cache_floor. `Unheld`: the part of the floor
  // the caches do not hold now (the room is budget - min(cache_floor, cached)),
  // for work that fills no cache and runs while the caches are nearly empty
  // (the per-unit analysis before any feature is cached): keeping that part free
  // would only leave cores idle. `Spare`: as `Unheld` where the machine offers
  // the floor beyond the budget (floor_is_spare, given when the budget was
  // made), else as `Reserved`; for work that fills the caches early in a scan
  // (retrieval's indexing, feature detections).
  enum class Floor { Reserved, Unheld, Spare };

  // Blocks until `bytes` may start (see above); a request of 0 bytes starts at
  // once. The lease must end before the budget does.
  [[nodiscard]] Lease acquire(std::size_t bytes, Floor floor = Floor::Reserved);
  // Blocks until the leaf work of `bytes` may start (see above).
  [[nodiscard]] Lease acquire_leaf(std::size_t bytes);
  // As acquire, for work on a unit too large for the budget (too_large()),
  // whatever its own bytes: it runs in the room beside the budget where there
  // is one that can hold it, so that such units are worked on side by side
  // throughout.
  [[nodiscard]] Lease acquire_beside(std::size_t bytes);
  // Whether work of `bytes` is more than the whole budget (it could only ever
  // run alone within it).
  bool too_large(std::size_t bytes) const;
  // Holds `bytes` the scan keeps while the lease lasts (see above); at once.
  [[nodiscard]] Lease hold(std::size_t bytes);

  std::size_t budget() const { return budget_; }
  std::size_t cache_floor() const { return cache_floor_; }
  std::size_t oversized_room() const { return oversized_room_; }
  // Bytes of the oversized work in the room beside the budget now (not part
  // of in_flight()).
  std::size_t oversized_in_flight() const;
  // Bytes of the leases held now, the requests waiting now, and the bytes the
  // counted caches hold now.
  std::size_t in_flight() const;
  std::size_t waiting() const;
  std::size_t cached() const;
  // Leaf leases held now and leaf requests waiting now.
  std::size_t leaves_in_flight() const;
  std::size_t leaves_waiting() const;
  // Bytes held now (hold).
  std::size_t held() const;

 private:
  Lease acquire_in(std::size_t bytes, Floor floor, bool beside);
  void release(std::size_t bytes, Lease::Kind kind);
  // Trims the caches until they fit beside the work in flight (lock held).
  void fit_caches_locked();
  // Wakes the waiting requests, if any (lock held).
  void notify_waiters_locked();
  // The budget less what is held, and the caches' floor within it.
  std::size_t open_budget() const { return budget_ - std::min(held_, budget_); }
  std::size_t open_floor() const { return std::min(cache_floor_, open_budget()); }
  std::size_t work_room() const { return open_budget() - open_floor(); }
  std::size_t room_locked(Floor floor) const;
  std::size_t cached_locked() const;
  // Whether `bytes`, if more than `above`, fit beside the oversized work in
  // flight (and the machine still offers them).
  bool fits_oversized_locked(std::size_t bytes, std::size_t above) const;

  const std::size_t budget_;
  const std::size_t cache_floor_;
  const bool spare_floor_;
  const std::size_t oversized_room_;
  const std::function<std::optional<std::uint64_t>()> offered_now_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;
  std::size_t next_ticket_ = 0;  // handed to the next request
  std::size_t serving_ = 0;      // the request allowed to start next
  std::size_t leaves_ = 0;       // leaf leases held
  std::size_t leaf_bytes_ = 0;   // and their bytes
  std::size_t held_ = 0;
  std::size_t oversized_ = 0;         // bytes in the room beside the budget
  std::size_t oversized_leaves_ = 0;  // leaf leases among them
  std::size_t next_leaf_ticket_ = 0;
  std::size_t serving_leaf_ = 0;
  std::vector<std::pair<std::size_t, Cache>> caches_;  // by number, in ascending rank
  std::size_t next_cache_ = 0;
};

// The most working memory any single stage needs at once for a unit of
// `pixels` pixels: what scanning the unit needs, whatever else runs.
std::size_t unit_working_memory(std::int64_t pixels);
// What the process holds for such a unit at its peak: the stages hold about a
// quarter more than they are charged (a rendered 30-page document peaked that
// far above its charges). A unit is left out of a scan when this exceeds what
// the machine offers: charged alone within the offer, a rendered page was
// still killed in a 3 GB container.
std::size_t unit_peak_memory(std::int64_t pixels);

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

namespace memory {

// What the memory limit of the control group named in `own_groups` (a file
// in the form of /proc/self/cgroup) leaves above the group's anonymous
// memory, read below `mount` (the form of /sys/fs/cgroup): version 2
// (memory.max, memory.stat "anon") first, then version 1
// (memory/…/memory.limit_in_bytes, memory.stat "total_rss"), each in the
// group's own folder, else at the mount's root as inside a container. Empty
// where no limit is set or none can be read.
std::optional<std::uint64_t> _control_group_left(const std::filesystem::path& own_groups,
                                                 const std::filesystem::path& mount);

}  // namespace memory

}  // namespace korvel::util
