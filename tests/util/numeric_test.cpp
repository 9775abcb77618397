/*
 * Pins rounding, fixed-decimal text, order statistics and a NaN-aware comparison to hand-computed
 * results. Inputs are picked for how they are stored in binary, since a literal that looks like a
 * decimal tie may lie just beside one. The plain-vector statistics are checked first; the
 * histogram versions are then compared with those same functions, so their test is only as good as
 * the one before it.
 */
#include "korvel/util/numeric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace korvel::util;

TEST(RoundHalfEven, TiesGoToEven) {
  // Ties come from both sides of an even number: 1.5 goes up to 2 and 2.5 down to 2. Rounding half
  // away from zero would fail on 0.5, 2.5, 22.5 and -0.5.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {22.5, 22}, {127.5, 128}, {-0.5, 0}, {-1.5, -2}, {15.0, 15}, {37.4999, 37}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(round_half_even(value), expected) << value;
}

TEST(DecimalRounding, RoundsTheStoredBinaryValue) {
  // 2.675 is stored just below the tie, 0.125 is an exact tie that goes to even.
  EXPECT_EQ(round_decimals(2.675, 2), 2.67);
  EXPECT_EQ(round_decimals(0.125, 2), 0.12);
  // Also an exact tie, but 37.5 hundredths has its even neighbour above, so this one goes up.
  EXPECT_EQ(round_decimals(0.375, 2), 0.38);
  EXPECT_EQ(round_decimals(72.004, 2), 72.0);
  EXPECT_EQ(round_decimals(71.996, 2), 72.0);
  EXPECT_EQ(round_decimals(1.23456789012, 9), 1.23456789);
  EXPECT_TRUE(std::isnan(round_decimals(std::nan(""), 2)));
}

TEST(FixedText, ExactDigitsAndSpecialValues) {
  // 0.9125 is stored slightly below the tie and 81.25 exactly on it, so the two reach their lower
  // digit for different reasons.
  EXPECT_EQ(fixed_text(0.9125, 3), "0.912");
  EXPECT_EQ(fixed_text(81.25, 1), "81.2");
  EXPECT_EQ(fixed_text(999.0, 2), "999.00");
  EXPECT_EQ(fixed_text(-0.5, 1), "-0.5");
  // The sign bit of a NaN must not show; printf-style formatting may print "-nan" on some
  // platforms.
  EXPECT_EQ(fixed_text(-std::numeric_limits<double>::quiet_NaN(), 3), "nan");
  EXPECT_EQ(fixed_text(std::numeric_limits<double>::infinity(), 1), "inf");
  EXPECT_EQ(fixed_text(-std::numeric_limits<double>::infinity(), 1), "-inf");
}

