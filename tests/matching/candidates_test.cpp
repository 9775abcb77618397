/*
 * Checks the stages that turn an RGB picture and a content mask into a descriptor pyramid, mostly
 * on small synthetic pictures whose expected results can be worked out by hand. The stages are
 * tested alone first: scale descriptors, windows, keypoint banks, annotation marks and the
 * retrieval mask. The pyramid tests then require the assembled record to equal what those stages
 * return for the same input. Records are shared through a cache keyed by a digest of the inputs,
 * so the cache tests compare pointers for identity and key strings for equality. Masks are 8-bit
 * planes of the picture's size in which nonzero means set.
 */
#include "korvel/matching/candidates_internal.hpp"

#include <gtest/gtest.h>

#include <set>

#include <cmath>
#include <numbers>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvel/util/sha256.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

using namespace korvel;
using namespace korvel::matching;
using namespace korvel::matching::candidates;

using korvel::testing::item_of;
using korvel::testing::make_blob_texture;
using korvel::testing::ones_mask;
using korvel::testing::zeros_mask;

namespace {


// Both other planes stay zero, so a test can set text or border pixels on its own. The ratio is
// set pixels over total pixels: 500 of 100 x 100 gives 0.05. The mask must not be empty, because
// the total is the divisor. The valid plane shares its pixels with the caller's matrix, as copies
// of a cv::Mat do.
ContentMask plain_mask(const cv::Mat& valid) {
  return ContentMask{valid, cv::Mat::zeros(valid.size(), CV_8UC1), cv::Mat::zeros(valid.size(), CV_8UC1),
                     static_cast<double>(cv::countNonZero(valid)) / static_cast<double>(valid.total())};
}

BytesPtr png_of(const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<std::uint8_t> encoded;
  cv::imencode(".png", bgr, encoded);
  return std::make_shared<const Bytes>(encoded.begin(), encoded.end());
}

// Floating-point fields are compared without tolerance, so both descriptors must come from the
// same computation on the same pixels. EXPECT rather than ASSERT lets one run report each field
// that differs.
void expect_same_descriptor(const ScaleDescriptor& a, const ScaleDescriptor& b) {
  EXPECT_EQ(a.scale, b.scale);
  EXPECT_EQ(a.phash, b.phash);
  EXPECT_EQ(a.dhash, b.dhash);
  EXPECT_EQ(a.gradient_histogram, b.gradient_histogram);
  EXPECT_EQ(a.edge_density, b.edge_density);
  EXPECT_EQ(a.chroma_statistics, b.chroma_statistics);
  EXPECT_EQ(a.information_ratio, b.information_ratio);
  EXPECT_EQ(a.structure_strength, b.structure_strength);
  EXPECT_EQ(a.source_coverage, b.source_coverage);
}

// Size and type are compared first because cv::norm raises an error on matrices that differ in
// either.
bool same_mat(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  // Two empty matrices of one type count as equal before the norm is taken. For the rest, the
  // infinity norm is the largest absolute difference, so zero means that no element differs.
  return a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0;
}

}  // namespace

// ---- scale descriptors ------------------------------------------------------

TEST(MaskedGray, FillsInvalidPixelsWithTruncatedMedian) {
  struct Case {
    std::vector<int> values;
    int background;
  };
  // The median of 10 and 13 is 11.5, which must be cut to 11 and not rounded to 12. With 10, 12
  // and 200 the background is the middle value 12, so one bright pixel does not pull it up as a
  // mean of 74 would.
  for (const Case& c : {Case{{10, 13}, 11}, Case{{10, 12, 200}, 12}, Case{{7}, 7}}) {
    // Six columns for at most three values leave some invalid pixels in each case, and those must
    // take the background value.
    cv::Mat gray = cv::Mat::zeros(1, 6, CV_8UC1);
    cv::Mat valid = zeros_mask(cv::Size(6, 1));
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      gray.at<std::uint8_t>(0, static_cast<int>(i)) = static_cast<std::uint8_t>(c.values[i]);
      valid.at<std::uint8_t>(0, static_cast<int>(i)) = 1;
    }
    const cv::Mat out = _masked_gray(gray, valid);
    for (std::size_t i = 0; i < 6; ++i) {
      const int expected = i < c.values.size() ? c.values[i] : c.background;
      EXPECT_EQ(out.at<std::uint8_t>(0, static_cast<int>(i)), expected);
    }
  }
  // Without a valid pixel there is no median, and the result is black even though the gray input
  // is 90 throughout.
  EXPECT_EQ(cv::countNonZero(_masked_gray(cv::Mat(4, 4, CV_8UC1, cv::Scalar(90)), zeros_mask(cv::Size(4, 4)))), 0);
  const cv::Mat gray = make_blob_texture(cv::Size(20, 20), 1);
  cv::Mat g;
  cv::cvtColor(gray, g, cv::COLOR_RGB2GRAY);
  // A wholly valid mask leaves nothing to fill, so the picture must come back unchanged.
  EXPECT_TRUE(same_mat(_masked_gray(g, ones_mask(cv::Size(20, 20))), g));
}

TEST(DescribeScale, EmptyMaskGivesZeroDescriptorAtEveryScale) {
  const cv::Mat rgb = make_blob_texture(cv::Size(30, 24), 2);
  for (double scale : SCALES) {
    const ScaleDescriptor d = _describe_scale(rgb, zeros_mask(cv::Size(30, 24)), scale);
    EXPECT_EQ(d.scale, scale);
    // An empty mask must not leak the hash of a picture filled with background; the hash stays at
    // its default value.
    EXPECT_EQ(d.phash, features::Hash{});
    EXPECT_EQ(d.dhash, features::Hash{});
    EXPECT_EQ(d.gradient_histogram, (std::array<float, 64>{}));
    EXPECT_EQ(d.edge_density, 0.0);
    EXPECT_EQ(d.structure_strength, 0.0);
    EXPECT_EQ(d.chroma_statistics, (std::array<float, 3>{}));
    EXPECT_EQ(d.information_ratio, 0.0);
    EXPECT_EQ(d.source_coverage, 0.0);
  }
  // The optional fourth argument is reported as the source coverage as it stands, even when the
  // mask is empty. Window descriptors need this, since they carry the coverage of the whole
  // picture.
  EXPECT_EQ(_describe_scale(rgb, zeros_mask(cv::Size(30, 24)), 1.0, 0.25).source_coverage, 0.25);
}

TEST(DescribeScale, ChromaStatistics) {
  // Two valid pixels with chroma 0 and 255: mean 0.5, deviation 0.5, 85th percentile 216.75 / 255.
  cv::Mat rgb(1, 3, CV_8UC3, cv::Scalar(40, 40, 40));
  rgb.at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 0, 0);
  // The third pixel is gray and stays invalid. If it were counted, the mean chroma would drop from
  // 1/2 to 1/3.
  cv::Mat valid = zeros_mask(cv::Size(3, 1));
  valid.at<std::uint8_t>(0, 0) = 1;
  valid.at<std::uint8_t>(0, 1) = 1;
  // Scale 1.0 keeps the 3 x 1 size, so no resampling blends the two valid pixels. The 85th
  // percentile is interpolated between them: 0.85 * 255 = 216.75.
  const ScaleDescriptor d = _describe_scale(rgb, valid, 1.0);
  EXPECT_FLOAT_EQ(d.chroma_statistics[0], 0.5f);
  EXPECT_FLOAT_EQ(d.chroma_statistics[1], 0.5f);
  EXPECT_FLOAT_EQ(d.chroma_statistics[2], static_cast<float>(216.75f / 255.0f));
  // Two of the three pixels are valid; the ratio counts mask pixels and does not depend on their
  // chroma.
  EXPECT_DOUBLE_EQ(d.information_ratio, 2.0 / 3.0);
  // Equal channels: no chroma although pixels are valid.
  EXPECT_EQ(_describe_scale(cv::Mat(5, 5, CV_8UC3, cv::Scalar(9, 9, 9)), ones_mask(cv::Size(5, 5)), 1.0).chroma_statistics,
            (std::array<float, 3>{}));
}

