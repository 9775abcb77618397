#include "korvel/matching/masks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

using korvel::matching::build_scientific_mask;
using korvel::matching::ContentMask;
using korvel::matching::masks::_annotation_components;
using korvel::matching::masks::_long_line_zone;
using korvel::matching::masks::_perimeter;

namespace {

// A 0/1 plane of `size` that is 1 exactly on `box`.
cv::Mat box_mask(cv::Size size, cv::Rect box) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8U);
  mask(box).setTo(1);
  return mask;
}

// Number of pixels where two planes differ.
int differing(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.type(), b.type());
  return cv::countNonZero(a != b);
}

bool only_zero_and_one(const cv::Mat& mask) {
  if (mask.type() != CV_8UC1) return false;
  return cv::countNonZero(mask > 1) == 0;
}

cv::Mat gray_plane(int width, int height, int value) { return cv::Mat(height, width, CV_8U, cv::Scalar(value)); }

cv::Mat rgb_of(const cv::Mat& gray) {
  cv::Mat rgb;
  cv::cvtColor(gray, rgb, cv::COLOR_GRAY2RGB);
  return rgb;
}

std::pair<cv::Mat, cv::Mat> ink_of(const cv::Mat& gray) {
  return _annotation_components(gray, _perimeter(gray.size()));
}

// Draws a member whose bounding box is `box` and which covers exactly `area` pixels:
// the outline first (so the box and the 8-connectivity are fixed), then interior
// pixels row by row.
void draw_member(cv::Mat& gray, cv::Rect box, int area, int value) {
  int drawn = 0;
  for (int r = box.y; r < box.y + box.height; ++r) {
    for (int c = box.x; c < box.x + box.width; ++c) {
      const bool edge = r == box.y || r == box.y + box.height - 1 || c == box.x || c == box.x + box.width - 1;
      if (edge) {
        gray.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(value);
        ++drawn;
      }
    }
  }
  for (int r = box.y + 1; r < box.y + box.height - 1 && drawn < area; ++r) {
    for (int c = box.x + 1; c < box.x + box.width - 1 && drawn < area; ++c) {
      gray.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(value);
      ++drawn;
    }
  }
  ASSERT_EQ(drawn, area) << "the outline alone is larger than the requested area";
}

}  // namespace

// ---------------------------------------------------------------- margin frame

TEST(Perimeter, MarginIsFivePercentRoundedHalfEvenAtLeastOne) {
  struct Case {
    int height, width, margin_y, margin_x;
  };
  // Sides 10, 30, 50, 70, 90 and 1000 give margins 1, 2, 2, 4, 4 and 50.
  const Case cases[] = {{10, 30, 1, 2}, {50, 70, 2, 4}, {90, 1000, 4, 50}, {20, 40, 1, 2}};
  for (const Case& c : cases) {
    const cv::Mat interior = _perimeter(cv::Size(c.width, c.height));
    ASSERT_EQ(interior.rows, c.height);
    ASSERT_EQ(interior.cols, c.width);
    const cv::Rect inner(c.margin_x, c.margin_y, c.width - 2 * c.margin_x, c.height - 2 * c.margin_y);
    EXPECT_EQ(differing(interior, box_mask(interior.size(), inner)), 0) << c.height << " x " << c.width;
  }
}

TEST(Perimeter, TinySidesClearEverything) {
  EXPECT_EQ(cv::countNonZero(_perimeter(cv::Size(50, 1))), 0);
  EXPECT_EQ(cv::countNonZero(_perimeter(cv::Size(50, 2))), 0);
  EXPECT_EQ(cv::countNonZero(_perimeter(cv::Size(2, 50))), 0);
  const cv::Mat three = _perimeter(cv::Size(3, 3));
  EXPECT_EQ(differing(three, box_mask(three.size(), cv::Rect(1, 1, 1, 1))), 0);
}

// ------------------------------------------------------------ annotation ink

