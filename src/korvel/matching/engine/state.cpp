// The engine's state: its settings and caches counted against the session's
// working memory, the rejection audit and the clearing of what it keeps.
#include "korvel/matching/engine/state.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "korvel/wording.hpp"

namespace korvel::matching::engine {

// Sets up an engine's state from scan settings, routes its rejection records and empties its
// caches. Both constructors end in the one taking ScanOptions, which settles the limit and the
// mode and, given a session, registers the image caches with the session's memory count. A
// thread-local pair set by EntryAudit decides whether audit_rejection() fills the buffer of the
// entry being verified or the state's own list.
ScanOptions options_of(double threshold, std::int64_t max_results, std::string_view mode, bool high_precision,
                       bool internal, bool cross, bool comprehensive) {
  return {.threshold = threshold,
          .max_results = max_results,
          .mode = ScanOptions::mode_named(mode),
          .high_precision = high_precision,
          .internal = internal,
          .cross = cross,
          .comprehensive = comprehensive};
}

EngineState::EngineState(double threshold_, std::int64_t max_results_, std::string_view mode_, bool high_precision_,
                         bool internal_, bool cross_, bool comprehensive_, EngineServices services_)
    : EngineState(options_of(threshold_, max_results_, mode_, high_precision_, internal_, cross_, comprehensive_),
                  std::move(services_)) {}

// A negative limit is stored as 0. The body reads the member `services`, because the parameter has
// already been moved from.
EngineState::EngineState(const ScanOptions& options, EngineServices services_)
    : threshold(options.threshold),
      max_results(std::max<std::int64_t>(0, options.max_results)),
      requested_mode(options.mode),
      mode(wording::canonical_mode(options.mode, options.high_precision)),
      high_precision(options.high_precision),
      internal(options.internal),
      cross(options.cross),
      comprehensive(options.comprehensive),
      services(std::move(services_)) {
  if (!services.session) return;
  // The release function below captures this copy, so the session outlives the registration.
  const std::shared_ptr<SessionCaches> session = services.session;
  // Both callbacks capture `this`, so the state must keep its address; its mutex members already
  // rule out copying and moving.
  const std::size_t number = session->memory.count_cache(
      {[this] { return static_cast<std::size_t>(caches.bytes()); },
       [this](std::size_t bytes) { caches.trim_to(static_cast<std::int64_t>(bytes)); }, SessionCaches::kImageRank});
  // A shared_ptr built with a deleter runs it even for a null pointer. As the last member, it is
  // destroyed first, so the callbacks are withdrawn while `caches` still exists.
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

// `buffer` must outlive this object, since only its address is kept.
EntryAudit::EntryAudit(const EngineState& state, std::vector<Evidence>& buffer)
    : previous_state_(t_audit_state), previous_buffer_(t_audit_buffer) {
  t_audit_state = &state;
  t_audit_buffer = &buffer;
}

EntryAudit::~EntryAudit() {
  // Restoring the earlier pair instead of clearing it lets audits nest; destroy them on the thread
  // that made them, innermost first.
  t_audit_state = previous_state_;
  t_audit_buffer = previous_buffer_;
}

void audit_rejection(EngineState& state, Evidence record) {
  // Comparing the state keeps another engine's records, raised on this same thread, out of the
  // buffer.
  if (t_audit_state == &state && t_audit_buffer != nullptr) {
    t_audit_buffer->push_back(std::move(record));
  } else {
    state.rejection_audit.push_back(std::move(record));
  }
}

void clear_session_caches(EngineState& state) {
  state.caches.clear();
  if (state.services.session) state.services.session->clear();
  // The entries hold their units by shared pointer, so this also gives up those references.
  state.small_units.clear();
}

}  // namespace korvel::matching::engine
