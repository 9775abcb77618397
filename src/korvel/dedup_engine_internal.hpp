#pragma once
// Internals of the dedup engine's candidate policy, for its own file and its
// tests.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/dedup_engine.hpp"
#include "korvel/models.hpp"

namespace korvel::dedup_engine {

// Appends a copy of `evidence` with decision_reason = `reason` when the audit list is given.
void _record_policy_rejection(std::vector<Evidence>* rejection_audit, const Evidence& evidence,
                              const std::string& reason);

// The decision-basis sentence appended to accepted geometry matches (with its leading blank).
std::string _decision_basis(const Evidence& evidence);

// Content and layout checks of the legacy policy.
bool _same_row(const ImageItem& a, const ImageItem& b);
bool _minimum_repeated_area(const Match& match);
bool _two_dimensional_support(const Match& match);
// (passed, reason); every failure inside becomes (false, "内容复核失败").
std::pair<bool, std::string> _scientific_content_quality(const Match& match);

// Cross-channel tests of the legacy policy.
bool _channel_hint(const ImageItem& item);
bool _compatible_fluorescence_channels(const Match& match);

}  // namespace korvel::dedup_engine
