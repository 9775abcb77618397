#pragma once
// Scripted neighbours for the pair-verification stages: an engine state whose
// masks are all-valid and whose verifiers answer from scripts, plus builders of
// models, dense answers and units cut from one figure.
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/engine/state.hpp"
#include "korvel/matching/engine/verify.hpp"
#include "korvel/models.hpp"
#include "support/textures.hpp"

namespace korvel::testing::verify {

using matching::DenseEvidence;
using matching::GeometryResult;
using matching::engine::EngineState;

// One call of the scripted geometric verifier.
struct GeometryCall {
  cv::Mat gray_a;
  cv::Mat gray_b;
};

// One call of the scripted dense confirmation.
struct DenseCall {
  cv::Mat rgb_a;
  cv::Mat rgb_b;
  GeometryResult geometry;
};

// The state plus the records of what the scripted neighbours were asked.
struct Scripted {
  std::unique_ptr<EngineState> state;
  std::vector<GeometryCall> geometry_calls;
  std::vector<DenseCall> dense_calls;
  int normalize_calls = 0;
  int sparse_calls = 0;
  int texture_calls = 0;
  // Answers: the models of the n-th geometry call (then nothing), and the dense
  // answer for the n-th dense call (the last one repeats).
  std::vector<std::vector<GeometryResult>> models;
  std::vector<DenseEvidence> dense;
  std::vector<matching::SparseRegistration> sparse;
  std::optional<matching::TextureRegistration> texture;
};

inline DenseEvidence confirmed(double signal = 0.9, double coverage = 0.3124) {
  return DenseEvidence{signal, signal, signal, signal, coverage, true, "accuracy-confirmed",
                       wording::Reason::kAccuracyConfirmed};
}

inline DenseEvidence refused(const std::string& reason, double signal = 0.5) {
  return DenseEvidence{signal, signal, signal, signal, 0.2, false, reason};
}

// An affine model of `matrix` (upper 2 x 3 rows), boxes (4, 4, 40, 36) on both sides.
inline GeometryResult affine(double a = 1.0, double b = 0.0, double tx = 0.0, double c = 0.0, double d = 1.0,
                             double ty = 0.0) {
  GeometryResult g;
  g.model = "affine";
  g.matrix_ab = {{{a, b, tx}, {c, d, ty}, {0.0, 0.0, 1.0}}};
  g.matrix_ba = g.matrix_ab;
  g.box_a = Box{4, 4, 40, 36};
  g.box_b = Box{4, 4, 40, 36};
  g.inlier_count = 57;
  g.inlier_ratio = 0.8;
  g.coverage = 0.3;
  g.dispersion = 7;
  g.median_error = 0.4;
  g.cycle_error = 0.8432;
  g.point_pairs = {{5.0, 6.0, 5.0, 6.0}, {30.0, 20.0, 30.0, 20.0}};
  return g;
}

inline GeometryResult rotation(double degrees) {
  const double r = degrees * CV_PI / 180.0;
  return affine(std::cos(r), -std::sin(r), 0.0, std::sin(r), std::cos(r), 0.0);
}

// An all-valid mask: the stages under test see every pixel as content.
inline matching::ContentMask all_valid(const cv::Mat& rgb) {
  return matching::ContentMask{cv::Mat::ones(rgb.size(), CV_8UC1), cv::Mat::zeros(rgb.size(), CV_8UC1),
                               cv::Mat::zeros(rgb.size(), CV_8UC1), 1.0};
}

inline Scripted scripted(const std::string& mode = "accuracy", double threshold = 0.72) {
  Scripted s;
  s.state = std::make_unique<EngineState>(threshold, 200, mode);
  return s;
}

// Wires the scripted neighbours into `s.state` (call after filling the scripts;
// the lambdas read them through `s`, which must stay in place).
inline void wire(Scripted& s) {
  auto& services = s.state->services;
  services.build_scientific_mask = all_valid;
  services.verify_geometry = [&s](const matching::GeometryPlane& a, const matching::GeometryPlane& b,
                                  matching::Mode) {
    const std::size_t n = s.geometry_calls.size();
    s.geometry_calls.push_back({a.gray.clone(), b.gray.clone()});
    return n < s.models.size() ? s.models[n] : std::vector<GeometryResult>{};
  };
  services.confirm_dense = [&s](const cv::Mat& a, const cv::Mat& b, const GeometryResult& g, const cv::Mat&,
                                const cv::Mat&, matching::Mode) {
    const std::size_t n = s.dense_calls.size();
    s.dense_calls.push_back({a.clone(), b.clone(), g});
    if (s.dense.empty()) return confirmed();
    return s.dense[std::min(n, s.dense.size() - 1)];
  };
  services.normalize_pairs = [&s](std::span<const matching::engine::PointPair> pairs, const ImageItem&,
                                  const ImageItem&, const ImageItem&, const ImageItem&) {
    ++s.normalize_calls;
    return std::vector<matching::engine::PointPair>(pairs.begin(), pairs.end());
  };
  services.verify_sparse_channels = [&s](const cv::Mat&, const cv::Mat&) {
    ++s.sparse_calls;
    return s.sparse;
  };
  services.verify_channel_texture = [&s](const cv::Mat&, const cv::Mat&) {
    ++s.texture_calls;
    return s.texture;
  };
  services.find_micro_copies = [](const cv::Mat&, const cv::Mat&) { return std::vector<matching::BoxPair>{}; };
  services.propose_zoom_sources = [](const cv::Mat&, const cv::Mat&, const cv::Mat&, const Box&) {
    return std::vector<Box>{};
  };
}

// A plain RGB picture of one colour.
inline cv::Mat flat(cv::Size size, cv::Vec3b colour) { return cv::Mat(size, CV_8UC3, cv::Scalar(colour)); }

inline BytesPtr png_bytes(const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<std::uint8_t> encoded;
  cv::imencode(".png", bgr, encoded);
  return std::make_shared<const Bytes>(encoded.begin(), encoded.end());
}

// A unit cut from figure `figure_id` (source "/nowhere/<figure_id>.png") at `region`,
// holding `rgb` (of the region's size unless given otherwise).
inline ItemPtr region_of(const std::string& figure_id, const std::string& id, const Box& region,
                         const cv::Mat& rgb) {
  ImageItemFields f;
  f.id = id;
  f.source = "/nowhere/" + figure_id + ".png";
  f.display_name = id;
  f.image_bytes = png_bytes(rgb);
  f.parent_id = figure_id;
  f.region = region;
  f.source_size = PixelSize{1000, 1000};
  return std::make_shared<const ImageItem>(std::move(f));
}

inline matching::CandidatePair pair_of(const ItemPtr& a, const ItemPtr& b, double coarse = 0.8) {
  return matching::CandidatePair{a, b, coarse, 1.0, 1.0, "test"};
}

inline bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace korvel::testing::verify
