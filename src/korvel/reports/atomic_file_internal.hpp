#pragma once
// Test hooks of the atomic report writer: the points between the steps of a
// write, and the choice of the named temporary file where an unnamed one could
// be used. Not part of the contract.
#include "korvel/reports/atomic_file.hpp"

namespace korvel::reports::atomic_file {

enum class Step {
  BeforeLink,    // every byte is written and flushed; the target is untouched, an unnamed file still unnamed
  BeforeRename,  // the unnamed file has its hidden name; the target is not replaced yet
};

// Called when a write reaches a step; none by default. Any thread.
extern void (*step_hook)(Step);

// False makes every write use a named temporary file (true by default).
extern bool allow_unnamed;

}  // namespace korvel::reports::atomic_file
