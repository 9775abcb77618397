#pragma once
// The matching engine: one scan turns the image units of a task into verified,
// consolidated matches.
//
// Contract:
// - Construction fails with std::invalid_argument "mode must be accuracy,
//   balanced, article, cross or local" for any other mode word (compared
//   exactly: no case folding, no trimming).
// - scan() spreads its per-unit stages, the pair scoring and the pair
//   verification over the machine's hardware threads and gives exactly what one
//   thread gives: the same matches in the same order, the same rejection audit,
//   the same progress reports and the same error. While a scan runs, OpenCV's
//   own thread pool is held at one thread (restored when the last running scan
//   ends).
// - Before its analysis, every input unit is opened once, and a unit whose
//   analysis would need more memory than the machine offers is not: a unit
//   that fails either way is left out of the scan (skipped_inputs() says which
//   and why) and the scan goes on with the others, whose results do not
//   change. Which units are left out does not depend on the worker count.
//   Running out of memory while opening passes on. A unit that opened at the
//   start but fails to be read later (its file deleted, cut short or replaced
//   meanwhile) is left out the same way: the scan then runs again, from the
//   start, without it (progress reports start over).
// - A scan given a stop token ends early once a stop is requested: between the
//   tasks of its stages and inside the long loops of a pair's verification it
//   looks at the token, and at the first look after the request it throws
//   util::Stopped, with no partial result (a stop requested while scan() has
//   not returned yet never gives results). The next scan starts afresh. A scan
//   that is not stopped gives exactly what it gives without a token.
// - Otherwise scan() catches nothing: a read failure that no unit accounts for
//   once the units are opened again, a verifier's argument error or an
//   exception thrown by the progress callback ends the scan and reaches the
//   caller, with no partial result; of several failing pairs, the error of the
//   first in queue order. The next scan starts afresh.
// - Progress reports are (phase, done, total), made on the calling thread only,
//   with `done` never going back within a phase; a total of 0 means the phase
//   has no countable length. Without a callback nothing is reported.
// - Two scans of the same units give the same matches in the same order, with
//   or without a callback.
// - One engine must not run two scans at the same time; its per-scan state
//   (rejection audit, field-review items, caches) has no lock. Distinct engines
//   share nothing of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/input/loader.hpp"
#include "korvel/models.hpp"
#include "korvel/scan_options.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching {

using wording::Mode;

using ProgressFn = std::function<void(std::string_view phase, std::int64_t done, std::int64_t total)>;

namespace engine {
struct EngineState;
}

class DuplicateEngine {
 public:
  // Fails only on an unknown mode word (see ScanOptions::mode_named); the
  // options are not checked (a threshold outside 0..1 passes all or nothing).
  explicit DuplicateEngine(const ScanOptions& options);
  // The same choices one by one, `mode` as its word.
  explicit DuplicateEngine(double threshold = ScanOptions{}.threshold,
                           std::int64_t max_results = ScanOptions{}.max_results,
                           std::string_view mode = wording::requested_mode_word(ScanOptions{}.mode),
                           bool high_precision = ScanOptions{}.high_precision, bool internal = ScanOptions{}.internal,
                           bool cross = ScanOptions{}.cross, bool comprehensive = ScanOptions{}.comprehensive);
  ~DuplicateEngine();
  DuplicateEngine(DuplicateEngine&&) noexcept;
  DuplicateEngine& operator=(DuplicateEngine&&) noexcept;
  DuplicateEngine(const DuplicateEngine&) = delete;
  DuplicateEngine& operator=(const DuplicateEngine&) = delete;

  // The matches of one scan, consolidated and ordered. `items` is not changed.
  // Throws util::Stopped when `stop` is requested before it returns.
  std::vector<Match> scan(const std::vector<ItemPtr>& items, const ProgressFn& progress = {},
                          std::stop_token stop = {});

  double threshold() const;
  std::int64_t max_results() const;  // stored (at least 0); limits nothing
  wording::RequestedMode requested_mode() const;
  Mode mode() const;  // the verification mode of the request
  bool high_precision() const;
  bool internal() const;
  bool cross() const;
  bool comprehensive() const;
  // Rejected candidates of the last scan, in the order of rejection.
  const std::vector<Evidence>& rejection_audit() const;
  // The analysis items of the last scan when internal checking is on, else empty.
  const std::vector<ItemPtr>& field_review_items() const;
  // Input units the last scan left out, each with its Chinese reason: the
  // units' memory refusals first, then the units that did not open, each in
  // input order.
  const std::vector<input::SkippedInput>& skipped_inputs() const;

 private:
  std::unique_ptr<engine::EngineState> state_;
};

}  // namespace korvel::matching