TEST(AnnotationComponents, UniformPlanesHaveNoInk) {
  for (int value : {0, 60, 127, 128, 200, 255}) {
    const auto [text, border] = ink_of(gray_plane(60, 40, value));
    EXPECT_EQ(cv::countNonZero(text), 0) << value;
    EXPECT_EQ(cv::countNonZero(border), 0) << value;
    EXPECT_EQ(text.type(), CV_8UC1);
    EXPECT_EQ(border.type(), CV_8UC1);
  }
}

TEST(AnnotationComponents, ARuleIsBorderLikeOnlyNearTheEdge) {
  // A 300 x 2 rule: near the top it is border-like, widened by 2 pixels;
  // in the middle it is neither border nor text.
  struct Case {
    const char* where;
    cv::Rect rule;
    std::optional<cv::Rect> border;
  };
  for (const Case& c : {Case{"near the top", cv::Rect(350, 50, 300, 2), cv::Rect(348, 48, 304, 6)},
                        Case{"in the middle", cv::Rect(350, 400, 300, 2), std::nullopt}}) {
    SCOPED_TRACE(c.where);
    cv::Mat gray = gray_plane(1000, 800, 255);
    gray(c.rule).setTo(0);
    const auto [text, border] = ink_of(gray);
    if (c.border)
      EXPECT_EQ(differing(border, box_mask(gray.size(), *c.border)), 0);
    else
      EXPECT_EQ(cv::countNonZero(border), 0);
    EXPECT_EQ(cv::countNonZero(text), 0);
  }
}

TEST(AnnotationComponents, TwoMarkLabelNearEdgeIsTextLikeExactly) {
  cv::Mat gray = gray_plane(1000, 800, 255);
  gray(cv::Rect(10, 700, 10, 20)).setTo(0);
  cv::Mat single = gray.clone();
  gray(cv::Rect(24, 700, 10, 20)).setTo(0);

  const auto [text, border] = ink_of(gray);
  EXPECT_EQ(differing(text, box_mask(gray.size(), cv::Rect(3, 693, 38, 34))), 0);
  EXPECT_EQ(cv::countNonZero(border), 0);

  const auto [single_text, single_border] = ink_of(single);
  EXPECT_EQ(cv::countNonZero(single_text), 0);
  EXPECT_EQ(cv::countNonZero(single_border), 0);
}

TEST(AnnotationComponents, InkLimitFollowsTheBackground) {
  struct Case {
    const char* name;
    int background;
    bool half_and_half;  // background 127.5: half the plane 127, half 128
    int rule_value;
    bool border;
  };
  const Case cases[] = {
      {"light 128, 67 is ink", 128, false, 67, true},    {"light 128, 68 is not", 128, false, 68, false},
      {"white, 89 is ink", 255, false, 89, true},        {"white, 90 is not", 255, false, 90, false},
      {"black, 61 is ink", 0, false, 61, true},          {"black, 60 is not", 0, false, 60, false},
      {"127.5 is dark, 188 is ink", 0, true, 188, true}, {"127.5 is dark, 187 is not", 0, true, 187, false},
  };
  for (const Case& c : cases) {
    cv::Mat gray;
    if (c.half_and_half) {
      gray = gray_plane(1000, 800, 128);
      gray(cv::Rect(0, 0, 1000, 400)).setTo(127);
      // The rule replaces 600 pixels of 127; give them back in the lower half so the
      // median stays exactly 127.5.
      gray(cv::Rect(100, 600, 300, 2)).setTo(127);
    } else {
      gray = gray_plane(1000, 800, c.background);
    }
    gray(cv::Rect(350, 50, 300, 2)).setTo(c.rule_value);
    const auto [text, border] = ink_of(gray);
    EXPECT_EQ(cv::countNonZero(border) > 0, c.border) << c.name;
    if (c.border) {
      EXPECT_EQ(differing(border, box_mask(gray.size(), cv::Rect(348, 48, 304, 6))), 0) << c.name;
    }
    EXPECT_EQ(cv::countNonZero(text), 0) << c.name;
  }
}

