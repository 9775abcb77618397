#include "korvel/scan_options.hpp"

#include <cmath>

namespace korvel {

std::optional<ScanOptions::Problem> ScanOptions::check() const {
  // A similarity is a share: outside 0..1 every pair would pass or none.
  if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0) return Problem::kThresholdOutOfRange;
  if (!internal && !cross) return Problem::kNoScope;
  return std::nullopt;
}

wording::RequestedMode ScanOptions::mode_named(std::string_view word) {
  // Refuses the word with the one wording of an unknown mode.
  wording::canonical_mode(word, true, wording::UnknownMode::kRefuse);
  return *wording::requested_mode_of(word);
}

}  // namespace korvel
