#include "korvel/util/numeric.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace korvel::util {

std::int64_t round_half_even(double value) {
  // nearbyint follows the current rounding mode, which is round-to-nearest-even.
  return static_cast<std::int64_t>(std::nearbyint(value));
}

std::string fixed_text(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) throw std::runtime_error("fixed_text: value too long");
  return std::string(buffer, result.ptr);
}

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const std::string text = fixed_text(value, decimals);
  double parsed = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), parsed);
  return parsed;
}

std::string shortest_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

namespace {
template <typename T>
bool any_nan(std::span<const T> values) {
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

double percentile(std::span<const double> values, double p) {
  if (!(p >= 0.0 && p <= 100.0)) throw std::invalid_argument("percentiles must be in the range [0, 100]");
  if (any_nan(values)) return std::numeric_limits<double>::quiet_NaN();
  const auto sorted = sorted_copy(values, "percentile");
  const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const double lower_rank = std::floor(rank);
  const std::size_t lower = static_cast<std::size_t>(std::clamp(lower_rank, 0.0, double(sorted.size() - 1)));
  const std::size_t upper = std::min(lower + 1, sorted.size() - 1);
  const double fraction = rank - lower_rank;
  const double a = sorted[lower];
  const double b = sorted[upper];
  // numpy's lerp: exact at both ends and monotone in between.
  const double diff = b - a;
  return fraction >= 0.5 ? b - diff * (1.0 - fraction) : a + diff * fraction;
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

}  // namespace korvel::util
