#include "korvel/util/memory.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <cstdlib>  // defines __GLIBC__ on glibc systems
#include <fstream>
#include <string>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace korvel::util {

std::size_t unit_working_memory(std::int64_t pixels) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, pixels));
  using B = StageBytesPerPixel;
  return n * std::max({B::analysis, B::indexing, B::detection + 2 * B::matching});
}

std::size_t unit_peak_memory(std::int64_t pixels) {
  const std::size_t charged = unit_working_memory(pixels);
  return charged + charged / 4;
}

std::size_t scan_memory_budget(std::optional<std::uint64_t> offered) {
  if (!offered) return WORKING_MEMORY_BYTES;
  const std::uint64_t least = MIN_SCAN_MEMORY_BYTES - PROGRAM_MARGIN_BYTES;
  const std::uint64_t left = *offered > PROGRAM_MARGIN_BYTES ? *offered - PROGRAM_MARGIN_BYTES : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, least, WORKING_MEMORY_BYTES));
}

std::size_t scan_memory_budget() { return scan_memory_budget(offered_memory_bytes()); }

std::size_t cache_floor_for(std::size_t budget) { return std::min(CACHE_FLOOR_BYTES, budget / 2); }

bool floor_is_spare(std::optional<std::uint64_t> offered, std::size_t budget) {
  if (!offered) return true;
  return *offered >= PROGRAM_MARGIN_BYTES + budget + cache_floor_for(budget);
}

std::size_t oversized_room(std::optional<std::uint64_t> offered, std::size_t budget) {
  if (!offered) return 0;
  const std::uint64_t taken = PROGRAM_MARGIN_BYTES + budget;
  return *offered > taken ? static_cast<std::size_t>((*offered - taken) / 4) : 0;
}

bool enough_memory_to_scan(std::optional<std::uint64_t> offered) {
  return !offered || *offered >= MIN_SCAN_MEMORY_BYTES;
}

std::string too_little_memory_message(std::uint64_t offered) {
  const auto megabytes = [](std::uint64_t bytes) { return std::to_string(bytes / 1048576) + " MB"; };
  return "内存不足：本机现在只能为这次检查提供约 " + megabytes(offered) + " 内存，至少需要 " +
         megabytes(MIN_SCAN_MEMORY_BYTES) + "，检查没有开始。请关闭其他占用内存的程序，或放宽内存限制后重试。";
}

WorkingMemory::Lease::Lease(Lease&& other) noexcept : memory_(other.memory_), bytes_(other.bytes_), kind_(other.kind_) {
  other.memory_ = nullptr;
  other.bytes_ = 0;
}

WorkingMemory::Lease& WorkingMemory::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (memory_) memory_->release(bytes_, kind_);
    memory_ = other.memory_;
    bytes_ = other.bytes_;
    kind_ = other.kind_;
    other.memory_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

WorkingMemory::Lease::~Lease() {
  if (memory_) memory_->release(bytes_, kind_);
}

WorkingMemory::WorkingMemory(std::size_t budget, std::size_t cache_floor, bool spare_floor, std::size_t oversized_room,
                             std::function<std::optional<std::uint64_t>()> offered_now)
    : budget_(budget),
      cache_floor_(std::min(cache_floor, budget)),
      spare_floor_(spare_floor),
      oversized_room_(oversized_room),
      offered_now_(std::move(offered_now)) {}

std::size_t WorkingMemory::count_cache(Cache cache) {
  std::lock_guard lock(mutex_);
  const std::size_t number = next_cache_++;
  const auto at = std::upper_bound(caches_.begin(), caches_.end(), cache.rank,
                                   [](int rank, const auto& entry) { return rank < entry.second.rank; });
  caches_.emplace(at, number, std::move(cache));
  return number;
}

void WorkingMemory::forget_cache(std::size_t number) {
  std::lock_guard lock(mutex_);
  std::erase_if(caches_, [&](const auto& entry) { return entry.first == number; });
}

std::size_t WorkingMemory::cached_locked() const {
  std::size_t held = 0;
  for (const auto& entry : caches_) held += entry.second.bytes();
  return held;
}

std::size_t WorkingMemory::room_locked(Floor floor) const {
  if (floor == Floor::Reserved || (floor == Floor::Spare && !spare_floor_)) return work_room();
  return open_budget() - std::min(open_floor(), cached_locked());
}

bool WorkingMemory::fits_oversized_locked(std::size_t bytes, std::size_t above) const {
  if (!(bytes > above && oversized_ <= oversized_room_ && bytes <= oversized_room_ - oversized_)) return false;
  if (!offered_now_) return true;
  const std::optional<std::uint64_t> offered = offered_now_();
  // What the work already started beside the budget was charged is counted
  // again: much of it may not be allocated yet, and the machine's figure
  // shows only what is.
  return !offered || *offered >= PROGRAM_MARGIN_BYTES + static_cast<std::uint64_t>(bytes) + oversized_;
}

