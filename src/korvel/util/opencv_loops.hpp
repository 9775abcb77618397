#pragma once
// Who may spread OpenCV's own loops (cv::parallel_for_) over the cores.
//
// A scan runs its units on workers of its own, so while any scan runs OpenCV's
// loops stay on the thread that called them: the two pools do not compete for
// the cores and no result can depend on how OpenCV split a loop. One kind of
// work is let out of that rule: a feature detection on a large image. A page
// rendered whole needs seconds and gigabytes for one detection, the budget
// lets only one or two such units run at once, and the other cores would sit
// idle. Inside a SharedLoops scope the calling thread's OpenCV loops may run
// on a pool of this module's threads. The detectors whose loops are let out
// give the same keypoints and descriptors however their loops are split (each
// stripe writes only its own rows or levels, and the keypoints are sorted
// before they are kept); tests compare them with the one-thread run.
//
// Mechanics. install_opencv_loop_pool() hands OpenCV a parallel backend of
// ours (once per process; later calls do nothing). It should run early in
// main, before any other thread uses OpenCV, because OpenCV does not guard
// the switch; a ScanLoops installs it too where main did not. The pool serves
// one loop at a time: OpenCV itself runs a loop started while another is
// under way on the caller, and so does the pool. Outside every scan the pool
// serves every caller with all its threads, as OpenCV's own pool did.
//
// Thread safety: every function and both scopes may be used from any thread.
// A SharedLoops is per thread and nests; a ScanLoops counts scans process-wide.
#include <cstddef>

namespace korvel::util {

// Images with at least this many pixels have their detections' loops shared.
// The figures of an ordinary paper stay below it (their detections are many,
// short, and already keep every core busy); a page rendered at 300 dpi and a
// photograph of several megapixels are above it.
inline constexpr std::size_t kSharedLoopPixels = 2'000'000;

// Installs the pool as OpenCV's parallel backend, with as many threads as
// OpenCV would use (its own default: the processor affinity, or the count
// given by cv::setNumThreads later). Idempotent.
void install_opencv_loop_pool();

// While at least one exists, OpenCV's loops run on their calling thread,
// except inside a SharedLoops, and cv::getNumThreads() says 1 there.
class ScanLoops {
 public:
  ScanLoops();
  ~ScanLoops();
  ScanLoops(const ScanLoops&) = delete;
  ScanLoops& operator=(const ScanLoops&) = delete;
};

// On this thread, while it exists and `wanted` was true, OpenCV's loops may
// use the pool even while a scan runs.
class SharedLoops {
 public:
  explicit SharedLoops(bool wanted = true);
  ~SharedLoops();
  SharedLoops(const SharedLoops&) = delete;
  SharedLoops& operator=(const SharedLoops&) = delete;

 private:
  bool wanted_;
};

// True where an image of `pixels` pixels has its detections' loops shared.
inline bool shares_loops(std::size_t pixels) { return pixels >= kSharedLoopPixels; }

}  // namespace korvel::util