namespace {

struct Row {
  std::vector<int> widths;
  std::vector<int> gaps;   // between consecutive members
  std::vector<int> lifts;  // per member, rows above the common bottom
  int height = 12;
  double fill_target = 0.0;  // 0: hollow outline; else the fill of each member's box
};

// Draws a row of members starting at (left, top) and returns the ink extent.
cv::Rect draw_row(cv::Mat& gray, const Row& row, int left, int top, int value) {
  int x = left;
  int max_lift = 0;
  for (int lift : row.lifts) max_lift = std::max(max_lift, lift);
  for (std::size_t i = 0; i < row.widths.size(); ++i) {
    const int lift = row.lifts.empty() ? 0 : row.lifts[i];
    const cv::Rect box(x, top + max_lift - lift, row.widths[i], row.height);
    const int outline = 2 * box.width + 2 * box.height - 4;
    const int area = row.fill_target > 0 ? static_cast<int>(row.fill_target * box.area() + 0.5) : outline;
    draw_member(gray, box, area, value);
    x += row.widths[i];
    if (i < row.gaps.size()) x += row.gaps[i];
  }
  return cv::Rect(left, top, x - left, row.height + max_lift);
}

}  // namespace

TEST(AnnotationComponents, TextSpanOfParagraphs) {
  // Ten hollow glyphs of alternating widths in the middle of a white figure.
  const std::vector<int> widths = {4, 12, 4, 12, 4, 12, 4, 12, 4, 12};
  const std::vector<int> unaligned = {0, 2, 4, 0, 2, 4, 0, 2, 4, 0};
  const std::vector<int> aligned(10, 0);
  const std::vector<int> wide_gaps = {3, 3, 3, 3, 3, 3, 2, 2, 2};    // ink 104 wide: group box 120
  const std::vector<int> narrow_gaps = {3, 3, 3, 3, 3, 2, 2, 2, 2};  // ink 103 wide: group box 119
  struct Case {
    const char* name;
    std::vector<int> gaps, lifts;
    int background;
    int expected_box_width;
    bool text;
  };
  const Case cases[] = {
      {"120 wide, 10 members, 6 x height: a span", wide_gaps, unaligned, 255, 120, true},
      {"119 wide and unaligned: no span", narrow_gaps, unaligned, 255, 119, false},
      {"119 wide and aligned: a short span", narrow_gaps, aligned, 255, 119, true},
      {"light gray figure: never a paragraph", wide_gaps, unaligned, 200, 120, false},
  };
  for (const Case& c : cases) {
    cv::Mat gray = gray_plane(1000, 800, c.background);
    Row row;
    row.widths = widths;
    row.gaps = c.gaps;
    row.lifts = c.lifts;
    row.height = 12;
    const cv::Rect ink = draw_row(gray, row, 440, 390, 0);
    ASSERT_EQ(ink.width + 16, c.expected_box_width) << c.name;
    ASSERT_LE(ink.height + 4, 20) << c.name;
    const auto [text, border] = ink_of(gray);
    EXPECT_EQ(cv::countNonZero(border), 0) << c.name;
    if (!c.text) {
      EXPECT_EQ(cv::countNonZero(text), 0) << c.name;
      continue;
    }
    // Every ink pixel is covered, and the widening reaches 7 pixels and no further.
    cv::Mat ink_pixels = gray < 90;
    EXPECT_EQ(cv::countNonZero(ink_pixels & (text == 0)), 0) << c.name;
    EXPECT_EQ(cv::boundingRect(text), cv::Rect(ink.x - 7, ink.y - 7, ink.width + 14, ink.height + 14)) << c.name;
  }
}

