#pragma once
// Handing freed memory back to the system.
//
// The C library's allocator keeps memory that a thread freed for that thread's
// later use. Work spread over many threads therefore leaves the process holding
// the sum of every thread's own peak rather than the peak of the work running
// at once, unless that memory is handed back now and then.
namespace korvel::util {

// Returns the allocator's free memory to the system where the C library offers
// that (glibc: malloc_trim); does nothing elsewhere. Safe from any thread; it
// changes no allocation that is in use.
void return_free_memory();

}  // namespace korvel::util
