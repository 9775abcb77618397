/*
 * Formats, rounds and compares doubles, and computes order statistics and standard deviations from
 * raw values or from histograms. Decimal rounding runs through the fixed-point formatter and
 * parses its text back, so a rounded number and its printed form agree. Medians and percentiles of
 * raw values test for NaN, sort a copy and pick ranks; the histogram versions reach the same ranks
 * by adding up counts. Both percentile routes share one rank calculation and one interpolation.
 * Nothing is kept between calls.
 */
#include "korvel/util/numeric.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace korvel::util {

// The value must be finite and within the int64 range, since the cast is undefined for anything
// else.
std::int64_t round_half_even(double value) {
  // nearbyint follows the current rounding mode, which is round-to-nearest-even.
  return static_cast<std::int64_t>(std::nearbyint(value));
}

std::string fixed_text(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point, so with sign and point up to 89 decimals
  // fit whatever the value; a longer result throws below.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) throw std::runtime_error("fixed_text: value too long");
  return std::string(buffer, result.ptr);
}

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // Scaling by a power of ten would round twice: 2.675 is stored just below the tie, yet 2.675 *
  // 100 gives exactly 267.5.
  const std::string text = fixed_text(value, decimals);
  double parsed = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), parsed);
  return parsed;
}

std::string shortest_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest form of a double takes at most 24 characters, so the result needs no error check.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

namespace {
template <typename T>
bool any_nan(std::span<const T> values) {
  // False for an empty span, which therefore goes on to the exception in sorted_copy.
  return std::any_of(values.begin(), values.end(), [](T v) { return std::isnan(v); });
}

// Callers test for NaN first: a NaN breaks the ordering std::sort relies on.
template <typename T>
std::vector<T> sorted_copy(std::span<const T> values, const char* what) {
  if (values.empty()) throw std::invalid_argument(std::string(what) + " of an empty sequence");
  std::vector<T> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}
}  // namespace

double median(std::span<const double> values) {
  if (any_nan(values)) return std::numeric_limits<double>::quiet_NaN();
  const auto sorted = sorted_copy(values, "median");
  const std::size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

float median(std::span<const float> values) {
  if (any_nan(values)) return std::numeric_limits<float>::quiet_NaN();
  const auto sorted = sorted_copy(values, "median");
  const std::size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0f;
}

namespace {

struct RankPosition {
  std::size_t lower;
  std::size_t upper;
  double fraction;
};

// Position p/100 * (n - 1) between the two nearest ranks.
RankPosition rank_position(std::size_t n, double p) {
  // Written as a negation so that a NaN p is refused too.
  if (!(p >= 0.0 && p <= 100.0)) throw std::invalid_argument("percentiles must be in the range [0, 100]");
  // Needs n >= 1, or n - 1 wraps around; callers refuse empty input first. With n = 5 and p = 90
  // the rank is 3.6: lower 3, upper 4, fraction 0.6.
  const double rank = p / 100.0 * static_cast<double>(n - 1);
  const double lower_rank = std::floor(rank);
  const std::size_t lower = static_cast<std::size_t>(std::clamp(lower_rank, 0.0, double(n - 1)));
  return {lower, std::min(lower + 1, n - 1), rank - lower_rank};
}

// numpy's lerp: exact at both ends and monotone in between.
double interpolate(double a, double b, double fraction) {
  const double diff = b - a;
  return fraction >= 0.5 ? b - diff * (1.0 - fraction) : a + diff * fraction;
}

}  // namespace

double percentile(std::span<const double> values, double p) {
  // Tested before the values, so a bad p throws even when they contain NaN.
  if (!(p >= 0.0 && p <= 100.0)) throw std::invalid_argument("percentiles must be in the range [0, 100]");
  if (any_nan(values)) return std::numeric_limits<double>::quiet_NaN();
  const auto sorted = sorted_copy(values, "percentile");
  const RankPosition at = rank_position(sorted.size(), p);
  return interpolate(sorted[at.lower], sorted[at.upper], at.fraction);
}

// k counts from 0 in sorted order. With counts {2, 0, 3} and lowest 10, k = 1 gives 10 and k = 2
// gives 12; an empty bin never raises the running total, so it is never chosen.
double histogram_value_at(std::span<const std::int64_t> counts, int lowest, std::int64_t k) {
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (k < seen) return static_cast<double>(lowest + static_cast<int>(i));
  }
  throw std::out_of_range("histogram rank beyond its values");
}

double histogram_median(std::span<const std::int64_t> counts, int lowest, std::int64_t count) {
  if (count <= 0) throw std::invalid_argument("median of an empty sequence");
  // For 5 values both ranks are 2; for 4 they are 1 and 2.
  const double a = histogram_value_at(counts, lowest, (count - 1) / 2);
  const double b = histogram_value_at(counts, lowest, count / 2);
  return count % 2 ? b : (a + b) / 2.0;
}

double histogram_percentile(std::span<const std::int64_t> counts, int lowest, std::int64_t count, double p) {
  if (count <= 0) throw std::invalid_argument("percentile of an empty sequence");
  const RankPosition at = rank_position(static_cast<std::size_t>(count), p);
  // count must equal the sum of counts: a larger one can run past the last bin and throw, a
  // smaller one shifts the ranks.
  return interpolate(histogram_value_at(counts, lowest, static_cast<std::int64_t>(at.lower)),
                     histogram_value_at(counts, lowest, static_cast<std::int64_t>(at.upper)), at.fraction);
}

double population_stddev(std::span<const double> values) {
  if (values.empty()) throw std::invalid_argument("standard deviation of an empty sequence");
  double mean = 0.0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<double>(values.size()));
}

double histogram_population_stddev(std::span<const std::int64_t> counts, int lowest, std::int64_t count) {
  if (count <= 0) throw std::invalid_argument("standard deviation of an empty sequence");
  // Sums of whole numbers below 2^53 are exact, so the mean is the one the
  // value-by-value sum gives.
  double total = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i)
    total += static_cast<double>(counts[i]) * static_cast<double>(lowest + static_cast<int>(i));
  const double mean = total / static_cast<double>(count);
  double sum = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    const double d = static_cast<double>(lowest + static_cast<int>(i)) - mean;
    // One product replaces counts[i] equal additions, so the last bits may differ from
    // population_stddev.
    sum += static_cast<double>(counts[i]) * (d * d);
  }
  return std::sqrt(sum / static_cast<double>(count));
}

int compare_doubles(double x, double y, NanRank nan) {
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) {
    // Plain comparisons would make NaN equal to both 1 and 2 although 1 < 2, which sorting cannot
    // tolerate.
    if (nx == ny) return 0;
    const int nan_side = nan == NanRank::kLowest ? -1 : 1;
    return nx ? nan_side : -nan_side;
  }
  return x < y ? -1 : (y < x ? 1 : 0);
}

}  // namespace korvel::util