WorkingMemory::Lease WorkingMemory::acquire(std::size_t bytes, Floor floor) { return acquire_in(bytes, floor, false); }

WorkingMemory::Lease WorkingMemory::acquire_beside(std::size_t bytes) {
  // A room too small ever to hold it (a container with a little to spare) leaves
  // it ordinary work: waiting there for the whole scan to go idle would be slower.
  return acquire_in(bytes, Floor::Reserved, oversized_room_ >= bytes);
}

bool WorkingMemory::too_large(std::size_t bytes) const { return bytes > budget_; }

WorkingMemory::Lease WorkingMemory::acquire_in(std::size_t bytes, Floor floor, bool beside) {
  if (bytes == 0) return Lease(nullptr, 0);
  std::unique_lock lock(mutex_);
  const std::size_t ticket = next_ticket_++;
  bool oversized = false;
  changed_.wait(lock, [&] {
    if (ticket != serving_) return false;
    const bool idle = in_flight_ == 0 && oversized_ == 0;
    // Leaves come first: they are owed to tasks already running.
    if (!idle && next_leaf_ticket_ != serving_leaf_) return false;
    const std::size_t room = room_locked(floor);
    if (fits_oversized_locked(bytes, beside ? 0 : budget_)) return oversized = true;
    if (idle) return true;
    if (beside) return false;  // work beside the budget waits for room there
    return in_flight_ <= room && bytes <= room - in_flight_;
  });
  ++serving_;
  if (oversized) {
    oversized_ += bytes;
    notify_waiters_locked();
    return Lease(this, bytes, Lease::Kind::OversizedWork);
  }
  in_flight_ += bytes;
  fit_caches_locked();
  notify_waiters_locked();  // the next request may fit as well
  return Lease(this, bytes);
}

WorkingMemory::Lease WorkingMemory::acquire_leaf(std::size_t bytes) {
  if (bytes == 0) return Lease(nullptr, 0);
  std::unique_lock lock(mutex_);
  const std::size_t ticket = next_leaf_ticket_++;
  bool oversized = false;
  changed_.wait(lock, [&] {
    if (ticket != serving_leaf_) return false;
    // Where the machine offers it, what the caches do not hold of their floor
    // is room for a leaf too: detections early in a scan, while the caches are
    // nearly empty, run side by side.
    const std::size_t room = room_locked(Floor::Spare);
    if (fits_oversized_locked(bytes, budget_)) return oversized = true;
    if (leaves_ == 0 && oversized_leaves_ == 0) return true;
    return in_flight_ <= room && bytes <= room - in_flight_;
  });
  ++serving_leaf_;
  if (oversized) {
    ++oversized_leaves_;
    oversized_ += bytes;
    notify_waiters_locked();
    return Lease(this, bytes, Lease::Kind::OversizedLeaf);
  }
  ++leaves_;
  leaf_bytes_ += bytes;
  in_flight_ += bytes;
  fit_caches_locked();
  notify_waiters_locked();
  return Lease(this, bytes, Lease::Kind::Leaf);
}

WorkingMemory::Lease WorkingMemory::hold(std::size_t bytes) {
  if (bytes == 0) return Lease(nullptr, 0);
  std::lock_guard lock(mutex_);
  held_ += bytes;
  fit_caches_locked();
  return Lease(this, bytes, Lease::Kind::Held);
}

void WorkingMemory::release(std::size_t bytes, Lease::Kind kind) {
  {
    std::lock_guard lock(mutex_);
    switch (kind) {
      case Lease::Kind::Held:
        held_ -= std::min(bytes, held_);
        notify_waiters_locked();
        return;
      case Lease::Kind::OversizedLeaf:
        oversized_leaves_ -= std::min<std::size_t>(1, oversized_leaves_);
        [[fallthrough]];
      case Lease::Kind::OversizedWork:
        // Beside the budget: the caches and the ordinary work are not concerned.
        oversized_ -= std::min(bytes, oversized_);
        break;
      case Lease::Kind::Leaf:
        leaves_ -= std::min<std::size_t>(1, leaves_);
        leaf_bytes_ -= std::min(bytes, leaf_bytes_);
        [[fallthrough]];
      case Lease::Kind::Work:
        in_flight_ -= std::min(bytes, in_flight_);
        // What the ended task added to the caches was covered by its lease so far.
        fit_caches_locked();
        break;
    }
    notify_waiters_locked();
  }
  // A large task freed its memory on this thread's own arena: handed back now,
  // not when its result is taken back (which may wait behind slower tasks), the
  // process holds what the work in flight holds rather than every thread's peak.
  if (bytes >= TRIMMED_LEASE_BYTES) return_free_memory_beyond();
}