TEST(AnnotationComponents, MembersFilledToSixtyFourPercentAreNotGlyphs) {
  // Six members of alternating widths, bottoms aligned, in the middle of a white figure:
  // a short text span only when its members are glyphs.
  struct Case {
    const char* name;
    bool exact_fill;  // fill exactly 0.64 (else one pixel less)
    bool text;
  };
  const Case cases[] = {{"fill just below 0.64", false, true}, {"fill exactly 0.64", true, false}};
  for (const Case& c : cases) {
    cv::Mat gray = gray_plane(1000, 800, 255);
    int x = 430;
    for (int i = 0; i < 6; ++i) {
      const cv::Rect box(x, 400, i % 2 == 0 ? 10 : 20, 10);
      const int area = static_cast<int>(box.area() * 16 / 25) - (c.exact_fill ? 0 : 1);
      draw_member(gray, box, area, 0);
      x += box.width + 8;
    }
    const auto [text, border] = ink_of(gray);
    EXPECT_EQ(cv::countNonZero(text) > 0, c.text) << c.name;
    EXPECT_EQ(cv::countNonZero(border), 0) << c.name;
  }
}

TEST(AnnotationComponents, BorderRuleWinsOverLabel) {
  // A long line and a mark near the top left: both a label near the edge and a
  // long line near the edge; the border decision applies.
  cv::Mat gray = gray_plane(1000, 800, 255);
  gray(cv::Rect(20, 30, 80, 2)).setTo(0);
  gray(cv::Rect(105, 20, 10, 20)).setTo(0);
  const auto [text, border] = ink_of(gray);
  EXPECT_EQ(cv::countNonZero(text), 0);
  EXPECT_EQ(differing(border, box_mask(gray.size(), cv::Rect(18, 28, 84, 6)) |
                                  box_mask(gray.size(), cv::Rect(103, 18, 14, 24))),
            0);
}

TEST(AnnotationComponents, LabelSizeLimits) {
  // Two marks near the left edge of a 1000 x 800 white figure; the group box is the
  // ink box widened by 8 columns and 2 rows on each side.
  struct Case {
    const char* name;
    cv::Rect first, second;
    bool text;
  };
  const Case cases[] = {
      // Members too wide for vertical lines and too tall for horizontal ones.
      {"width R(0.4 W)", cv::Rect(10, 500, 190, 50), cv::Rect(204, 500, 190, 50), true},
      {"width above R(0.4 W)", cv::Rect(10, 500, 190, 50), cv::Rect(205, 500, 190, 50), false},
      {"height R(0.2 H)", cv::Rect(10, 500, 60, 156), cv::Rect(74, 500, 60, 20), true},
      {"height above R(0.2 H)", cv::Rect(10, 500, 60, 157), cv::Rect(74, 500, 60, 20), false},
      // One row of ink away from the top and bottom edges: the group box is 5 rows high.
      {"box 5 rows high", cv::Rect(10, 400, 3, 1), cv::Rect(16, 400, 3, 1), false},
      {"box 6 rows high", cv::Rect(10, 400, 3, 2), cv::Rect(16, 400, 3, 2), true},
      // At the left edge the widening is cut short: ink at columns 0 and 4 gives a box 13 wide.
      {"box cut to 13 wide", cv::Rect(0, 400, 1, 2), cv::Rect(4, 400, 1, 2), false},
      {"box cut to 14 wide", cv::Rect(0, 400, 1, 2), cv::Rect(5, 400, 1, 2), true},
  };
  for (const Case& c : cases) {
    cv::Mat gray = gray_plane(1000, 800, 255);
    gray(c.first).setTo(0);
    gray(c.second).setTo(0);
    const auto [text, border] = ink_of(gray);
    EXPECT_EQ(cv::countNonZero(text) > 0, c.text) << c.name;
  }
}

// ------------------------------------------------------------ content mask

