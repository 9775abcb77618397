#pragma once
// Which task a scan's results belong to. Clearing the session ends the current
// task; a scan that was started before the clearing keeps running (it cannot
// be stopped), but when it ends its results belong to a task that no longer
// exists and must be dropped instead of refilling the cleared window.
//
// Use: begin_scan() when a scan starts, keep the ticket with the scan;
// clear() on every session clearing; when the scan ends, owns(ticket) says
// whether its results may be shown, and end_scan(ticket) marks it ended.
// GUI thread only; plain value state.
#include <cstdint>
#include <optional>

namespace korvel::app {

class TaskSession {
 public:
  using Ticket = std::uint64_t;

  Ticket begin_scan() {
    running_ = generation_;
    return generation_;
  }
  // Whether results of the scan with `ticket` belong to the current task.
  bool owns(Ticket ticket) const { return ticket == generation_; }
  void end_scan(Ticket ticket) {
    if (running_ == ticket) running_.reset();
  }
  void clear() { ++generation_; }
  // A scan is running (started and not ended), whichever task it belongs to.
  bool scan_running() const { return running_.has_value(); }
  // A scan is running whose results will be dropped.
  bool running_scan_discarded() const { return running_ && *running_ != generation_; }

 private:
  Ticket generation_ = 0;
  std::optional<Ticket> running_;
};

}  // namespace korvel::app
