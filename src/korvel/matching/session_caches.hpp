#pragma once
// The caches of one scan session: everything kept between the pairs of a scan
// that was derived from the user's images (feature banks with their mirrored
// descriptors, retrieval's descriptor pyramids, the channel checks' medians,
// sparse-object planes and texture preparations). The engine owns one through
// its services and hands it to the modules it calls; nothing of it is
// process-wide, so it is gone with the engine, and clear() frees it at once.
//
// Every cache locks on its own; clear() may run beside look-ups (a value being
// computed meanwhile may still be stored).
#include <cstddef>
#include <optional>

#include "korvel/matching/candidates.hpp"
#include "korvel/matching/channel_texture.hpp"
#include "korvel/matching/geometry_internal.hpp"
#include "korvel/matching/preparation_cache.hpp"
#include "korvel/matching/sparse.hpp"
#include "korvel/util/memory.hpp"

namespace korvel::matching {

// The channel checks' memos (medians, sparse-object planes, texture preparations).
struct ChannelMemos {
  ArrayMemo<double> medians{MEDIAN_MEMO_BYTES, &median_cost};
  ArrayMemo<std::optional<sparse::SparsePlanes>> sparse_planes{sparse::PLANES_MEMO_BYTES, &sparse::planes_cost};
  ArrayMemo<std::optional<channel_texture::TexturePreparation>> texture_preparations{
      channel_texture::PREPARATION_MEMO_BYTES, &channel_texture::preparation_cost};
};

struct SessionCaches {
  // The working memory is sized from what the machine offers now
  // (util::scan_memory_budget), or given.
  SessionCaches();
  // Sized from what the machine offers (empty: it cannot tell).
  explicit SessionCaches(std::optional<std::uint64_t> offered);
  // With the floor's idle part spare or not (util::floor_is_spare) and a room
  // beside the budget for oversized work (util::oversized_room).
  explicit SessionCaches(std::size_t budget, bool spare_floor = true, std::size_t oversized_room = 0);
  ~SessionCaches();
  SessionCaches(const SessionCaches&) = delete;
  SessionCaches& operator=(const SessionCaches&) = delete;

  geometry::BankCache banks;
  DescriptorCache descriptors;
  ChannelMemos channels;
  // The scan's one working-memory budget; every cache above counts against
  // it (feature banks, the dearest to make again, give up entries last;
  // retrieval's pyramids, of no use once the pairs are chosen, first).
  util::WorkingMemory memory;

  // Ranks of the caches counted against `memory`: a lower rank gives up its
  // entries first.
  static constexpr int kPyramidRank = 0;
  static constexpr int kMemoRank = 1;
  static constexpr int kImageRank = 2;
  static constexpr int kBankRank = 3;

  // Drops every entry of every cache.
  void clear();
  // Entries held over all caches, and the bytes the byte-bounded ones hold.
  std::size_t entries() const;
  std::size_t bytes() const;

  // Sessions alive in this process and the entries they hold together (what a
  // privacy check asks: is anything derived from images still held?).
  static std::size_t live_sessions();
  static std::size_t live_entries();
};

}  // namespace korvel::matching
