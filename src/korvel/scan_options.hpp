#pragma once
// The user's choices for one scan, as one record: the command line, the
// window's scan and settings pages and both engines take it. Its defaults are
// the program's defaults wherever a front end shows or stores one. Plain data,
// no state; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/wording.hpp"

namespace korvel {

struct ScanOptions {
  // What check() refuses, in the order it looks; each front end words it.
  enum class Problem : std::uint8_t {
    kThresholdOutOfRange,  // not a finite number from 0 to 1
    kNoScope,              // internal and cross checking both off
  };

  // The similarity a geometric match must reach (a share, 0..1). Matches
  // scoring down to max(0.55, threshold - 0.12) are still kept.
  double threshold = 0.72;
  // Stored by the engine (at least 0) and shown by nothing; it limits no
  // result. The desktop scan passes 0, which its engine stores as 100000.
  std::int64_t max_results = 200;
  // The mode asked for; the engine maps it to its verification mode.
  wording::RequestedMode mode = wording::RequestedMode::kAccuracy;
  // Stricter suppression of false positives (and accuracy for "local").
  bool high_precision = true;
  // Look for copies inside one image unit (pairs within one figure).
  bool internal = true;
  // Look for copies across image units.
  bool cross = true;
  // Verify every allowed pair, not only a budgeted selection of them.
  bool comprehensive = true;

  // The first value no front end accepts, or nothing.
  std::optional<Problem> check() const;

  // The requested mode a word names (exactly); a word outside the five throws
  // std::invalid_argument("mode must be accuracy, balanced, article, cross or
  // local"), as the engines' constructors that take a word do.
  static wording::RequestedMode mode_named(std::string_view word);

  friend bool operator==(const ScanOptions&, const ScanOptions&) = default;
};

}  // namespace korvel