TEST(GradientSummary, RampsUniformImagesAndOrientationBins) {
  // A uniform picture: no gradient, no edges, an unnormalised zero histogram.
  const GradientSummary flat = _gradient_summary(cv::Mat(16, 16, CV_8UC1, cv::Scalar(77)), ones_mask(cv::Size(16, 16)));
  EXPECT_EQ(flat.vector, (std::array<float, 64>{}));
  EXPECT_EQ(flat.edge_density, 0.0);
  EXPECT_EQ(flat.structure_strength, 0.0);

  // A slope-1 horizontal ramp: Sobel magnitude 8 except on the two border columns.
  cv::Mat ramp(10, 100, CV_8UC1);
  for (int x = 0; x < 100; ++x) ramp.col(x).setTo(x);
  // For a step of 1 per column, Sobel gives 2 * (1 + 2 + 1) = 8. The two border columns give 0
  // because the mirrored neighbours are equal. The mean is 8 * 98 / 100 = 7.84, and dividing by 20
  // gives 0.392.
  EXPECT_NEAR(_gradient_summary(ramp, ones_mask(cv::Size(100, 10))).structure_strength, 8.0 * 98.0 / 100.0 / 20.0, 1e-9);
  cv::Mat steep(10, 80, CV_8UC1);
  // The largest value is 3 * 79 = 237, which still fits in 8 bits, so the ramp is not flattened at
  // its bright end.
  for (int x = 0; x < 80; ++x) steep.col(x).setTo(3 * x);
  // Here the magnitude is 24 and the mean 24 * 78 / 80 = 23.4. Divided by 20 that is 1.17, which
  // must be capped at 1.0.
  EXPECT_EQ(_gradient_summary(steep, ones_mask(cv::Size(80, 10))).structure_strength, 1.0);

  // The orientation of a linear ramp selects one bin in every cell.
  struct Case {
    double degrees;
    int bin;
  };
  // Directions half a turn apart share a bin: 240 degrees falls where 60 does, and 330 where 150
  // does. A ramp and its negative therefore give the same histogram.
  for (const Case& c :
       {Case{0.0, 0}, Case{180.0, 0}, Case{60.0, 1}, Case{240.0, 1}, Case{90.0, 2}, Case{150.0, 3}, Case{330.0, 3}}) {
    const double dx = std::cos(c.degrees * std::numbers::pi / 180.0);
    const double dy = std::sin(c.degrees * std::numbers::pi / 180.0);
    // A slope of 2.5 around 128 keeps the values between about 46 and 209. Nothing saturates, so
    // the gradient has one direction over the whole picture.
    cv::Mat gray(48, 48, CV_8UC1);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x)
        gray.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(128.0 + 2.5 * (dx * (x - 24) + dy * (y - 24)));
    cv::Mat valid = zeros_mask(cv::Size(48, 48));
    // The two outermost rows and columns are left out. At the left border the horizontal component
    // vanishes, so a 60 degree ramp would look like a 90 degree one there and also fill bin 2.
    valid(cv::Rect(2, 2, 44, 44)).setTo(1);
    const GradientSummary s = _gradient_summary(gray, valid);
    double length = 0.0;
    for (std::size_t i = 0; i < 64; ++i) {
      length += static_cast<double>(s.vector[i]) * s.vector[i];
      // The 64 entries are 16 cells of four bins, with the bin as the fastest index, so i % 4 is
      // the bin of entry i. The other three bins must be exactly zero, not merely small.
      if (static_cast<int>(i % 4) != c.bin) {
        EXPECT_EQ(s.vector[i], 0.0f) << c.degrees << " entry " << i;
      }
    }
    // A histogram with any gradient is scaled to Euclidean length 1. The uniform picture above is
    // the exception and keeps its zeros, since its length cannot be a divisor.
    EXPECT_NEAR(length, 1.0, 1e-6) << c.degrees;
  }

  // A picture 3 rows high leaves the first row of cells empty.
  const GradientSummary low = _gradient_summary(_masked_gray(
                                                    [] {
                                                      cv::Mat g;
                                                      cv::cvtColor(make_blob_texture(cv::Size(12, 3), 4), g, cv::COLOR_RGB2GRAY);
                                                      return g;
                                                    }(),
                                                    ones_mask(cv::Size(12, 3))),
                                                ones_mask(cv::Size(12, 3)));
  // Entries 0 to 15 are the four cells of the top row with four bins each.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(low.vector[i], 0.0f);
}

// ---- windows and mask shape ---------------------------------------------------

TEST(LocalDescriptors, WindowLayouts) {
  // Expected window size and origins for one picture size. The origins are the products of xs and
  // ys, with y as the outer loop.
  struct Case {
    int width, height;
    int window_width, window_height;
    std::vector<int> xs, ys;
  };
  // Windows are half the picture on each side, but a quarter of the short side for the 3:1 shapes:
  // 900 x 300 gives 450 x 75. The middle origin is half the free span with halves rounded to even:
  // 225 / 2 = 112.5 gives 112, and 51 / 2 = 25.5 gives 26. For 9 x 9 the side is raised to 8, the
  // span is 1, and the middle origin 0.5 rounds to 0. That repeats the first origin and is
  // dropped, leaving {0, 1}.
  const std::vector<Case> cases = {
      {400, 300, 200, 150, {0, 100, 200}, {0, 75, 150}},
      {900, 300, 450, 75, {0, 225, 450}, {0, 112, 225}},
      {200, 600, 50, 300, {0, 75, 150}, {0, 150, 300}},
      {101, 101, 50, 50, {0, 26, 51}, {0, 26, 51}},
      {9, 9, 8, 8, {0, 1}, {0, 1}},
      {5, 5, 8, 8, {0}, {0}},
  };
  for (const Case& c : cases) {
    const cv::Mat rgb = make_blob_texture(cv::Size(c.width, c.height), c.width + c.height);
    const cv::Mat valid = ones_mask(cv::Size(c.width, c.height));
    const std::vector<ScaleDescriptor> got = _local_descriptors(rgb, valid);
    // One descriptor of the whole content precedes the grid, so three origins on both axes give 10
    // and the 5 x 5 picture gives 2. The assertion is fatal because the loop below indexes by this
    // count.
    ASSERT_EQ(got.size(), 1 + c.xs.size() * c.ys.size()) << c.width << "x" << c.height;
    // This entry covers the bounding box of the valid pixels, which here is the whole picture.
    expect_same_descriptor(got[0], _window_descriptor(rgb, valid, Box{0, 0, c.width, c.height}, 1.0));
    std::size_t index = 1;
    for (int y0 : c.ys)
      for (int x0 : c.xs) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " window " + std::to_string(index));
        // For the 5 x 5 picture this box reaches from 0 to 8, past the picture's edge, so the
        // window function has to accept such a box.
        const Box box{x0, y0, x0 + c.window_width, y0 + c.window_height};
        expect_same_descriptor(got[index++], _window_descriptor(rgb, valid, box, 1.0));
      }
    // Local entries carry the scale tag 0.5 even though the windows are cut out of the full-size
    // picture.
    for (const ScaleDescriptor& d : got) EXPECT_EQ(d.scale, 0.5);
    // With full coverage the outline of the mask says nothing about the content, so no shape
    // descriptor is made.
    EXPECT_TRUE(_mask_geometry_descriptors(valid).empty());
  }
}

