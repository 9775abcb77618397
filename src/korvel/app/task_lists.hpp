#pragma once
// The lists of one task as the window and the scan worker hand them on: shared,
// never edited after they are made; a new task replaces the list objects.
#include <memory>
#include <vector>

#include "korvel/input/loader.hpp"
#include "korvel/models.hpp"

namespace korvel::app {

using ItemList = std::shared_ptr<const std::vector<ItemPtr>>;
using MatchList = std::shared_ptr<const std::vector<MatchPtr>>;
// The inputs a scan did not examine: discovery's records, then the scan's.
using SkippedList = std::shared_ptr<const std::vector<input::SkippedInput>>;

inline ItemList empty_items() { return std::make_shared<const std::vector<ItemPtr>>(); }
inline MatchList empty_matches() { return std::make_shared<const std::vector<MatchPtr>>(); }
inline SkippedList empty_skipped() { return std::make_shared<const std::vector<input::SkippedInput>>(); }

}  // namespace korvel::app
