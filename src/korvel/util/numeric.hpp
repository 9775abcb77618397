#pragma once
// Shared numeric helpers. Every stage rounds, formats and takes percentiles
// through these, so that thresholds compared at exact values agree everywhere.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvel::util {

// Nearest integer, exact halves to the even neighbour (0.5 -> 0, 22.5 -> 22, 127.5 -> 128).
std::int64_t round_half_even(double value);

// Correctly rounded decimal rounding of the stored double to `decimals` places,
// ties to the even digit (2.675 -> 2.67, 0.125 -> 0.12). NaN and infinities pass through.
double round_decimals(double value, int decimals);

// Fixed-point text with exactly `decimals` digits after the point, rounded from the
// exact binary value (0.8125 -> "0.812" with 3, 0.125 -> "0.12" with 2).
// Not-a-number is "nan" (never "-nan"); infinities are "inf" and "-inf".
std::string fixed_text(double value, int decimals);

// Shortest text that reads back to the same double, as std::to_chars writes it
// ("0.1", "1e-05", "2"). The JSON writer adds its own rules on top.
std::string shortest_text(double value);

// Median over all values; for an even count the mean of the two middle ones.
// Throws std::invalid_argument on an empty input; any NaN makes the result NaN.
double median(std::span<const double> values);
// Single-precision median: the mean of the two middle values is formed in float.
float median(std::span<const float> values);

// Percentile p in [0, 100] with linear interpolation between the two nearest
// ranks, at p/100 * (n - 1) (numpy's default). Throws std::invalid_argument on an
// empty input or a p outside [0, 100]; any NaN among the values makes the result NaN.
double percentile(std::span<const double> values, double p);

// Order statistics of whole-number data summarised as counts of the consecutive
// values lowest, lowest + 1, ...: `count` values in all. They give exactly what
// median and percentile give on the sorted values, without materialising them.
double histogram_value_at(std::span<const std::int64_t> counts, int lowest, std::int64_t k);
double histogram_median(std::span<const std::int64_t> counts, int lowest, std::int64_t count);
double histogram_percentile(std::span<const std::int64_t> counts, int lowest, std::int64_t count, double p);

// Population standard deviation (divides by n). Throws on an empty input.
double population_stddev(std::span<const double> values);
// The same of `count` whole-number values summarised as counts (as above).
double histogram_population_stddev(std::span<const std::int64_t> counts, int lowest, std::int64_t count);

// Where NaN stands in an ascending order of doubles: below or above every number.
enum class NanRank { kLowest, kHighest };

// Three-way comparison of two doubles in ascending order (negative, zero or
// positive), NaN ranked at `nan` and equal to another NaN: a strict weak
// ordering whatever the values hold. Compare (y, x) for a descending order.
int compare_doubles(double x, double y, NanRank nan);

}  // namespace korvel::util