TEST(LocalDescriptors, SparseContentSmallWindowsAndMaskShape) {
  // 500 valid pixels inside a 40 x 30 bounding rectangle of a 100 x 100 image.
  cv::Mat valid = zeros_mask(cv::Size(100, 100));
  // The parts add up to 480 + 18 + 2 = 500 pixels. The last two sit in row 39 at columns 10 and
  // 49, and they stretch the bounding box down to y = 40 without adding much area.
  valid(cv::Rect(10, 10, 40, 12)).setTo(1);
  valid(cv::Rect(10, 22, 18, 1)).setTo(1);
  valid.at<std::uint8_t>(39, 10) = 1;
  valid.at<std::uint8_t>(39, 49) = 1;
  ASSERT_EQ(cv::countNonZero(valid), 500);
  const cv::Mat rgb = make_blob_texture(cv::Size(100, 100), 7);
  const std::vector<ScaleDescriptor> windows = _local_descriptors(rgb, valid);
  ASSERT_EQ(windows.size(), 10u);
  // The box is half-open: columns 10 to 49 and rows 10 to 39 become {10, 10, 50, 40}. The coverage
  // 0.05 is that of the whole picture, not the 500 / 1200 of the box.
  expect_same_descriptor(windows[0], _window_descriptor(rgb, valid, Box{10, 10, 50, 40}, 0.05));
  std::size_t index = 1;
  // With so little content the windows shrink from 50 to 35 pixels. The free span is 100 - 35 = 65
  // and its middle 32.5 rounds to the even 32. The grid still spans the whole picture and not the
  // bounding box.
  for (int y0 : {0, 32, 65})
    for (int x0 : {0, 32, 65})
      expect_same_descriptor(windows[index++], _window_descriptor(rgb, valid, Box{x0, y0, x0 + 35, y0 + 35}, 0.05));
  for (const ScaleDescriptor& d : windows) EXPECT_EQ(d.source_coverage, 0.05);

  const std::vector<ScaleDescriptor> shape = _mask_geometry_descriptors(valid);
  ASSERT_EQ(shape.size(), 1u);
  // The scale tag 0.45 sets the mask shape apart from the window entries, which carry 0.5.
  EXPECT_EQ(shape[0].scale, 0.45);
  EXPECT_EQ(shape[0].source_coverage, 0.05);
  EXPECT_EQ(shape[0].information_ratio, 1.0);

  // The pyramid holds the mask shape after the ten windows.
  const ItemPtr item = item_of(rgb, "sparse");
  const PyramidPtr pyramid = DescriptorPyramid::from_item(*item, plain_mask(valid));
  // One content box, nine windows and one mask shape. The shape comes last, so the indexes of the
  // windows do not depend on whether it exists.
  ASSERT_EQ(pyramid->local_levels.size(), 11u);
  expect_same_descriptor(pyramid->local_levels[10], shape[0]);
}

TEST(LocalDescriptors, GatesAndSingleTinyContent) {
  EXPECT_TRUE(_local_descriptors(make_blob_texture(cv::Size(20, 20), 1), zeros_mask(cv::Size(20, 20))).empty());
  EXPECT_TRUE(_mask_geometry_descriptors(zeros_mask(cv::Size(20, 20))).empty());

  cv::Mat single = zeros_mask(cv::Size(10, 10));
  single.at<std::uint8_t>(7, 3) = 1;
  const cv::Mat rgb = make_blob_texture(cv::Size(10, 10), 3);
  const std::vector<ScaleDescriptor> got = _local_descriptors(rgb, single);
  // The pixel is in row 7 and column 3, so the box is x from 3 to 4 and y from 7 to 8. One pixel
  // of 100 gives the coverage 0.01.
  expect_same_descriptor(got[0], _window_descriptor(rgb, single, Box{3, 7, 4, 8}, 0.01));

  // Mask-shape gates: valid fraction in [0.002, 0.08), shorter side at least 4.
  struct Case {
    cv::Rect box;
    bool expected;
  };
  // 4 x 5 = 20 pixels is exactly 0.002 of 10 000 pixels; 8 x 100 is exactly 0.08.
  for (const Case& c : {Case{{0, 0, 4, 5}, true}, Case{{0, 0, 8, 100}, false}, Case{{0, 0, 3, 50}, false},
                        Case{{0, 0, 20, 20}, true}}) {
    cv::Mat valid = zeros_mask(cv::Size(100, 100));
    valid(c.box).setTo(1);
    // The 3 x 50 box has a fraction of 0.015, inside the range, so it can fail on its short side
    // alone. The 20 x 20 box, with 0.04 and a side of 20, passes both gates.
    EXPECT_EQ(_mask_geometry_descriptors(valid).size(), c.expected ? 1u : 0u) << c.box;
  }
}

// ---- keypoint banks ---------------------------------------------------------------

TEST(KeypointBanks, SiftOnTextureAndNoBankWithoutContent) {
  const cv::Mat rgb = make_blob_texture(cv::Size(96, 96), 11);
  const std::vector<LocalFeatureBank> banks = _local_feature_descriptors(rgb, ones_mask(cv::Size(96, 96)), zeros_mask(cv::Size(96, 96)));
  ASSERT_EQ(banks.size(), 1u);
  // The norm travels with the bank because SIFT vectors are compared by Euclidean distance and ORB
  // bit strings by Hamming distance.
  EXPECT_EQ(banks[0].norm(), cv::NORM_L2);
  EXPECT_EQ(banks[0].descriptors().cols, 128);
  EXPECT_EQ(banks[0].descriptors().type(), CV_8U);  // SIFT's whole numbers, kept as bytes
  EXPECT_GT(banks[0].size(), 0);
  EXPECT_LE(banks[0].size(), 256 + 16);
  EXPECT_EQ(banks[0].image_shape(), (ImageShape{96, 96}));
  ASSERT_TRUE(banks[0].has_colours());
  // Colours are stored by row next to the descriptors, so both must have the same number of rows
  // for an index to mean the same keypoint.
  EXPECT_EQ(banks[0].colours().rows, banks[0].size());

  EXPECT_TRUE(_local_feature_descriptors(rgb, zeros_mask(cv::Size(96, 96)), zeros_mask(cv::Size(96, 96))).empty());
  // 18 of 9216 pixels is below 0.002; 19 passes the gate.
  cv::Mat few = zeros_mask(cv::Size(96, 96));
  few(cv::Rect(40, 40, 18, 1)).setTo(1);
  EXPECT_TRUE(_local_feature_descriptors(rgb, few, zeros_mask(cv::Size(96, 96))).empty());
  // A mask one column narrower than the picture is refused before any detection, instead of being
  // resized or read out of step.
  EXPECT_THROW(_local_feature_descriptors(rgb, ones_mask(cv::Size(95, 96)), zeros_mask(cv::Size(96, 96))), std::invalid_argument);
}

TEST(KeypointBanks, OrbServesWhenSiftFindsNothing) {
  // The fixed seed yields the same noise in each run. The outcome depends on SIFT finding no
  // keypoint in exactly this picture.
  cv::RNG rng(3);
  cv::Mat noise(16, 16, CV_8UC1), rgb;
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::cvtColor(noise, rgb, cv::COLOR_GRAY2RGB);
  const std::vector<LocalFeatureBank> banks = _local_feature_descriptors(rgb, ones_mask(cv::Size(16, 16)), zeros_mask(cv::Size(16, 16)));
  ASSERT_EQ(banks.size(), 1u);
  EXPECT_EQ(banks[0].norm(), cv::NORM_HAMMING);
  // An ORB descriptor is 256 bits packed into 32 bytes, against 128 columns for SIFT.
  EXPECT_EQ(banks[0].descriptors().cols, 32);
  EXPECT_EQ(banks[0].descriptors().type(), CV_8U);
}

