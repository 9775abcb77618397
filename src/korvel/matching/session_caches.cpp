/*
 * Binds the caches of one scan to a single working-memory budget and keeps a process-wide register
 * of live sessions. The constructors lead to one that gives the memory object a byte counter, a
 * trimming callback and a rank for each group of caches. The register holds addresses under a
 * mutex, so entries can be totalled over sessions while others start or end.
 */
#include "korvel/matching/session_caches.hpp"

#include <mutex>
#include <unordered_set>

namespace korvel::matching {

namespace {

// The live sessions, by address only: the registry holds no cached data.
struct Registry {
  std::mutex mutex;
  std::unordered_set<const SessionCaches*> sessions;
};

Registry& registry() {
  // Never destroyed: an engine may still be torn down during exit.
  static auto* live = new Registry;
  return *live;
}

}  // namespace

SessionCaches::SessionCaches() : SessionCaches(util::offered_memory_bytes()) {}

SessionCaches::SessionCaches(std::optional<std::uint64_t> offered)
    : SessionCaches(util::scan_memory_budget(offered),
                    util::floor_is_spare(offered, util::scan_memory_budget(offered)),
                    util::oversized_room(offered, util::scan_memory_budget(offered))) {}

SessionCaches::SessionCaches(std::size_t budget, bool spare_floor, std::size_t oversized_room)
    : memory(budget, util::cache_floor_for(budget), spare_floor, oversized_room,
             [] { return util::offered_memory_bytes(); }) {
  banks.memory = &memory;
  memory.count_cache({[this] { return banks.bytes(); }, [this](std::size_t bytes) { banks.trim_to(bytes); }, kBankRank});
  memory.count_cache({[this] { return channels.medians.used() + channels.sparse_planes.used() + channels.texture_preparations.used(); },
                      [this](std::size_t bytes) {
                        // The dearer memos to remake keep theirs longest.
                        std::size_t left = bytes;
                        // Grants each memo what is left of the allowance, in call order. With 100
                        // bytes allowed and 70, 50 and 20 in use, the texture preparations keep
                        // 70, the planes 30 and the medians 0.
                        const auto keep = [&left](auto& memo) {
                          const std::size_t used = memo.used();
                          const std::size_t kept = std::min(used, left);
                          memo.trim_to(kept);
                          left -= kept;
                        };
                        keep(channels.texture_preparations);
                        keep(channels.sparse_planes);
                        keep(channels.medians);
                      },
                      kMemoRank});
  memory.count_cache({[this] { return descriptors.bytes(); },
                      [this](std::size_t bytes) { descriptors.trim_to(bytes); }, kPyramidRank});
  // Registered last, when every member is ready to be counted by another thread.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sessions.insert(this);
}

SessionCaches::~SessionCaches() {
  Registry& r = registry();
  // Erased in the destructor's body, before any member is destroyed, and under the lock
  // live_entries holds while counting, so no half-destroyed cache is read.
  std::lock_guard lock(r.mutex);
  r.sessions.erase(this);
}

std::size_t SessionCaches::live_sessions() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.sessions.size();
}

std::size_t SessionCaches::live_entries() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::size_t total = 0;
  // Caches are queried with the registry lock held, so cache code must not wait for that lock
  // while holding its own.
  for (const SessionCaches* session : r.sessions) total += session->entries();
  return total;
}

void SessionCaches::clear() {
  banks.clear();
  descriptors.clear();
  channels.medians.cache_clear();
  channels.sparse_planes.cache_clear();
  channels.texture_preparations.cache_clear();
}

std::size_t SessionCaches::entries() const {
  return banks.size() + descriptors.size() + channels.medians.size() + channels.sparse_planes.size() +
         channels.texture_preparations.size();
}

std::size_t SessionCaches::bytes() const {
  return banks.bytes() + descriptors.bytes() + channels.medians.used() + channels.sparse_planes.used() +
         channels.texture_preparations.used();
}

}  // namespace korvel::matching
