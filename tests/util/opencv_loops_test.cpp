// OpenCV's loops on the process's pool: spread over threads outside a scan,
// kept on their caller during one unless the caller shares them, errors
// carried out with their type, and the detectors' features the same bytes
// whichever way their loops ran.
#include "korvel/util/opencv_loops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "support/opencv_threads.hpp"
#include "support/textures.hpp"

namespace korvel::util {
namespace {

using Threads = testing::OpenCvThreads;

// Runs a loop of 32 stripes and returns the threads that ran them. Each
// stripe waits (`patience` at most in all) until a second thread has joined,
// so a pool that works is seen working however fast its caller is.
std::set<std::thread::id> loop_threads(std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  std::mutex mutex;
  std::condition_variable joined;
  std::set<std::thread::id> seen;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  cv::parallel_for_(cv::Range(0, 32), [&](const cv::Range& range) {
    std::unique_lock lock(mutex);
    for (int i = range.start; i < range.end; ++i) seen.insert(std::this_thread::get_id());
    joined.notify_all();
    joined.wait_until(lock, deadline, [&] { return seen.size() >= 2; });
  });
  return seen;
}

TEST(OpenCvLoops, OutsideAScanLoopsRunOnSeveralThreads) {
  install_opencv_loop_pool();
  const Threads threads(4);
  EXPECT_EQ(cv::getNumThreads(), 4);
  EXPECT_GE(loop_threads().size(), 2u);
}

TEST(OpenCvLoops, DuringAScanLoopsStayOnTheirCallerUnlessItSharesThem) {
  const Threads threads(4);
  const ScanLoops scan;
  const std::set<std::thread::id> alone = loop_threads(std::chrono::milliseconds(200));
  EXPECT_EQ(alone, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(cv::getNumThreads(), 1);
  {
    const SharedLoops shared;
    EXPECT_EQ(cv::getNumThreads(), 4);
    EXPECT_GE(loop_threads().size(), 2u);
    // Another thread, in the same scan, still keeps its loops.
    std::set<std::thread::id> other;
    int other_count = 0;
    std::thread([&] {
      other = loop_threads(std::chrono::milliseconds(200));
      other_count = cv::getNumThreads();
    }).join();
    EXPECT_EQ(other.size(), 1u);
    EXPECT_EQ(other_count, 1);
  }
  {
    const SharedLoops not_wanted(false);
    EXPECT_EQ(cv::getNumThreads(), 1);
  }
  EXPECT_EQ(cv::getNumThreads(), 1);
}

TEST(OpenCvLoops, AStripeErrorLeavesTheLoopWithItsOwnType) {
  const Threads threads(4);
  const ScanLoops scan;
  for (const bool share : {false, true}) {
    const SharedLoops shared(share);
    std::string message;
    try {
      cv::parallel_for_(cv::Range(0, 64), [](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i)
          if (i == 37) throw std::out_of_range("stripe 37");
      });
    } catch (const std::out_of_range& error) {
      message = error.what();
    }
    EXPECT_EQ(message, "stripe 37") << "shared " << share;
  }
}

struct Features {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
};

Features detect(const cv::Ptr<cv::Feature2D>& detector, const cv::Mat& gray, const cv::Mat& mask) {
  Features out;
  detector->detectAndCompute(gray, mask, out.keypoints, out.descriptors);
  return out;
}

void expect_same(const Features& a, const Features& b, const std::string& name) {
  ASSERT_EQ(a.keypoints.size(), b.keypoints.size()) << name;
  for (std::size_t i = 0; i < a.keypoints.size(); ++i) {
    const cv::KeyPoint& p = a.keypoints[i];
    const cv::KeyPoint& q = b.keypoints[i];
    ASSERT_TRUE(p.pt == q.pt && p.size == q.size && p.angle == q.angle && p.response == q.response &&
                p.octave == q.octave && p.class_id == q.class_id)
        << name << " keypoint " << i;
  }
  ASSERT_EQ(a.descriptors.size(), b.descriptors.size()) << name;
  ASSERT_EQ(a.descriptors.type(), b.descriptors.type()) << name;
  const std::size_t row = a.descriptors.cols * a.descriptors.elemSize();
  for (int r = 0; r < a.descriptors.rows; ++r)
    ASSERT_EQ(std::memcmp(a.descriptors.ptr(r), b.descriptors.ptr(r), row), 0) << name << " descriptor " << r;
}

// The detectors with the settings the scan gives them, on a textured picture
// with a detection mask: the features found with the loops shared are the
// one-thread features, in the same order.
TEST(OpenCvLoops, DetectorsFindTheSameFeaturesWithTheirLoopsShared) {
  const Threads threads(6);
  const ScanLoops scan;
  const cv::Mat gray = testing::make_gray_texture(cv::Size(720, 560), 41);
  cv::Mat mask(gray.size(), CV_8U, cv::Scalar(255));
  mask(cv::Rect(500, 0, 220, 200)).setTo(0);
  const std::vector<std::pair<std::string, cv::Ptr<cv::Feature2D>>> detectors = {
      {"sift internal", cv::SIFT::create(7000, 3, 0.014, 16, 1.6)},
      {"sift bank", cv::SIFT::create(1800, 3, 0.008, 8, 1.2)},
      {"sift translation", cv::SIFT::create(5000, 3, 0.008, 16, 1.6)},
      {"sift retrieval", cv::SIFT::create(256, 3, 0.01, 6, 1.2)},
      {"akaze", cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.0008f, 4, 4, cv::KAZE::DIFF_PM_G2)},
      {"orb bank", cv::ORB::create(1800, 1.18f, 8, 9, 0, 2, cv::ORB::HARRIS_SCORE, 19, 6)},
      {"orb retrieval", cv::ORB::create(256, 1.18f, 8, 5, 0, 2, cv::ORB::HARRIS_SCORE, 15, 5)},
  };
  for (const auto& [name, detector] : detectors) {
    const Features alone = detect(detector, gray, mask);
    ASSERT_GT(alone.keypoints.size(), 50u) << name;
    const SharedLoops shared;
    expect_same(alone, detect(detector, gray, mask), name);
  }
}

}  // namespace
}  // namespace korvel::util
