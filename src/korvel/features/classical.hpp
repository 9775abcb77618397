#pragma once
// Cheap whole-image features: perceptual and difference hashes, the gray-level
// histogram, edge density and the low-information flag.
#include <array>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace korvel::features {

// An 8 x 8 hash indexed [row][column]; never packed into an integer.
using Hash = std::array<std::array<bool, 8>, 8>;

struct Features {
  cv::Mat gray;                  // CV_8UC1, longest side at most 1400
  Hash phash;
  Hash dhash;
  std::vector<float> histogram;  // 64 bins, Euclidean length 1
  double edge_density = 0.0;
  bool low_information = false;
};

// The features of an 8-bit RGB image.
Features extract(const cv::Mat& image);

// (pHash, dHash) of exactly this gray image, without conversion or reduction.
std::pair<Hash, Hash> hashes_for_gray(const cv::Mat& gray);

// The share of positions on which the two hashes agree.
double hash_similarity(const Hash& a, const Hash& b);

namespace classical {
cv::Mat _gray(const cv::Mat& image, int max_side = 1400);
Hash _phash(const cv::Mat& gray);
Hash _dhash(const cv::Mat& gray);
}  // namespace classical

}  // namespace korvel::features
