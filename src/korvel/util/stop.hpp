#pragma once
// Cooperative stopping of long work: the caller hands a std::stop_token down,
// and the work looks at it between its steps, at points where nothing half
// done is left behind. Work that honours a stop throws Stopped, so every layer
// above unwinds without a partial result; a default token never stops.
//
// Stopped is no std::exception on purpose: handlers that turn a failure into a
// rejection or a message (catch (const std::exception&)) let it pass.
#include <stop_token>

namespace korvel::util {

struct Stopped {};

inline void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Stopped{};
}

}  // namespace korvel::util
