/*
 * Empties the channel, bank and descriptor caches of the matching code together, so that later
 * lookups find nothing stored.
 */
#include "support/cold_caches.hpp"

#include "korvel/matching/candidates_internal.hpp"
#include "korvel/matching/geometry_internal.hpp"
#include "korvel/matching/preparation_cache.hpp"

namespace korvel::testing {

void clear_scan_caches() {
  matching::clear_channel_caches();
  matching::geometry::BANK_CACHE.clear();
  matching::candidates::clear_descriptor_cache();
}

}  // namespace korvel::testing
