// The engine's state: its settings and caches counted against the session's
// working memory, the rejection audit and the clearing of what it keeps.
#include "korvel/matching/engine/state.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "korvel/wording.hpp"

namespace korvel::matching::engine {

EngineState::EngineState(double threshold_, std::int64_t max_results_, std::string_view mode_, bool high_precision_,
                         bool internal_, bool cross_, bool comprehensive_, EngineServices services_)
    : threshold(threshold_),
      max_results(std::max<std::int64_t>(0, max_results_)),
      // A word outside the five throws in canonical_mode, so the fallback of
      // the requested mode is never kept.
      requested_mode(wording::requested_mode_of(mode_).value_or(wording::RequestedMode::kAccuracy)),
      mode(wording::canonical_mode(mode_, high_precision_, wording::UnknownMode::kRefuse)),
      high_precision(high_precision_),
      internal(internal_),
      cross(cross_),
      comprehensive(comprehensive_),
      services(std::move(services_)) {
  if (!services.session) return;
  const std::shared_ptr<SessionCaches> session = services.session;
  const std::size_t number = session->memory.count_cache(
      {[this] { return static_cast<std::size_t>(caches.bytes()); },
       [this](std::size_t bytes) { caches.trim_to(static_cast<std::int64_t>(bytes)); }, SessionCaches::kImageRank});
  image_caches_counted =
      std::shared_ptr<void>(nullptr, [session, number](void*) { session->memory.forget_cache(number); });
}

util::WorkingMemory& working_memory(EngineState& state, util::WorkingMemory& own) {
  return state.services.session ? state.services.session->memory : own;
}

namespace {

// The audit buffer this thread fills, and for which engine state.
thread_local const EngineState* t_audit_state = nullptr;
thread_local std::vector<Evidence>* t_audit_buffer = nullptr;

}  // namespace

EntryAudit::EntryAudit(const EngineState& state, std::vector<Evidence>& buffer)
    : previous_state_(t_audit_state), previous_buffer_(t_audit_buffer) {
  t_audit_state = &state;
  t_audit_buffer = &buffer;
}

EntryAudit::~EntryAudit() {
  t_audit_state = previous_state_;
  t_audit_buffer = previous_buffer_;
}

void audit_rejection(EngineState& state, Evidence record) {
  if (t_audit_state == &state && t_audit_buffer != nullptr) {
    t_audit_buffer->push_back(std::move(record));
  } else {
    state.rejection_audit.push_back(std::move(record));
  }
}

void clear_session_caches(EngineState& state) {
  state.caches.clear();
  if (state.services.session) state.services.session->clear();
  state.small_units.clear();
}

}  // namespace korvel::matching::engine
