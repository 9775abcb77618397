#pragma once
// A cold start for tests that compare scans: the caches a scan fills and that
// outlive one engine (the process-wide memos of the matching code) are emptied,
// so the run after it computes every value again instead of reading the
// earlier run's. Caches that belong to an engine start cold with a new engine.
namespace korvel::testing {

void clear_scan_caches();

}  // namespace korvel::testing