void WorkingMemory::notify_waiters_locked() {
  // Only requests wait on the condition; with short tasks on every core, waking
  // every thread at each release when none waits is most of the cost.
  if (next_ticket_ != serving_ || next_leaf_ticket_ != serving_leaf_) changed_.notify_all();
}

void WorkingMemory::fit_caches_locked() {
  // Admission keeps ordinary work within budget - cache_floor, so the caches
  // keep their floor; an oversized task running alone may take them all. A
  // leaf that started beyond the room leaves them their floor: the caches
  // would otherwise be emptied by every large detection, and what they drop
  // is detected again.
  std::size_t allowed = open_budget() - std::min(in_flight_, open_budget());
  if (in_flight_ - std::min(leaf_bytes_, in_flight_) <= work_room()) allowed = std::max(allowed, open_floor());
  std::size_t held = cached_locked();
  for (const auto& entry : caches_) {
    if (held <= allowed) break;
    const std::size_t own = entry.second.bytes();
    const std::size_t excess = held - allowed;
    entry.second.trim_to(own > excess ? own - excess : 0);
    const std::size_t left = entry.second.bytes();
    held -= own - std::min(own, left);
  }
}

std::size_t WorkingMemory::oversized_in_flight() const {
  std::lock_guard lock(mutex_);
  return oversized_;
}

std::size_t WorkingMemory::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t WorkingMemory::waiting() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

std::size_t WorkingMemory::cached() const {
  std::lock_guard lock(mutex_);
  return cached_locked();
}

std::size_t WorkingMemory::leaves_in_flight() const {
  std::lock_guard lock(mutex_);
  return leaves_;
}

std::size_t WorkingMemory::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t WorkingMemory::leaves_waiting() const {
  std::lock_guard lock(mutex_);
  return next_leaf_ticket_ - serving_leaf_;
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

namespace {

// The number in a one-value file such as a control group's memory.max; empty
// for "max", a missing file or anything else.
std::optional<std::uint64_t> number_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (...) {
    return std::nullopt;
  }
}

// A named value of a control group's memory.stat, in bytes.
std::optional<std::uint64_t> stat_value(const std::filesystem::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == name) return value;
  return std::nullopt;
}

#if defined(__linux__)
std::optional<std::uint64_t> system_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> address_space_left() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(in >> pages)) return std::nullopt;
  const std::uint64_t used = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}
#endif

}  // namespace

namespace memory {

std::optional<std::uint64_t> _control_group_left(const std::filesystem::path& own_groups,
                                                 const std::filesystem::path& mount) {
  std::ifstream in(own_groups);
  std::string line, unified, legacy;
  bool has_unified = false, has_legacy = false;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) {
      unified = line.substr(3);
      has_unified = true;
    }
    // A version 1 line names its controllers, "memory" among them.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos || first == 0) continue;
    std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",memory,") != std::string::npos) {
      legacy = line.substr(second + 1);
      has_legacy = true;
    }
  }
  const auto left = [](const std::optional<std::uint64_t>& cap, const std::optional<std::uint64_t>& used)
      -> std::optional<std::uint64_t> {
    if (!cap) return std::nullopt;
    const std::uint64_t taken = used.value_or(0);
    return *cap > taken ? *cap - taken : 0;
  };
  const auto below = [](const std::filesystem::path& root, const std::string& group) {
    std::filesystem::path folder = root;
    if (!group.empty() && group != "/") folder /= std::filesystem::path(group).relative_path();
    return folder;
  };
  if (has_unified) {
    for (const std::filesystem::path& base : {below(mount, unified), mount}) {
      if (const std::optional<std::uint64_t> cap = number_in(base / "memory.max"))
        return left(cap, stat_value(base / "memory.stat", "anon"));
    }
  }
  if (!has_legacy) return std::nullopt;
  for (const std::filesystem::path& base : {below(mount / "memory", legacy), mount / "memory"}) {
    const std::optional<std::uint64_t> cap = number_in(base / "memory.limit_in_bytes");
    if (!cap) continue;
    if (*cap >= (std::uint64_t{1} << 62)) return std::nullopt;  // no limit set
    return left(cap, stat_value(base / "memory.stat", "total_rss"));
  }
  return std::nullopt;
}

}  // namespace memory

std::optional<std::uint64_t> offered_memory_bytes() {
  std::optional<std::uint64_t> offered;
#if defined(__linux__)
  for (const std::optional<std::uint64_t>& bound :
       {system_available(), address_space_left(),
        memory::_control_group_left("/proc/self/cgroup", "/sys/fs/cgroup")})
    if (bound) offered = offered ? std::min(*offered, *bound) : *bound;
#endif
  return offered;
}

}  // namespace korvel::util
