#pragma once
// Exact brute-force k-nearest-neighbour search over keypoint descriptors.
//
// `knn_match` returns exactly what OpenCV's `cv::BFMatcher(norm, false).knnMatch(query,
// train, matches, k)` returns: the same neighbours, the same float distances bit for
// bit and the same order among equal distances (ascending distance, the lower train
// row first). It computes them faster where that result is provably the same:
//   - cv::NORM_L2 on CV_32FC1 descriptors of 128 columns whose values are all whole
//     numbers 0..255 (what SIFT writes): every squared distance is then an integer
//     below 2^24, which the float sum OpenCV forms holds exactly, so the integer and
//     its float square root are the same whatever the order of the additions;
//   - the same rows kept as CV_8UC1 bytes (see compact_descriptors), on either side or
//     both: they stand for the floats they hold, so the result is OpenCV's on those
//     floats (and OpenCV is given floats wherever it answers);
//   - cv::NORM_HAMMING on CV_8UC1 descriptors of any width (AKAZE, ORB): popcounts.
// Every other input (other norms, types or widths, non-integer or out-of-range values,
// an empty query or train, k outside 1..8, mismatched shapes) goes to OpenCV's own
// matcher unchanged, so its results and its exceptions are OpenCV's.
//
// The instruction set is chosen once at run time: the best the CPU offers (AVX-512
// VNNI, AVX2, or a portable path) that also agrees with the portable path on
// a small fixed input. Thread safe; borrows its inputs for the duration of the call.
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace korvel::matching {

// The neighbour lists of every query row in row order, each of min(k, train.rows)
// matches (queryIdx, trainIdx, imgIdx 0, distance).
std::vector<std::vector<cv::DMatch>> knn_match(const cv::Mat& query, const cv::Mat& train, int k, int norm);

// SIFT descriptors (CV_32FC1, 128 columns, every value a whole number 0..255) as the
// CV_8UC1 bytes they hold: a quarter of the memory, and searched without converting.
// Any other matrix comes back as it is (sharing its data).
cv::Mat compact_descriptors(const cv::Mat& descriptors);

// Whether `a` and `b` can be searched against each other under `norm`: the same
// width and type, or SIFT rows as bytes beside SIFT rows as floats under L2.
bool comparable_descriptors(const cv::Mat& a, const cv::Mat& b, int norm);

// How eligible searches are computed. `OpenCv` sends every search to OpenCV's matcher.
enum class SearchPath { OpenCv, Portable, Avx2, Avx512Vnni };

// The path eligible searches take now: the forced one, else the best the CPU offers.
SearchPath descriptor_search_path();
// "opencv", "portable", "avx2", "avx512-vnni".
std::string_view search_path_name(SearchPath path);
// The paths this machine can run, `OpenCv` and `Portable` always among them.
std::vector<SearchPath> available_search_paths();
// Forces a path for every later search in the process (`std::nullopt` restores the
// automatic choice). Throws std::invalid_argument for a path the CPU cannot run.
void force_search_path(std::optional<SearchPath> path);

}  // namespace korvel::matching
