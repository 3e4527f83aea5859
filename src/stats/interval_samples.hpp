#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "plan/time_window.hpp"

namespace kalvero {

// A --every value as every front end checks it: a whole number of seconds
// from 1 on; throws a usage failure "Invalid interval TEXT: ..." otherwise.
std::int64_t parse_every(const std::string& text);

// One column's values in one interval.
struct sample_cell {
  double min = 0;
  double max = 0;
  double sum = 0;  // Neumaier's: the total and what its rounding lost
  double lost = 0;
  std::uint16_t min_count = 0;  // a count that gives each extreme, for its text
  std::uint16_t max_count = 0;
};

// A column's values in one interval where some may not be numbers (a
// derived channel's): the cell of the numbers among them.
struct counted_cell {
  std::uint64_t numbers = 0;
  sample_cell cell;
};

// The records of one interval of every seconds seconds, aligned to multiples
// of every since 1970: [start, start + every).
struct interval_sample {
  std::int64_t start = 0;
  std::uint64_t records = 0;
  std::vector<sample_cell> cells;  // one per column of the plan
};

// The mean of records values whose compensated sum is sum and lost and
// whose extremes are low and high: never outside them, though the sum's
// last rounding may reach past a channel that stays at one value; where a
// value is not finite, what numpy gives for the same values (inf, -inf, or
// nan, with no sign).
inline double mean_of(double sum, double lost, std::uint64_t records, double low, double high) {
  if (std::isnan(sum)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(sum)) {
    const double mean = sum / static_cast<double>(records);
    return std::isnan(mean) ? std::numeric_limits<double>::quiet_NaN() : mean;
  }
  return std::clamp((sum + lost) / static_cast<double>(records), low, high);
}

// The mean of a cell's values over records records.
inline double cell_mean(const sample_cell& cell, std::uint64_t records) {
  return mean_of(cell.sum, cell.lost, records, cell.min, cell.max);
}

}  // namespace kalvero