TEST(LongLineZone, EachElementLengthDecidesItsDirectionOnly) {
  // A picture 100 high and 400 wide with a horizontal and a vertical run of 61.
  // With lengths from the side along each line (100 and 25) only the vertical
  // run is a line; with the lengths swapped (25 and 100), as the sparse-object
  // planes take them, only the horizontal one is.
  cv::Mat ink = cv::Mat::zeros(100, 400, CV_8U);
  ink(cv::Rect(40, 30, 61, 2)).setTo(1);
  ink(cv::Rect(300, 20, 2, 61)).setTo(1);
  const cv::Mat horizontal = box_mask(ink.size(), cv::Rect(37, 27, 67, 8));
  const cv::Mat vertical = box_mask(ink.size(), cv::Rect(297, 17, 8, 67));
  EXPECT_EQ(differing(_long_line_zone(ink, 100, 25), vertical), 0);
  EXPECT_EQ(differing(_long_line_zone(ink, 25, 100), horizontal), 0);
  // A run exactly as long as its element is a line; one pixel shorter is not.
  EXPECT_EQ(differing(_long_line_zone(ink, 61, 62), horizontal), 0);
  EXPECT_EQ(cv::countNonZero(_long_line_zone(ink, 62, 62)), 0);
}

TEST(ScientificMask, RefusesBadShapes) {
  struct Case {
    cv::Mat input;
    std::string message;
  };
  const std::string shape = "rgb must have shape (height, width, 3)";
  const std::string size = "rgb must be at least 3 by 3 pixels";
  const Case cases[] = {
      {cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(0)), shape},
      {cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)), shape},
      {cv::Mat(2, 5, CV_8UC3, cv::Scalar::all(0)), size},
      {cv::Mat(5, 2, CV_8UC3, cv::Scalar::all(0)), size},
  };
  for (const Case& c : cases) {
    try {
      build_scientific_mask(c.input);
      ADD_FAILURE() << "accepted " << c.input.rows << " x " << c.input.cols << " x " << c.input.channels();
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(ScientificMask, FlatImagesHaveNoContent) {
  for (int value : {255, 128, 0}) {
    const ContentMask mask = build_scientific_mask(cv::Mat(40, 50, CV_8UC3, cv::Scalar::all(value)));
    EXPECT_EQ(cv::countNonZero(mask.valid), 0) << value;
    EXPECT_EQ(mask.information_ratio, 0.0) << value;
    EXPECT_EQ(mask.valid.size(), cv::Size(50, 40));
  }
}

TEST(ScientificMask, ThreeByThreeKeepsOnlyTheCentre) {
  cv::Mat rgb(3, 3, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  const ContentMask mask = build_scientific_mask(rgb);
  EXPECT_EQ(cv::countNonZero(mask.valid & (box_mask(cv::Size(3, 3), cv::Rect(1, 1, 1, 1)) == 0)), 0);
  EXPECT_LE(mask.information_ratio, 1.0 / 9.0);
}

TEST(ScientificMask, ContentThresholdsAreInclusive) {
  struct Case {
    const char* name;
    cv::Vec3b colour;
    int bump;  // gray bump at one interior pixel, 0 for none
    bool content;
  };
  // A single brighter pixel on a flat plane gives its four direct neighbours a
  // gradient magnitude of twice the bump and a small local spread.
  const Case cases[] = {
      {"chroma 22", {120, 142, 120}, 0, true},
      {"chroma 21", {120, 141, 120}, 0, false},
      {"gradient 18", {128, 128, 128}, 9, true},
      {"gradient 16", {128, 128, 128}, 8, false},
  };
  for (const Case& c : cases) {
    cv::Mat rgb(60, 60, CV_8UC3, cv::Scalar(c.colour[0], c.colour[1], c.colour[2]));
    if (c.bump != 0) rgb.at<cv::Vec3b>(30, 30) = cv::Vec3b::all(static_cast<std::uint8_t>(128 + c.bump));
    const ContentMask mask = build_scientific_mask(rgb);
    EXPECT_EQ(cv::countNonZero(mask.valid) > 0, c.content) << c.name;
    if (c.bump == 0 && c.content) {
      // Colour everywhere: the content is exactly the interior.
      EXPECT_EQ(differing(mask.valid, _perimeter(rgb.size())), 0) << c.name;
    }
  }
}

TEST(ScientificMask, OtherSampleTypesAreCastByTruncation) {
  // 141.6 becomes 141 (chroma 21, no content), not 142 (chroma 22).
  struct Case {
    float green;
    bool content;
  };
  for (const Case& c : {Case{141.6f, false}, Case{142.0f, true}}) {
    const cv::Mat rgb(40, 40, CV_32FC3, cv::Scalar(120.0, c.green, 120.0));
    EXPECT_EQ(cv::countNonZero(build_scientific_mask(rgb).valid) > 0, c.content) << c.green;
  }
  // Values past the ends saturate, infinite ones included: (255, +inf, 255) is
  // white paper, not magenta content.
  const cv::Mat magenta(40, 40, CV_32FC3, cv::Scalar(255.0, 0.0, 255.0));
  const cv::Mat infinite(40, 40, CV_32FC3, cv::Scalar(255.0, std::numeric_limits<double>::infinity(), 255.0));
  EXPECT_GT(cv::countNonZero(build_scientific_mask(magenta).valid), 0);
  EXPECT_EQ(cv::countNonZero(build_scientific_mask(infinite).valid), 0);
}

namespace {

// A 400 x 200 page of gray 200 whose first pixels (raster order, row 100 left out) are
// white up to `white` pixels, then one pixel of `extra`; a dark rule of `rule_value`
// along row 100, columns 100 to 299.
cv::Mat partly_white_page(int white, int extra, int rule_value) {
  cv::Mat gray = gray_plane(400, 200, 200);
  int placed = 0;
  for (int r = 0; r < gray.rows && placed <= white; ++r) {
    if (r == 100) continue;
    for (int c = 0; c < gray.cols && placed <= white; ++c) {
      gray.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(placed < white ? 255 : extra);
      ++placed;
    }
  }
  gray(cv::Rect(100, 100, 200, 1)).setTo(rule_value);
  return rgb_of(gray);
}

}  // namespace

TEST(ScientificMask, MostlyWhitePageAddsLongRules) {
  // 52000 of 80000 pixels is exactly 65 %.
  struct Case {
    const char* name;
    int extra, rule_value;
    bool border;
  };
  const Case cases[] = {
      {"exactly 65 % white", 200, 0, false},    {"one more white pixel", 255, 0, true},
      {"gray 245 is not white", 245, 0, false}, {"gray 246 is white", 246, 0, true},
      {"gray 99 is ink", 255, 99, true},        {"gray 100 is not ink", 255, 100, false},
  };
  for (const Case& c : cases) {
    const ContentMask mask = build_scientific_mask(partly_white_page(52000, c.extra, c.rule_value));
    if (c.border) {
      EXPECT_EQ(differing(mask.border_like, box_mask(mask.valid.size(), cv::Rect(98, 88, 204, 25))), 0) << c.name;
    } else {
      EXPECT_EQ(cv::countNonZero(mask.border_like), 0) << c.name;
    }
  }
}

TEST(ScientificMask, RuleOnLargeWhitePage) {
  // Lines count from max(120, R(0.15 x 2000)) = 300 pixels.
  struct Case {
    int length;
    bool border;
  };
  for (const Case& c : {Case{1000, true}, Case{300, true}, Case{299, false}}) {
    cv::Mat gray = gray_plane(2000, 1500, 255);
    gray(cv::Rect(500, 750, c.length, 1)).setTo(0);
    const ContentMask mask = build_scientific_mask(rgb_of(gray));
    EXPECT_EQ(cv::countNonZero(mask.text_like), 0) << c.length;
    if (c.border) {
      EXPECT_EQ(differing(mask.border_like, box_mask(gray.size(), cv::Rect(498, 738, c.length + 4, 25))), 0)
          << c.length;
    } else {
      EXPECT_EQ(cv::countNonZero(mask.border_like), 0) << c.length;
    }
  }
}

TEST(ScientificMask, LineLengthIsFifteenPercentOfTheWidthAtLeast120) {
  // Shortest horizontal line max(120, R(0.15 x width)), ties to even: 830 x 0.15 = 124.5 gives 124.
  struct Case {
    int width, length;
  };
  for (const Case& c : {Case{803, 120}, Case{804, 121}, Case{830, 124}, Case{850, 128}, Case{1000, 150}}) {
    for (const int run : {c.length, c.length - 1}) {
      cv::Mat gray = gray_plane(c.width, 200, 255);
      const int left = (c.width - run) / 2;
      gray(cv::Rect(left, 100, run, 1)).setTo(0);
      const ContentMask mask = build_scientific_mask(rgb_of(gray));
      if (run == c.length) {
        EXPECT_EQ(differing(mask.border_like, box_mask(gray.size(), cv::Rect(left - 2, 88, run + 4, 25))), 0)
            << c.width << ": run " << run;
      } else {
        EXPECT_EQ(cv::countNonZero(mask.border_like), 0) << c.width << ": run " << run;
      }
    }
  }
}

TEST(ScientificMask, VerticalRulesOnWhitePage) {
  // A 400 x 300 page: vertical lines count from max(120, 45) = 120 pixels.
  cv::Mat gray = gray_plane(400, 300, 255);
  gray(cv::Rect(200, 90, 1, 120)).setTo(0);
  gray(cv::Rect(300, 90, 1, 119)).setTo(0);
  const ContentMask mask = build_scientific_mask(rgb_of(gray));
  EXPECT_EQ(differing(mask.border_like, box_mask(gray.size(), cv::Rect(188, 88, 25, 124))), 0);
}

TEST(ScientificMask, PageThatIsNotMostlyWhiteKeepsAnnotationBorders) {
  cv::Mat gray = gray_plane(600, 400, 170);
  gray(cv::Rect(100, 200, 400, 2)).setTo(10);  // long, but away from the edge band
  gray(cv::Rect(100, 20, 300, 2)).setTo(10);   // near the top: border-like ink
  const cv::Mat rgb = rgb_of(gray);
  const ContentMask mask = build_scientific_mask(rgb);
  const auto [text, border] = ink_of(gray);
  EXPECT_GT(cv::countNonZero(border), 0);
  EXPECT_EQ(differing(mask.border_like, border), 0);
  EXPECT_EQ(differing(mask.text_like, text), 0);
}

namespace {

// A white figure with a frame near its edge, a textured panel, a paragraph of
// text, a coloured arrow and a panel letter.
cv::Mat composite_figure(cv::Rect& texture_box) {
  cv::Mat rgb(500, 700, CV_8UC3, cv::Scalar::all(255));
  cv::rectangle(rgb, cv::Rect(8, 8, 684, 484), cv::Scalar::all(0), 2);
  texture_box = cv::Rect(200, 150, 240, 160);
  cv::Mat texture(texture_box.size(), CV_8UC3);
  cv::RNG rng(12345);
  rng.fill(texture, cv::RNG::UNIFORM, 60, 200);
  cv::GaussianBlur(texture, texture, cv::Size(3, 3), 0);
  texture.copyTo(rgb(texture_box));
  for (int line = 0; line < 3; ++line) {
    cv::putText(rgb, "mean response across seven runs", cv::Point(90, 380 + 24 * line), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                cv::Scalar::all(0), 1, cv::LINE_8);
  }
  cv::putText(rgb, "(b)", cv::Point(30, 60), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar::all(0), 2, cv::LINE_8);
  cv::arrowedLine(rgb, cv::Point(520, 120), cv::Point(460, 160), cv::Scalar(220, 30, 30), 3);
  return rgb;
}

}  // namespace

TEST(ScientificMask, CompositeFigureSeparatesContentFromAnnotation) {
  cv::Rect texture_box;
  const cv::Mat rgb = composite_figure(texture_box);
  const cv::Mat before = rgb.clone();
  const ContentMask mask = build_scientific_mask(rgb);
  EXPECT_EQ(cv::norm(rgb, before, cv::NORM_INF), 0.0) << "the input changed";

  // The textured panel is content.
  const double texture_share = cv::countNonZero(mask.valid(texture_box)) / static_cast<double>(texture_box.area());
  EXPECT_GT(texture_share, 0.99);
  // Every ink pixel of the text rows and the panel letter is text-like.
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  for (const cv::Rect& text_box : {cv::Rect(85, 360, 360, 80), cv::Rect(25, 30, 60, 40)}) {
    const cv::Mat ink = gray(text_box) < 90;
    ASSERT_GT(cv::countNonZero(ink), 100);
    EXPECT_EQ(cv::countNonZero(ink & (mask.text_like(text_box) == 0)), 0);
  }
  // The frame is border-like.
  EXPECT_EQ(mask.border_like.at<std::uint8_t>(8, 350), 1);
  EXPECT_EQ(mask.border_like.at<std::uint8_t>(250, 8), 1);
  EXPECT_EQ(mask.border_like.at<std::uint8_t>(491, 350), 1);
  // The coloured arrow is content (colour, away from text and frame).
  EXPECT_EQ(mask.valid.at<std::uint8_t>(133, 500), 1);
  EXPECT_DOUBLE_EQ(mask.information_ratio, cv::countNonZero(mask.valid) / (500.0 * 700.0));
}

TEST(ScientificMask, PlanesAreZeroOneAndContentAvoidsInkAndMargins) {
  std::vector<cv::Mat> images;
  cv::Rect unused;
  images.push_back(composite_figure(unused));
  cv::RNG rng(2024);
  for (int i = 0; i < 6; ++i) {
    const int width = 40 + 37 * i;
    const int height = 30 + 29 * i;
    cv::Mat rgb(height, width, CV_8UC3, cv::Scalar::all(i % 2 == 0 ? 255 : 90));
    cv::Mat patch(height / 2, width / 2, CV_8UC3);
    rng.fill(patch, cv::RNG::UNIFORM, 0, 256);
    patch.copyTo(rgb(cv::Rect(width / 4, height / 4, width / 2, height / 2)));
    cv::line(rgb, cv::Point(1, 2 + i), cv::Point(width - 2, 2 + i), cv::Scalar::all(0), 1);
    cv::putText(rgb, "a b", cv::Point(2, height - 4), cv::FONT_HERSHEY_PLAIN, 0.8, cv::Scalar::all(i % 2 ? 250 : 0));
    images.push_back(rgb);
  }
  for (const cv::Mat& rgb : images) {
    const ContentMask mask = build_scientific_mask(rgb);
    for (const cv::Mat* plane : {&mask.valid, &mask.text_like, &mask.border_like}) {
      EXPECT_TRUE(only_zero_and_one(*plane));
      EXPECT_EQ(plane->size(), rgb.size());
    }
    const cv::Mat outside = (_perimeter(rgb.size()) == 0) | mask.text_like | mask.border_like;
    EXPECT_EQ(cv::countNonZero(mask.valid & outside), 0) << rgb.cols << " x " << rgb.rows;
    EXPECT_LT(mask.information_ratio, 1.0);
  }
}

TEST(ScientificMask, ClosingAddsNoMarginPixels) {
  // On a small uniformly coloured image the closing fills the one-pixel margin
  // frame; the frame is taken out again.
  const cv::Mat rgb(20, 20, CV_8UC3, cv::Scalar(200, 40, 40));
  const ContentMask mask = build_scientific_mask(rgb);
  EXPECT_EQ(differing(mask.valid, _perimeter(rgb.size())), 0);
  EXPECT_DOUBLE_EQ(mask.information_ratio, 18.0 * 18.0 / 400.0);
}

TEST(ScientificMask, SubRectangleViewGivesTheSameMaskAsItsCopy) {
  cv::Rect texture_box;
  const cv::Mat figure = composite_figure(texture_box);
  const cv::Mat view = figure(cv::Rect(150, 100, 340, 260));
  const ContentMask from_view = build_scientific_mask(view);
  const ContentMask from_copy = build_scientific_mask(view.clone());
  EXPECT_EQ(differing(from_view.valid, from_copy.valid), 0);
  EXPECT_EQ(differing(from_view.border_like, from_copy.border_like), 0);
  EXPECT_EQ(differing(from_view.text_like, from_copy.text_like), 0);
}