TEST(KeypointBanks, ExcludedPixelsNeitherHostKeypointsNorChangeTheBanks) {
  const cv::Mat first = make_blob_texture(cv::Size(120, 100), 21);
  cv::Mat excluded = zeros_mask(cv::Size(120, 100));
  excluded(cv::Rect(30, 40, 50, 12)).setTo(1);
  cv::Mat second = first.clone();
  // The two pictures differ under the excluded rectangle alone. Any difference between their banks
  // must therefore come from reading excluded pixels.
  second.setTo(cv::Scalar(255, 0, 0), excluded);  // red "ink" only where excluded
  // With 0/1 masks, 1 - excluded swaps the two values, so the result is valid everywhere except in
  // the 50 x 12 rectangle.
  const cv::Mat valid = ones_mask(cv::Size(120, 100)) & (1 - excluded);

  const auto a = _local_feature_descriptors(first, valid, excluded);
  const auto b = _local_feature_descriptors(second, valid, excluded);
  ASSERT_EQ(a.size(), b.size());
  // Without this the loop below could pass by having nothing to compare.
  ASSERT_FALSE(a.empty());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(same_mat(a[i].points(), b[i].points()));
    EXPECT_TRUE(same_mat(a[i].descriptors(), b[i].descriptors()));
    EXPECT_TRUE(same_mat(a[i].colours(), b[i].colours()));
    for (int k = 0; k < a[i].size(); ++k) {
      // Points are stored as x, then y, with fractions. They are rounded to the nearest pixel
      // here, and the mask is then read as row y, column x.
      const int x = cvRound(a[i].points().at<float>(k, 0));
      const int y = cvRound(a[i].points().at<float>(k, 1));
      EXPECT_EQ(excluded.at<std::uint8_t>(y, x), 0) << "keypoint on an excluded pixel at " << x << "," << y;
    }
  }
}

TEST(KeypointBanks, SparseAchromaticContentGivesAtMostTheGrayBank) {
  cv::Mat rgb(100, 100, CV_8UC3, cv::Scalar(200, 200, 200));
  cv::Mat gray_texture;
  cv::cvtColor(make_blob_texture(cv::Size(20, 20), 8), gray_texture, cv::COLOR_RGB2GRAY);
  // The target region already has the size and type of the result, so cvtColor writes through it
  // into rgb. A mismatch would make it allocate a new matrix and leave rgb plain gray.
  cv::cvtColor(gray_texture, rgb(cv::Rect(40, 40, 20, 20)), cv::COLOR_GRAY2RGB);
  cv::Mat valid = zeros_mask(cv::Size(100, 100));
  valid(cv::Rect(40, 40, 20, 20)).setTo(1);  // 0.04 of the image: the chroma image is added but flat
  const auto banks = _local_feature_descriptors(rgb, valid, zeros_mask(cv::Size(100, 100)));
  // Equal channels have no chroma, so the chroma image cannot add a bank. The bound is not an
  // exact count, because the test does not require the gray image to yield keypoints either.
  EXPECT_LE(banks.size(), 1u);
}

TEST(LocalFeatureBank, CopiesItsArraysAndChecksRows) {
  cv::Mat points = (cv::Mat_<float>(2, 2) << 1, 2, 3, 4);
  cv::Mat descriptors = cv::Mat::zeros(2, 32, CV_8U);
  const LocalFeatureBank bank(points, descriptors, cv::NORM_HAMMING, ImageShape{5, 6});
  // Copying a cv::Mat shares its pixels. Clearing the source after construction shows that the
  // bank made a deep copy.
  points.setTo(0);
  EXPECT_EQ(bank.points().at<float>(1, 1), 4.0f);
  EXPECT_FALSE(bank.has_colours());
  // Two points against three descriptor rows: row i must describe point i, so a mismatch is
  // refused in the constructor. The next check does the same for the colour rows.
  EXPECT_THROW(LocalFeatureBank(points, cv::Mat::zeros(3, 32, CV_8U), cv::NORM_HAMMING, ImageShape{5, 6}),
               std::invalid_argument);
  EXPECT_THROW(LocalFeatureBank(points, descriptors, cv::NORM_HAMMING, ImageShape{5, 6}, cv::Mat::zeros(3, 3, CV_32F)),
               std::invalid_argument);
}

// ---- coloured annotation groups -----------------------------------------------------

namespace {

// A "word" of four 2 x 7 bars, 3 pixels apart, whose top-left bar starts at (x, y).
void paint_word(cv::Mat& rgb, int x, int y, cv::Vec3b colour) {
  // Bars start at x, x + 5, x + 10 and x + 15, so the ink covers 17 x 7 pixels. The 29 x 9 group
  // box used below adds 6 pixels at the left and right and 1 above and below.
  for (int bar = 0; bar < 4; ++bar)
    rgb(cv::Rect(x + 5 * bar, y, 2, 7)).setTo(cv::Scalar(colour[0], colour[1], colour[2]));
}

cv::Mat rect_mask(int width, int height, cv::Rect box) {
  cv::Mat m = zeros_mask(cv::Size(width, height));
  m(box).setTo(1);
  return m;
}

// RGB blue (hue 120) and a greener blue (hue 115): two families in RGB order,
// one family if the channels were read as BGR.
const cv::Vec3b kBlue(0, 0, 255);
// The hue is 240 - 60 * 40 / 255 = 230.6 degrees, and OpenCV stores half of it, 115, in 8 bits.
// Read as BGR, this colour and kBlue would both be close to red.
const cv::Vec3b kTeal(0, 40, 255);
const cv::Vec3b kRed(255, 0, 0);
const cv::Vec3b kGreen(0, 255, 0);

}  // namespace

// Words stacked in at least two colour families are marked. Two words are enough near the
// picture's edge, while in the middle it takes three. For the pair at the edge, the boxes join to
// x 4..33 and y 19..40; margins of 20 and 24 give -16..53 and -5..64, and clipping at 0 leaves 53
// x 64. For the triple, x 84..113 and y 89..122 grow by 4 on each side to 80..117 and 85..126,
// which is 37 x 41.
TEST(ChromaticAnnotationGroups, StackedLabels) {
  struct Case {
    std::string name;
    std::vector<std::pair<cv::Point, cv::Vec3b>> words;
    cv::Rect expected;  // empty: nothing marked
  };
  // Each word's group box is (x - 6, y - 1, 29, 9); pair margins are 20 x 24 in a
  // 200 x 200 image, triple margins 4 x 4 (median height 9).
  const std::vector<Case> cases = {
      {"pair at the left edge", {{{10, 20}, kBlue}, {{10, 32}, kTeal}}, cv::Rect(0, 0, 53, 64)},
      {"same pair in the middle", {{{90, 90}, kBlue}, {{90, 102}, kTeal}}, cv::Rect()},
      {"one word", {{{10, 20}, kRed}}, cv::Rect()},
      {"one family only", {{{10, 20}, kRed}, {{10, 32}, kRed}, {{10, 44}, kRed}}, cv::Rect()},
      {"triple in the middle", {{{90, 90}, kRed}, {{90, 102}, kGreen}, {{90, 114}, kRed}}, cv::Rect(80, 85, 37, 41)},
  };
  for (const Case& c : cases) {
    cv::Mat rgb(200, 200, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const auto& [at, colour] : c.words) paint_word(rgb, at.x, at.y, colour);
    const cv::Mat got = _chromatic_annotation_groups(rgb);
    ASSERT_EQ(got.type(), CV_8UC1);
    const cv::Mat expected = c.expected.empty() ? zeros_mask(cv::Size(200, 200)) : rect_mask(200, 200, c.expected);
    // The comparison yields a nonzero pixel wherever the two masks disagree, so a count of 0
    // requires the same marked area and not just the same number of marked pixels.
    EXPECT_EQ(cv::countNonZero(got != expected), 0) << c.name << " marked " << cv::boundingRect(got);
  }
  // A uniform gray picture has no chroma, so there is nothing to group.
  EXPECT_EQ(cv::countNonZero(_chromatic_annotation_groups(cv::Mat(50, 60, CV_8UC3, cv::Scalar(90, 90, 90)))), 0);
}

// The colours, the left-edge position and the 3-pixel gaps match the pair that is marked above.
// The 2 x 7 bars are replaced by 5 x 5 squares, so a solid shape must be enough to rule the groups
// out.
TEST(ChromaticAnnotationGroups, SolidBlobsAreNoStrokes) {
  cv::Mat rgb(200, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int bar = 0; bar < 4; ++bar) {
    rgb(cv::Rect(10 + 8 * bar, 20, 5, 5)).setTo(cv::Scalar(0, 0, 255));
    rgb(cv::Rect(10 + 8 * bar, 32, 5, 5)).setTo(cv::Scalar(0, 40, 255));
  }
  EXPECT_EQ(cv::countNonZero(_chromatic_annotation_groups(rgb)), 0);
}

