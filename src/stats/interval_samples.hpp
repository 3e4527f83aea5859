#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The records of one interval of every seconds seconds, aligned to multiples
// of every since 1970: [start, start + every).
struct interval_sample {
  std::int64_t start = 0;
  std::uint64_t records = 0;
  std::vector<sample_cell> cells;  // one per column of the plan
};

// The mean of a cell's values over records records.
inline double cell_mean(const sample_cell& cell, std::uint64_t records) {
  return (cell.sum + cell.lost) / static_cast<double>(records);
}

}  // namespace kalvero
