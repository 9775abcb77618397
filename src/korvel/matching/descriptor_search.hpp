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
//   - cv::NORM_HAMMING on CV_8UC1 descriptors of any width (AKAZE, ORB): popcounts.
// Every other input (other norms, types or widths, non-integer or out-of-range values,
// an empty query or train, k outside 1..8, mismatched shapes) goes to OpenCV's own
// matcher unchanged, so its results and its exceptions are OpenCV's.
//
// The instruction set is chosen once at run time: the best the CPU offers (AVX-512
// VNNI, AVX2 with FMA, or a portable path) that also agrees with the portable path on
// a small fixed input. Thread safe; borrows its inputs for the duration of the call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace korvel::matching {

// The neighbour lists of every query row in row order, each of min(k, train.rows)
// matches (queryIdx, trainIdx, imgIdx 0, distance).
std::vector<std::vector<cv::DMatch>> knn_match(const cv::Mat& query, const cv::Mat& train, int k, int norm);

// Descriptor rows made ready once for many searches: the rows themselves (the same
// data, not a copy) and, where the kernels can take them, their bytes: for CV_32FC1
// rows of 128 whole numbers 0..255 those numbers as bytes, for CV_8UC1 rows each
// row zero-padded to whole 64-bit words. `kind` says which; rows the kernels cannot
// take keep no bytes and go to OpenCV's matcher as above.
struct PackedDescriptors {
  enum class Kind { None, WholeBytes, HammingWords };
  cv::Mat rows;
  Kind kind = Kind::None;
  std::vector<std::uint8_t> bytes;
  // Bytes held beyond the shared rows.
  std::size_t extra_bytes() const { return bytes.capacity(); }
};
PackedDescriptors pack_descriptors(const cv::Mat& rows);
// Rows `indices` of `from` in that order (rows and bytes copied), of `from`'s kind: a
// subset of rows the kernels cannot take goes to OpenCV, whose answer is the same.
PackedDescriptors packed_subset(const PackedDescriptors& from, std::span<const int> indices);
// What knn_match(query.rows, train.rows, k, norm) returns, without converting the
// rows again.
std::vector<std::vector<cv::DMatch>> knn_match(const PackedDescriptors& query, const PackedDescriptors& train, int k,
                                               int norm);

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