// ---- retrieval mask ---------------------------------------------------------------------

TEST(RetrievalMask, ReturnsTheBaseMaskWhenNothingChanges) {
  cv::Mat gray_rgb;
  cv::cvtColor(
      [] {
        cv::Mat g;
        cv::cvtColor(make_blob_texture(cv::Size(40, 30), 9), g, cv::COLOR_RGB2GRAY);
        return g;
      }(),
      gray_rgb, cv::COLOR_GRAY2RGB);
  // The two outermost rows and columns are already invalid here, so clearing the frame changes
  // nothing. Together with a picture free of colour this is what makes the unchanged case
  // possible.
  cv::Mat valid = rect_mask(40, 30, cv::Rect(2, 2, 36, 26));
  auto base = std::make_shared<const ContentMask>(plain_mask(valid));
  // Pointer equality is required, not just equal planes: an unchanged mask must be handed back
  // without building a copy.
  EXPECT_EQ(_retrieval_mask(gray_rgb, base, zeros_mask(cv::Size(40, 30))).get(), base.get());
  EXPECT_EQ(_retrieval_mask(gray_rgb, base).get(), base.get());

  // One confirmed annotation pixel outside text_like: a new mask in which it is text, not content.
  cv::Mat marks = zeros_mask(cv::Size(40, 30));
  marks.at<std::uint8_t>(10, 10) = 1;
  const ContentMaskPtr changed = _retrieval_mask(gray_rgb, base, marks);
  ASSERT_NE(changed.get(), base.get());
  EXPECT_EQ(changed->text_like.at<std::uint8_t>(10, 10), 1);
  EXPECT_EQ(changed->valid.at<std::uint8_t>(10, 10), 0);
  // The base has 36 * 26 = 936 valid pixels and loses one, so the ratio is 935 / 1200. It has to
  // be recomputed from the new plane and not copied from the base.
  EXPECT_DOUBLE_EQ(changed->information_ratio, (36.0 * 26.0 - 1.0) / 1200.0);
  // The base mask's own planes are untouched.
  EXPECT_EQ(base->valid.at<std::uint8_t>(10, 10), 1);

  // The frame is always cleared: a wholly valid base changes.
  auto full = std::make_shared<const ContentMask>(plain_mask(ones_mask(cv::Size(40, 30))));
  const ContentMaskPtr framed = _retrieval_mask(gray_rgb, full, zeros_mask(cv::Size(40, 30)));
  EXPECT_EQ(cv::countNonZero(framed->valid != valid), 0);
  // In a picture only four rows high the frame takes up all the rows, so no pixel stays valid.
  EXPECT_EQ(cv::countNonZero(_retrieval_mask(cv::Mat(4, 30, CV_8UC3, cv::Scalar(1, 2, 3)),
                                             std::make_shared<const ContentMask>(plain_mask(ones_mask(cv::Size(30, 4)))), zeros_mask(cv::Size(30, 4)))
                                 ->valid),
            0);
}

TEST(RetrievalMask, ColouredPixelsAndWeakStructureRecovery) {
  struct Case {
    std::string name;
    cv::Vec3b colour;
    int pixels;
    int expected_valid;
  };
  // Isolated pixels on black with an empty base: chroma >= 14 and max >= 18 count as
  // coloured; each grows by the 3 x 3 cross (5 pixels), or, once they cover 0.0003 of
  // the image, by the 5 x 5 ellipse (17 pixels).
  const std::vector<Case> cases = {
      {"chroma 14, max 18", {18, 4, 4}, 1, 5},
      {"chroma 13", {17, 4, 4}, 1, 0},
      {"max 17", {17, 3, 3}, 1, 0},
      {"two pixels: no recovery", {200, 0, 0}, 2, 10},
      {"three pixels: recovery", {200, 0, 0}, 3, 51},
  };
  // Chroma is the largest minus the smallest channel: 18 - 4 = 14 passes, while 17 - 4 = 13 fails.
  // (17, 3, 3) has chroma 14 but fails on its maximum. Two pixels grow by the cross to 2 * 5 = 10.
  // Three pixels reach 3 / 10000 = 0.0003 and grow by the ellipse to 3 * 17 = 51.
  for (const Case& c : cases) {
    cv::Mat rgb = cv::Mat::zeros(100, 100, CV_8UC3);
    // The pixels lie 20 rows apart and well inside the frame, so the grown shapes neither overlap
    // nor get clipped, and the counts simply add up.
    for (int i = 0; i < c.pixels; ++i) rgb.at<cv::Vec3b>(20 + 20 * i, 30) = c.colour;
    // An empty base means that the valid pixels in the result can come from coloured pixels alone.
    auto base = std::make_shared<const ContentMask>(plain_mask(zeros_mask(cv::Size(100, 100))));
    const ContentMaskPtr got = _retrieval_mask(rgb, base, zeros_mask(cv::Size(100, 100)));
    EXPECT_EQ(cv::countNonZero(got->valid), c.expected_valid) << c.name;
  }
}

TEST(RetrievalMask, RefusesMisshapenInputs) {
  const cv::Mat rgb = make_blob_texture(cv::Size(40, 30), 3);
  auto base = std::make_shared<const ContentMask>(plain_mask(ones_mask(cv::Size(40, 30))));
  // EXPECT_THROW would check the exception type alone. The explicit try also pins the message, and
  // FAIL ends the test if nothing is thrown.
  try {
    // A transposed mask has the same number of elements, so a check of the element count would let
    // it through.
    _retrieval_mask(rgb, base, zeros_mask(cv::Size(30, 40)));
    FAIL() << "transposed annotations accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "confirmed annotation shape must match the source image");
  }
  auto wide = std::make_shared<const ContentMask>(plain_mask(ones_mask(cv::Size(41, 30))));
  EXPECT_THROW(_retrieval_mask(rgb, wide, zeros_mask(cv::Size(40, 30))), std::invalid_argument);
  EXPECT_THROW(_needs_proposal_features(rgb, *wide, zeros_mask(cv::Size(40, 30))), std::invalid_argument);
  EXPECT_THROW(_needs_proposal_features(rgb, *base, zeros_mask(cv::Size(30, 40))), std::invalid_argument);
}

// ---- proposal-feature test ---------------------------------------------------------------

TEST(NeedsProposalFeatures, RainbowComponentNearTheEdge) {
  // A 40 x 14 bar at the left edge of a 100 x 100 image whose hues sweep `hue_span`.
  auto rainbow = [](int hue_span, cv::Point at) {
    cv::Mat hsv(100, 100, CV_8UC3, cv::Scalar(0, 0, 255));
    // OpenCV's 8-bit hue runs from 0 to 179. The last column reaches 39 * 180 / 40 = 175 for a
    // span of 180, but 134 for a span of 138. With nine bins of 20 over the hue range, that is
    // nine bins against seven.
    for (int x = 0; x < 40; ++x) hsv(cv::Rect(at.x + x, at.y, 1, 14)).setTo(cv::Scalar(x * hue_span / 40, 255, 255));
    cv::Mat rgb;
    cv::cvtColor(hsv, rgb, cv::COLOR_HSV2RGB);
    return rgb;
  };
  struct Case {
    std::string name;
    int hue_span;
    cv::Point at;
    bool marked_annotation;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nine hue bins at the edge", 180, {0, 40}, false, true},
      {"seven hue bins", 138, {0, 40}, false, false},
      {"in the centre", 180, {30, 43}, false, false},
      {"any confirmed annotation", 180, {0, 40}, true, false},
  };
  for (const Case& c : cases) {
    const cv::Mat rgb = rainbow(c.hue_span, c.at);
    ContentMask mask = plain_mask(zeros_mask(cv::Size(100, 100)));
    // The bar has to be marked as a text-like component, since the test looks at components of the
    // mask and not at the bare picture.
    mask.text_like = rect_mask(100, 100, cv::Rect(c.at.x, c.at.y, 40, 14));
    cv::Mat marks = zeros_mask(cv::Size(100, 100));
    // The mark lies far from the bar: a single confirmed pixel anywhere is enough to make proposal
    // features unnecessary.
    if (c.marked_annotation) marks.at<std::uint8_t>(90, 90) = 1;
    EXPECT_EQ(_needs_proposal_features(rgb, mask, marks), c.expected) << c.name;
  }
  // The same picture that succeeds above gives false once the mask has neither text-like nor
  // border-like pixels.
  EXPECT_FALSE(_needs_proposal_features(rainbow(180, {0, 40}), plain_mask(zeros_mask(cv::Size(100, 100))), zeros_mask(cv::Size(100, 100))));
}

