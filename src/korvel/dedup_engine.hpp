#pragma once
// The scan facade of the desktop program and the policy layer of a scan: which
// candidate matches of the matching engine the user sees, with which risk
// grade and wording, and why the others were rejected.
//
// - DedupEngine runs one matching engine, applies the policy of its mode to the
//   engine's matches, then appends the same-field-of-view reviews of the panels
//   (which no policy filters). It catches nothing: the engine's construction
//   error and every error of a scan (engine, policy, review, progress callback)
//   reach the caller, with no partial result. One facade serves one scan at a
//   time, on the caller's thread.
// - CandidatePolicy holds the bounds; for_mode gives the "accuracy" and
//   "balanced" presets, a default-built record is the legacy policy.
// - apply_candidate_policy accepts or rejects each match; a rejected one leaves
//   a copy of its evidence, with a lower-case reason code in decision_reason,
//   in the caller's audit list. Rejections are results, not errors.
// - Evidence whose geometry values are not finite is rejected (never graded).
//
// Errors: for_mode throws std::invalid_argument for an unknown mode; nothing
// else here throws on well-formed records (the pixel checks of the legacy
// policy turn every failure into a rejection). Everything is pure apart from
// the matches it accepts and the audit list it appends to; any thread.
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/matching/engine.hpp"
#include "korvel/models.hpp"
#include "korvel/scan_options.hpp"

namespace korvel {

// The bounds of the candidate policy. Built by field name (designated
// initialisers); fields left out keep the legacy defaults.
struct CandidatePolicy {
  double minimum_coverage = 0.15;
  double minimum_inlier_ratio = 0.5;
  double minimum_phash_similarity = 0.5;
  double high_coverage = 0.5;
  double high_inlier_ratio = 0.7;
  double medium_coverage = 0.25;
  double medium_inlier_ratio = 0.5;
  std::optional<std::int64_t> max_candidates;  // cap on the accepted list; negative drops from the end
  std::optional<wording::Mode> mode;           // the mode's rules; none (or an unknown mode): legacy rules
  std::int64_t minimum_inlier_count = 0;
  double minimum_dispersion = 0.0;
  double maximum_cycle_error = std::numeric_limits<double>::infinity();
  double minimum_effective_coverage = 0.0;

  // The accuracy or balanced preset; a value outside the two modes throws
  // std::invalid_argument("mode must be 'accuracy' or 'balanced'").
  static CandidatePolicy for_mode(wording::Mode mode);

  friend bool operator==(const CandidatePolicy&, const CandidatePolicy&) = default;
};

// High, medium or low ("高", "中", "低") from the evidence's coverage and inlier ratio against the
// policy's high and medium bounds (inclusive; NaN grades "低").
wording::RiskGrade grade_risk(const Match& match, const CandidatePolicy& policy);

// The explanation the legacy policy writes into an accepted match.
std::string describe_match(const Match& match, bool registration = false);

// The accepted matches, graded and ordered strongest first, capped by
// max_candidates. Without a policy the legacy policy applies. Each rejected
// candidate appends one audit copy of its evidence to `rejection_audit` when
// it is given. Accepted matches are moved from `matches` and modified in
// place (risk, explanation; legacy: transformation); rejected ones are not.
std::vector<Match> apply_candidate_policy(std::vector<Match> matches,
                                          const std::optional<CandidatePolicy>& policy = std::nullopt,
                                          std::vector<Evidence>* rejection_audit = nullptr);

// Words in unit names that mark a fluorescence channel, stain or merged view.
inline const std::set<std::string> CHANNEL_WORDS = {
    "red",  "green", "blue",  "channel", "merge",  "merged", "dapi", "fitc",
    "tritc", "pkh26", "acan", "runx2",   "nuclei", "细胞核", "通道", "合并"};

// Whether a match registers two distinct channel panels of one figure that
// stand in one row, named as channels, labelled as a registration by the
// engine, or laid out like channel panels.
bool is_cross_channel_registration(const Match& match);

// One desktop scan: the matching engine, the candidate policy of the mode and
// the same-field-of-view review.
class DedupEngine {
 public:
  // The engine takes `options`, except that a `max_results` of 0 reaches it as
  // 100000. The policy is `policy` when given, else the preset of the
  // canonical mode ("balanced" for "balanced" and for "local" without high
  // precision, "accuracy" otherwise).
  explicit DedupEngine(const ScanOptions& options, std::optional<CandidatePolicy> policy = std::nullopt);
  // The same choices one by one: `max_results` absent is 0; `mode` as its word
  // ("accuracy", "balanced", "article", "cross", "local"; others are refused
  // as the engine refuses them).
  explicit DedupEngine(double threshold = ScanOptions{}.threshold,
                       std::optional<std::int64_t> max_results = std::nullopt,
                       std::string_view mode = wording::requested_mode_word(ScanOptions{}.mode),
                       bool high_precision = ScanOptions{}.high_precision, bool internal = ScanOptions{}.internal,
                       bool cross = ScanOptions{}.cross, std::optional<CandidatePolicy> policy = std::nullopt);

  // The accepted matches in the policy's order, then the review matches. With
  // a callback the facade adds the phases ("同视野核验与结果整理", 0, 0) and
  // ("核验完成", 1, 1) after the engine's own. Throws util::Stopped, with no
  // result, when `stop` is requested before it returns.
  std::vector<Match> scan(const std::vector<ItemPtr>& items, const matching::ProgressFn& progress = {},
                          std::stop_token stop = {});

  // The engine's rejections of the last scan, then the policy's; a new list on every call.
  std::vector<Evidence> rejection_audit() const;

  const CandidatePolicy& policy() const { return policy_; }
  const matching::DuplicateEngine& engine() const { return engine_; }

 private:
  CandidatePolicy policy_;
  matching::DuplicateEngine engine_;
  std::vector<Evidence> policy_rejection_audit_;
};

}  // namespace korvel
