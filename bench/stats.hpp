// Percentiles and medians for every benchmark program, so that a p99 means the same thing in every
// report (bench/stats.py holds the same rules for the driver scripts).
//
// Percentiles follow the nearest-rank rule: of n sorted samples, the value at percentile p (0 to 100) is
// the one of rank ceil(p / 100 * n), and rank 1 for p = 0. Every percentile is therefore a value that
// was measured, p100 is the largest sample, and a histogram of the samples gives the same rank.
// The median of an even count is the mean of the two middle samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace sarovel::bench {

// The 1-based rank of percentile p (0 to 100) among `count` samples (count > 0). The small allowance
// keeps a product such as 0.99 * 100 that lands a hair above an integer on that integer.
inline std::size_t nearest_rank(std::size_t count, double p) {
  if (count == 0) throw std::invalid_argument("no samples to take a percentile of");
  if (!(p >= 0.0 && p <= 100.0)) throw std::invalid_argument("a percentile lies between 0 and 100");
  const double exact = p * static_cast<double>(count) / 100.0;
  const auto rank = static_cast<std::size_t>(std::ceil(exact - 1e-9));
  return std::clamp<std::size_t>(rank, 1, count);
}

// The value at percentile p of samples sorted in ascending order; throws when there are none.
template <class T>
T percentile_of_sorted(const std::vector<T>& sorted, double p) {
  return sorted[nearest_rank(sorted.size(), p) - 1];
}

// The value at percentile p of samples in any order; throws when there are none.
template <class T>
T percentile(std::vector<T> values, double p) {
  std::sort(values.begin(), values.end());
  return percentile_of_sorted(values, p);
}

// The median of samples in any order: the middle one, or the mean of the two middle ones for an even
// count; throws when there are none.
template <class T>
double median(std::vector<T> values) {
  if (values.empty()) throw std::invalid_argument("no samples to take a median of");
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return static_cast<double>(values[middle]);
  return (static_cast<double>(values[middle - 1]) + static_cast<double>(values[middle])) / 2.0;
}

}  // namespace sarovel::bench