// ---- pyramid construction and cache ---------------------------------------------------------

TEST(DescriptorPyramid, TexturedImageLevelsAndWindows) {
  const cv::Mat rgb = make_blob_texture(cv::Size(160, 120), 31);
  const ItemPtr item = item_of(rgb, "textured");
  const PyramidPtr pyramid = DescriptorPyramid::from_item(*item, plain_mask(ones_mask(cv::Size(160, 120))));
  ASSERT_EQ(pyramid->levels.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pyramid->levels[i].scale, SCALES[i]);
    // Each level must equal a direct call on the full-size picture. Levels are not derived from
    // one another, so a change to one scale leaves the others alone.
    expect_same_descriptor(pyramid->levels[i], _describe_scale(rgb, ones_mask(cv::Size(160, 120)), SCALES[i]));
    EXPECT_GT(pyramid->levels[i].structure_strength, 0.003);
  }
  // 160 x 120 wholly valid: windows of 80 x 60 at origins {0, 40, 80} x {0, 30, 60}.
  ASSERT_EQ(pyramid->local_levels.size(), 10u);
  // Index 0 is the content box, so the window in grid row r and column c is at 1 + 3 * r + c.
  // Index 5 is the middle window, with origin (40, 30).
  expect_same_descriptor(pyramid->local_levels[5], _window_descriptor(rgb, ones_mask(cv::Size(160, 120)), Box{40, 30, 120, 90}, 1.0));
  ASSERT_EQ(pyramid->local_features.size(), 1u);
  EXPECT_EQ(pyramid->local_features[0].norm(), cv::NORM_L2);
  EXPECT_FALSE(pyramid->mask_risk);
  EXPECT_EQ(pyramid->valid_coverage, 1.0);
  // The key is a SHA-256 digest written as 64 hexadecimal digits.
  EXPECT_EQ(pyramid->cache_key.size(), 64u);

  // Without valid pixels the three levels are still present, so code that indexes them by scale
  // keeps working, while the local parts are left out.
  const PyramidPtr empty = DescriptorPyramid::from_item(*item, plain_mask(zeros_mask(cv::Size(160, 120))));
  EXPECT_EQ(empty->levels.size(), 3u);
  EXPECT_TRUE(empty->local_levels.empty());
  EXPECT_TRUE(empty->local_features.empty());
  EXPECT_NE(empty->cache_key, pyramid->cache_key);
}

TEST(DescriptorPyramid, KeyMaterialAndCacheIdentity) {
  const cv::Mat rgb = make_blob_texture(cv::Size(24, 20), 5);
  const ItemPtr item = item_of(rgb, "keyed");
  const ContentMask mask = plain_mask(ones_mask(cv::Size(24, 20)));
  const std::string material = _key_material(*item, *item->image_bytes(), mask, std::nullopt);

  // Equal inputs give one key material: the unit's id and name play no part,
  // and an equal copy of the mask is the same mask.
  const ItemPtr renamed = item_of(rgb, "another-name");
  // The ratio is set to 0.5 although the original has 1.0. The material still matches, so the key
  // depends on the three planes and not on the stored ratio.
  const ContentMask copied{mask.valid.clone(), mask.text_like.clone(), mask.border_like.clone(), 0.5};
  EXPECT_EQ(_key_material(*renamed, *renamed->image_bytes(), copied, std::nullopt), material);
  EXPECT_EQ(_key_material(*item, *item->image_bytes(), mask, std::nullopt), material);

  // Any changed input gives another.
  std::vector<std::string> materials = {material};
  const Bytes other_bytes = *item_of(make_blob_texture(cv::Size(24, 20), 6), "keyed")->image_bytes();
  materials.push_back(_key_material(*item, other_bytes, mask, std::nullopt));
  for (int plane = 0; plane < 3; ++plane) {
    ContentMask changed{mask.valid.clone(), mask.text_like.clone(), mask.border_like.clone(), 0.0};
    cv::Mat* planes[] = {&changed.valid, &changed.text_like, &changed.border_like};
    // XOR flips one pixel in one plane, the smallest change possible. Giving each plane its own
    // turn shows that none is left out of the key and that two planes cannot be confused.
    planes[plane]->at<std::uint8_t>(7, 3) ^= 1;
    materials.push_back(_key_material(*item, *item->image_bytes(), changed, std::nullopt));
  }
  // The same elements in another shape.
  const ContentMask transposed = plain_mask(ones_mask(cv::Size(20, 24)));
  materials.push_back(_key_material(*item, *item->image_bytes(), transposed, std::nullopt));
  // Marks that are present but all zero must differ from no marks at all, since the two stand for
  // different modes.
  materials.push_back(_key_material(*item, *item->image_bytes(), mask, zeros_mask(cv::Size(24, 20))));
  cv::Mat marked = zeros_mask(cv::Size(24, 20));
  marked.at<std::uint8_t>(2, 2) = 1;
  materials.push_back(_key_material(*item, *item->image_bytes(), mask, marked));
  // Frames of one file without bytes of their own.
  for (int page : {2, 3}) {
    ImageItemFields fields;
    fields.id = "frame";
    fields.source = "/nowhere/stack.tif";
    fields.page = page;
    const ImageItem frame(std::move(fields));
    materials.push_back(_key_material(frame, *item->image_bytes(), mask, std::nullopt));
  }
  // A set drops duplicates, so equal sizes mean that the ten materials differ pairwise and not
  // just from the first.
  EXPECT_EQ(std::set<std::string>(materials.begin(), materials.end()).size(), materials.size());
  EXPECT_EQ(_mask_digest(mask), _mask_digest(copied));
  EXPECT_NE(_mask_digest(mask), _mask_digest(transposed));

  korvel::matching::DescriptorCache cache;
  const PyramidPtr first = DescriptorPyramid::from_item(*item, mask, {.cache = &cache});
  // With no proposal option set, the key is the digest of the material built without annotations.
  EXPECT_EQ(first->cache_key, util::sha256_hex(material));
  // A picture decoded beforehand saves work but is not part of the key, so this call must hit the
  // record stored by the first one. The caller has to pass the pixels that belong to the item.
  EXPECT_EQ(DescriptorPyramid::from_item(*item, mask, {.decoded_rgb = rgb, .cache = &cache}).get(), first.get());
  // Strict mode never looks at annotation marks.
  EXPECT_EQ(DescriptorPyramid::from_item(*item, mask, {.proposal_annotations = zeros_mask(cv::Size(3, 3)), .cache = &cache})
                .get(),
            first.get());

  const PyramidPtr proposal =
      DescriptorPyramid::from_item(*item, mask, {.proposal_features = true, .proposal_annotations = zeros_mask(cv::Size(24, 20))});
  // Proposal mode gets its own key even with empty marks, so the two modes can share a cache
  // without returning each other's records.
  EXPECT_NE(proposal->cache_key, first->cache_key);
  EXPECT_TRUE(proposal->mask_risk);
  ASSERT_EQ(proposal->levels.size(), first->levels.size());
  // Proposal mode leaves the scale levels as they are; in this test the key and the risk flag are
  // what change.
  for (std::size_t i = 0; i < first->levels.size(); ++i) expect_same_descriptor(proposal->levels[i], first->levels[i]);
  EXPECT_EQ(proposal->local_levels.size(), first->local_levels.size());
  EXPECT_EQ(proposal->valid_coverage, first->valid_coverage);
}