TEST(Statistics, MedianPercentileAndDeviation) {
  const std::vector<double> odd = {5, 1, 3};
  const std::vector<double> even = {4, 1, 3, 2};
  EXPECT_EQ(median(odd), 3.0);
  EXPECT_EQ(median(even), 2.5);
  const std::vector<float> floats = {1.0f, 2.0f};
  EXPECT_EQ(median(std::span<const float>(floats)), 1.5f);

  const std::vector<double> ramp = {10, 20, 30, 40, 50};
  EXPECT_DOUBLE_EQ(percentile(ramp, 0), 10.0);
  EXPECT_DOUBLE_EQ(percentile(ramp, 100), 50.0);
  EXPECT_DOUBLE_EQ(percentile(ramp, 25), 20.0);
  // Interpolates at rank p/100 * (n - 1): 0.1 * 4 = 0.4 gives 10 + 0.4 * 10 = 14, and 99.5 gives
  // rank 3.98, so 40 + 0.98 * 10 = 49.8.
  EXPECT_DOUBLE_EQ(percentile(ramp, 10), 14.0);
  EXPECT_DOUBLE_EQ(percentile(ramp, 99.5), 49.8);
  EXPECT_DOUBLE_EQ(percentile(std::vector<double>{7}, 50), 7.0);

  // The mean is 5 and the squared deviations sum to 32; dividing by n = 8 gives 4, whose root is
  // 2. Dividing by n - 1 would give about 2.14.
  EXPECT_DOUBLE_EQ(population_stddev(std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9}), 2.0);
  // A value that is not a number makes the whole result not a number, wherever it sits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& values : {std::vector<double>{nan, 1, 2}, std::vector<double>{3, 1, nan, 2},
                             std::vector<double>{5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, nan, 1, 2, 3}}) {
    EXPECT_TRUE(std::isnan(median(values)));
    EXPECT_TRUE(std::isnan(percentile(values, 0)));
    EXPECT_TRUE(std::isnan(percentile(values, 50)));
  }
  const std::vector<float> float_nan = {2.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  EXPECT_TRUE(std::isnan(median(std::span<const float>(float_nan))));
  EXPECT_THROW(median(std::vector<double>{}), std::invalid_argument);
  EXPECT_THROW(percentile(std::vector<double>{}, 50), std::invalid_argument);
  // NaN compares false with both bounds, so a check written as p < 0 or p > 100 would let it
  // through.
  for (const double p : {-0.5, 100.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_THROW(percentile(ramp, p), std::invalid_argument) << p;
}

TEST(HistogramStatistics, AgreeExactlyWithSortedValues) {
  // Values -3..4 with uneven counts, odd and even totals.
  for (const std::vector<std::int64_t>& counts :
       {std::vector<std::int64_t>{2, 0, 5, 1, 0, 0, 3, 1}, std::vector<std::int64_t>{1, 0, 0, 0, 0, 0, 0, 2},
        std::vector<std::int64_t>{0, 0, 0, 4, 0, 0, 0, 0}}) {
    // Expands the histogram into the values it stands for, bin i holding the value i - 3. In the
    // second case (-3, 4, 4), percentile 35 has rank 0.7 and gives -3 + 0.7 * 7 = 1.9, so
    // interpolation has to cross the empty bins.
    std::vector<double> values;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      for (std::int64_t k = 0; k < counts[i]; ++k) values.push_back(double(int(i) - 3));
      count += counts[i];
    }
    EXPECT_EQ(histogram_median(counts, -3, count), median(values));
    for (double p : {0.0, 3.0, 35.0, 50.0, 88.0, 97.0, 100.0})
      EXPECT_EQ(histogram_percentile(counts, -3, count, p), percentile(values, p)) << p;
    // The deviation sums per value instead of per element: equal up to rounding.
    const double deviation = population_stddev(values);
    EXPECT_NEAR(histogram_population_stddev(counts, -3, count), deviation, 1e-12 * std::max(1.0, deviation));
  }
  // 2, 4, 4, 4, 5, 5, 7, 9: exactly 2.
  EXPECT_EQ(histogram_population_stddev(std::vector<std::int64_t>{1, 0, 3, 2, 0, 1, 0, 1}, 2, 8), 2.0);
  EXPECT_THROW(histogram_population_stddev(std::vector<std::int64_t>(3, 0), 0, 0), std::invalid_argument);
  const std::vector<std::int64_t> none(4, 0);
  EXPECT_THROW(histogram_median(none, 0, 0), std::invalid_argument);
  EXPECT_THROW(histogram_percentile(std::vector<std::int64_t>{1}, 0, 1, 101.0), std::invalid_argument);
}

TEST(CompareDoubles, TotalOrderWithNaNAtEitherEnd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y;
    int lowest, highest;
  };
  const std::vector<Case> cases = {
      {1.0, 2.0, -1, -1}, {2.0, 1.0, 1, 1},      {0.0, -0.0, 0, 0},     {-inf, inf, -1, -1},
      {nan, 1.0, -1, 1},  {1.0, nan, 1, -1},     {nan, -inf, -1, 1},    {nan, nan, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_doubles(c.x, c.y, NanRank::kLowest), c.lowest) << c.x << " " << c.y;
    EXPECT_EQ(compare_doubles(c.x, c.y, NanRank::kHighest), c.highest) << c.x << " " << c.y;
  }
  // Sorting with it is well defined whatever the values hold.
  std::vector<double> values = {3.0, nan, -1.0, nan, 2.0};
  // With plain < a NaN would look equivalent to every number, which breaks the strict weak
  // ordering that sorting requires.
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return compare_doubles(a, b, NanRank::kHighest) < 0; });
  EXPECT_EQ(values[0], -1.0);
  EXPECT_EQ(values[2], 3.0);
  EXPECT_TRUE(std::isnan(values[3]) && std::isnan(values[4]));
}
