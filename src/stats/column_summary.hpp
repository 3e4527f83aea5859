#pragma once

#include <cstdint>
#include <vector>

namespace kalvero {

// What happened in one output column over the records read.
struct column_summary {
  std::uint64_t records = 0;
  std::uint16_t min_count = 0;  // the raw counts' extremes
  std::uint16_t max_count = 0;
  double min_value = 0;  // the values' extremes, and a count that gives each
  double max_value = 0;
  std::uint16_t min_value_count = 0;
  std::uint16_t max_value_count = 0;
  std::int32_t min_time = 0;  // the stamp of the first record that holds each
  std::int32_t max_time = 0;
  double mean = 0;  // of the values, as numpy's mean and (population) std
  double std = 0;
};

struct records_summary {
  std::vector<column_summary> columns;
  std::uint64_t records = 0;  // in the window
};

}  // namespace kalvero