TEST(DescriptorPyramid, RefusesMisshapenInputs) {
  const cv::Mat rgb = make_blob_texture(cv::Size(24, 20), 6);
  const ItemPtr item = item_of(rgb, "refused");
  const ContentMask mask = plain_mask(ones_mask(cv::Size(24, 20)));
  struct Case {
    std::string name;
    // The call is stored rather than made, so that it throws inside the try block of the loop and
    // not while the table is being built.
    std::function<void()> call;
    std::string message;
  };
  ContentMask wide_border = mask;
  // Assigning a new matrix replaces this copy's plane and leaves the one in mask alone. The valid
  // and text planes still fit, so the check has to cover the border plane too.
  wide_border.border_like = zeros_mask(cv::Size(25, 20));
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  cv::Mat rgba;
  cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
  const std::vector<Case> cases = {
      {"two dimensions", [&] { DescriptorPyramid::from_item(*item, mask, {.decoded_rgb = gray}); },
       "decoded_rgb must have shape (height, width, 3)"},
      {"four channels", [&] { DescriptorPyramid::from_item(*item, mask, {.decoded_rgb = rgba}); },
       "decoded_rgb must have shape (height, width, 3)"},
      {"border one pixel wider", [&] { DescriptorPyramid::from_item(*item, wide_border); },
       "ContentMask shape must match the source image"},
      {"proposal marks",
       [&] {
         DescriptorPyramid::from_item(*item, mask, {.proposal_features = true, .proposal_annotations = zeros_mask(cv::Size(20, 24))});
       },
       "proposal annotation shape must match the source image"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // The failure is recorded without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(DescriptorPyramid, LeastRecentlyUsedEviction) {
  // 16 x 16 picture; each key differs by one text-like pixel, so nothing is detected.
  const cv::Mat rgb = make_blob_texture(cv::Size(16, 16), 2);
  const ItemPtr item = item_of(rgb, "evicted");
  // Number n sets the pixel in row n / 16 and column n % 16, so the numbers 0 to 255 give
  // different masks and therefore different keys.
  auto mask_number = [](int n) {
    ContentMask mask = plain_mask(zeros_mask(cv::Size(16, 16)));
    mask.text_like.at<std::uint8_t>(n / 16, n % 16) = 1;
    return mask;
  };
  korvel::matching::DescriptorCache cache;
  korvel::matching::PyramidOptions cached;
  cached.cache = &cache;
  // Holding the records keeps evicted ones alive. Otherwise a rebuilt record could be given the
  // freed address, and the pointer comparison below would mean nothing.
  std::vector<PyramidPtr> held;
  for (int n = 0; n < 96; ++n) held.push_back(DescriptorPyramid::from_item(*item, mask_number(n), cached));
  for (const PyramidPtr& p : held) EXPECT_TRUE(cache.contains(p->cache_key));
  // Using the oldest entry again makes it the newest, so the next insertion evicts the second.
  EXPECT_EQ(DescriptorPyramid::from_item(*item, mask_number(0), cached).get(), held[0].get());
  // This is the 97th distinct key and the cache holds 96, so one entry has to go.
  DescriptorPyramid::from_item(*item, mask_number(96), cached);
  EXPECT_TRUE(cache.contains(held[0]->cache_key));
  EXPECT_FALSE(cache.contains(held[1]->cache_key));
  // An evicted key is built again as a new record.
  const PyramidPtr rebuilt = DescriptorPyramid::from_item(*item, mask_number(1), cached);
  EXPECT_NE(rebuilt.get(), held[1].get());
  EXPECT_EQ(rebuilt->cache_key, held[1]->cache_key);
  // Rebuilding entry 1 was an insertion too, and it pushed out entry 2, the oldest one left since
  // entry 0 had been used again.
  EXPECT_FALSE(cache.contains(held[2]->cache_key));
  // Without a cache every call builds its own record, and nothing is kept.
  EXPECT_NE(DescriptorPyramid::from_item(*item, mask_number(0)).get(),
            DescriptorPyramid::from_item(*item, mask_number(0)).get());
}

TEST(DescriptorPyramid, FramesOfOneTiffFileGetTheirOwnKeys) {
  korvel::testing::TempDir dir;
  cv::Mat first_gray, second_gray;
  cv::cvtColor(make_blob_texture(cv::Size(32, 24), 40), first_gray, cv::COLOR_RGB2GRAY);
  cv::cvtColor(make_blob_texture(cv::Size(32, 24), 41), second_gray, cv::COLOR_RGB2GRAY);
  const auto path = dir.write("stack.tif", korvel::testing::tiff_bytes({korvel::testing::tiff_frame(first_gray),
                                                                        korvel::testing::tiff_frame(second_gray)}));
  // No bytes are set on the item, so they have to be read from the file. The two frames then share
  // the same bytes, and the page number is what must separate their keys.
  auto frame = [&](int page) {
    ImageItemFields fields;
    fields.id = "frame" + std::to_string(page);
    fields.source = path;
    fields.display_name = "stack";
    fields.page = page;
    return ImageItem(std::move(fields));
  };
  const ContentMask mask = plain_mask(ones_mask(cv::Size(32, 24)));
  const PyramidPtr one = DescriptorPyramid::from_item(frame(1), mask);
  const PyramidPtr two = DescriptorPyramid::from_item(frame(2), mask);
  EXPECT_NE(one->cache_key, two->cache_key);
  // Different keys alone would not show that the right page was decoded. Different hashes show
  // that the two frames do not both come from the first picture.
  EXPECT_NE(one->levels[0].phash, two->levels[0].phash);
  // Both read the whole file as their bytes.
  EXPECT_EQ(_image_bytes(frame(1))->size(), std::filesystem::file_size(path));
}

TEST(ItemOperations, OwnBytesWinAndMissingFilesFail) {
  const cv::Mat rgb = make_blob_texture(cv::Size(10, 8), 1);
  const ItemPtr item = item_of(rgb, "own");  // its source does not exist
  // The very same shared object is returned, so an item that holds its bytes causes neither a copy
  // nor a file access.
  EXPECT_EQ(_image_bytes(*item).get(), item->image_bytes().get());
  EXPECT_EQ(_read_rgb(*item, *item->image_bytes()).size(), rgb.size());
  // An exact match needs both a lossless encoding and the channels back in RGB order; swapped red
  // and blue would show up here.
  EXPECT_EQ(cv::norm(_read_rgb(*item, *item->image_bytes()), rgb, cv::NORM_INF), 0.0);
  const ImageItem missing("gone", "/nowhere/gone.png", "gone");
  EXPECT_THROW(_image_bytes(missing), std::filesystem::filesystem_error);
}

TEST(ItemSortKey, FieldsAndOrder) {
  const Bytes bytes = {1, 2, 3};
  const ImageItem plain("b", "/x/a.png", "a.png");
  const ItemSortKey key = _item_sort_key(plain, bytes);
  EXPECT_EQ(key.id, "b");
  EXPECT_EQ(key.bytes_digest, util::sha256_hex(std::span<const std::uint8_t>(bytes)));
  // A missing page becomes -1, so the key sorts before page 0. A missing parent or region likewise
  // becomes an empty value that sorts before any that is set.
  EXPECT_EQ(key.page, -1);
  EXPECT_EQ(key.parent_id, "");
  EXPECT_TRUE(key.region.empty());

  // The change is applied to a copy, so plain stays the common starting point and each comparison
  // varies just the fields named in it.
  auto with = [&](auto change) { return _item_sort_key(plain.with(change), bytes); };
  // Ids alone decide when they differ, whatever follows.
  EXPECT_LT(with([](ImageItemFields& f) {
              f.id = "a";
              f.page = 9;
            }),
            key);
  // Equal ids: digest, source, display name, page, parent, region in turn.
  // The digest decides before the source (which here would order the other way).
  const ItemSortKey other_bytes =
      _item_sort_key(plain.with([](ImageItemFields& f) { f.source = "/x/zz.png"; }), Bytes{0});
  ASSERT_NE(other_bytes.bytes_digest, key.bytes_digest);
  // The source "/x/zz.png" sorts after "/x/a.png". Which digest is smaller does not matter to the
  // test: the order of the keys has to follow it either way.
  EXPECT_EQ(other_bytes < key, other_bytes.bytes_digest < key.bytes_digest);
  // The source decides first: "0.png" comes before "a.png", although the display name "z" would
  // order the two the other way.
  EXPECT_LT(with([](ImageItemFields& f) {
              f.source = "/x/0.png";
              f.display_name = "z";
            }),
            key);
  EXPECT_LT(key, with([](ImageItemFields& f) { f.page = 0; }));
  EXPECT_LT(with([](ImageItemFields& f) { f.page = 1; }), with([](ImageItemFields& f) { f.page = 2; }));
  EXPECT_LT(key, with([](ImageItemFields& f) { f.parent_id = "p"; }));
  EXPECT_LT(key, with([](ImageItemFields& f) { f.region = Box{0, 0, 1, 1}; }));
  // Regions compare number by number. The first numbers are equal, and 0 < 1 in the second place
  // decides before the larger later numbers of the first box are looked at.
  EXPECT_LT(with([](ImageItemFields& f) {
              f.region = Box{0, 0, 1, 1};
            }),
            with([](ImageItemFields& f) {
              f.region = Box{0, 1, 0, 0};
            }));
  // Texts compare by code point: U+FF5E before U+20000.
  EXPECT_LT(with([](ImageItemFields& f) { f.id = "\xEF\xBD\x9E"; }),
            with([](ImageItemFields& f) { f.id = "\xF0\xA0\x80\x80"; }));
}

TEST(DescribeScale, ResampledSizesRoundHalvesToEvenWithAFloorOfEight) {
  struct Case {
    int width, height;
    double scale;
    int expected_width, expected_height;
  };
  // 25 * 0.5 = 12.5 goes down to 12 and 27 * 0.5 = 13.5 goes up to 14, the even neighbour in both
  // cases. 10 * 0.5 = 5 is raised to 8. At scale 1.0 the floor does not apply, so 7 x 5 keeps its
  // size.
  for (const Case& c : {Case{25, 27, 0.5, 12, 14}, Case{10, 10, 0.5, 8, 8}, Case{14, 20, 0.75, 10, 15},
                        Case{10, 40, 0.75, 8, 30}, Case{7, 5, 1.0, 7, 5}, Case{300, 101, 0.5, 150, 50}}) {
    EXPECT_EQ(_resampled_size(cv::Size(c.width, c.height), c.scale), cv::Size(c.expected_width, c.expected_height))
        << c.width << "x" << c.height << " at " << c.scale;
  }
  // A level is described at that size: its coverage counts the resampled mask.
  cv::Mat valid = zeros_mask(cv::Size(25, 27));
  valid.colRange(0, 13).setTo(1);  // 13 of 25 columns; at 12 columns nearest sampling keeps 6 or 7
  const ScaleDescriptor half = _describe_scale(make_blob_texture(cv::Size(25, 27), 3), valid, 0.5);
  EXPECT_EQ(half.scale, 0.5);
  // Multiplying by 12 * 14 must give a whole number of pixels. Seven columns give 98 / 168 and six
  // give 84 / 168; a ratio taken from the full-size mask, 13 / 25, would leave a fraction.
  EXPECT_EQ(std::fmod(half.information_ratio * 12 * 14, 1.0), 0.0) << half.information_ratio;
}

TEST(DescriptorPyramid, ConcurrentCallersOfOneKeyShareOneRecord) {
  const cv::Mat rgb = make_blob_texture(cv::Size(64, 48), 99);
  const ItemPtr item = item_of(rgb, "shared");
  const ContentMask mask = plain_mask(ones_mask(cv::Size(64, 48)));
  korvel::matching::DescriptorCache cache;
  // Each thread writes its own pointer, and both are read after the joins, so the test needs no
  // lock. The cache is the one object the two threads share for writing.
  PyramidPtr first, second;
  std::thread one([&] { first = DescriptorPyramid::from_item(*item, mask, {.cache = &cache}); });
  std::thread two([&] { second = DescriptorPyramid::from_item(*item, mask, {.cache = &cache}); });
  one.join();
  two.join();
  // The order in which the threads run is open, but in any order the second caller must receive
  // the first one's record and not a second build of the same key.
  EXPECT_EQ(first.get(), second.get());
}

TEST(DescriptorPyramid, ProposalModeFindsItsOwnAnnotationMarks) {
  const cv::Mat rgb = make_blob_texture(cv::Size(40, 30), 12);
  const ItemPtr item = item_of(rgb, "proposal");
  const ContentMask mask = plain_mask(ones_mask(cv::Size(40, 30)));
  korvel::matching::DescriptorCache cache;
  // Marks are left out here, so proposal mode has to find them itself. The next call passes in the
  // result of the same detector and must arrive at the same key and record.
  const PyramidPtr computed = DescriptorPyramid::from_item(*item, mask, {.proposal_features = true, .cache = &cache});
  const PyramidPtr given = DescriptorPyramid::from_item(
      *item, mask,
      {.proposal_features = true, .proposal_annotations = _chromatic_annotation_groups(rgb), .cache = &cache});
  EXPECT_EQ(computed.get(), given.get());
  cv::Mat marks = zeros_mask(cv::Size(40, 30));
  marks.at<std::uint8_t>(3, 3) = 7;  // any nonzero element counts as set
  EXPECT_NE(
      DescriptorPyramid::from_item(*item, mask, {.proposal_features = true, .proposal_annotations = marks})->cache_key,
      computed->cache_key);
}

TEST(NeedsProposalFeatures, AreaAndColourfulPixelBounds) {
  // A 12 x 12 component at the left edge of a 100 x 100 image (minimum area 64):
  // rows 0..4 full but the last row short, plus column 0 below them; hue 15 x column.
  auto component = [](int row_four_length) {
    // Four full rows give 48 pixels and column 0 below them gives 7. A fifth row of 9 brings the
    // area to 64, just enough, while one of 8 leaves it at 63.
    cv::Mat m = zeros_mask(cv::Size(100, 100));
    m(cv::Rect(0, 40, 12, 4)).setTo(1);
    m(cv::Rect(0, 44, row_four_length, 1)).setTo(1);
    m(cv::Rect(0, 45, 1, 7)).setTo(1);
    return m;
  };
  cv::Mat hsv(100, 100, CV_8UC3, cv::Scalar(0, 0, 255));
  // Hues go from 0 to 165 in steps of 15 and so reach all nine bins of 20. The picture is the same
  // in both cases, which leaves the area of the component to decide.
  for (int x = 0; x < 12; ++x) hsv(cv::Rect(x, 40, 1, 12)).setTo(cv::Scalar(15 * x, 255, 255));
  cv::Mat rgb;
  cv::cvtColor(hsv, rgb, cv::COLOR_HSV2RGB);
  struct Case {
    int row_four_length;
    bool expected;
  };
  for (const Case& c : {Case{9, true}, Case{8, false}}) {  // areas 64 and 63
    ContentMask mask = plain_mask(zeros_mask(cv::Size(100, 100)));
    // The component sits in the border-like plane here and in the text-like plane in the rainbow
    // test, so both planes have to feed the search.
    mask.border_like = component(c.row_four_length);
    EXPECT_EQ(_needs_proposal_features(rgb, mask, zeros_mask(cv::Size(100, 100))), c.expected) << c.row_four_length;
  }
}
