#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"

namespace kalvero {

// One column's values over consecutive records: what the summary and the
// samples are made of. Parts measured apart merge, earlier first, into the
// same figures at any cut.
struct column_statistics {
  std::uint64_t records = 0;
  double min = 0;  // the values' extremes, the first record that holds each
  double max = 0;  // (its number from the range's start) and its count
  std::uint64_t min_at = 0;
  std::uint64_t max_at = 0;
  std::uint16_t min_value_count = 0;
  std::uint16_t max_value_count = 0;
  std::uint16_t low_count = 0;  // the raw counts' extremes
  std::uint16_t high_count = 0;
  double sum = 0;  // Neumaier's: the total and what its rounding lost
  double sum_lost = 0;
  double mean = 0;  // of the part, and the squares about it (with spread)
  double squares = 0;
  double squares_lost = 0;
};

// The values' polynomials laid out for measuring records, column after
// column, a few records at a time.
struct statistics_kernel {
  std::size_t width = 0;
  std::size_t stride = 0;  // width rounded up to a group of columns measured together
  std::vector<std::size_t> positions;
  int degree = 0;                    // the highest power with a coefficient not 0 in any column
  std::vector<int> group_degrees;    // the same in each group of columns measured together
  std::vector<double> coefficients;  // degree + 1 rows of stride: row k multiplies count^k
  bool spread = true;                // the squares about the mean, for the std
};

statistics_kernel make_statistics_kernel(const column_sources& sources, bool spread);

// A few records' values and counts as they are measured, for what rides on
// them (the limit check): row r's column c at r * stride + c.
struct chunk_view {
  const double* values = nullptr;
  const std::uint16_t* counts = nullptr;
  const double* low = nullptr;  // each column's lowest and highest value in the chunk
  const double* high = nullptr;
  const double* sums = nullptr;  // not a number where a value is not
  std::size_t stride = 0;
  std::size_t rows = 0;
  std::uint64_t first = 0;  // the number of the chunk's first record
};

struct chunk_observer {
  void (*see)(void* context, const chunk_view& chunk) = nullptr;
  void* context = nullptr;
};

// What rides on the values as they are measured (the limit check): per
// block, on its worker (numbered from 0), process is given the block and a measure that runs
// the pass's measuring of it, showing the observer every chunk; what it
// writes to out is delivered after the pass's own output, in block order.
struct value_rider {
  std::size_t output_capacity = 0;
  std::function<std::size_t(const record_block& block, char* out, std::size_t worker,
                            const std::function<void(const chunk_observer&)>& measure)>
      process;
  std::function<bool(const char* out, std::size_t size)> deliver;
};

// Makes a value rider for blocks of at most block_records records.
using value_rider_factory = std::function<value_rider(std::size_t block_records)>;

// Merges count records (the first numbered first) into columns, one entry per
// column; the values are those of evaluate_calibration, bit for bit. An
// observer is shown every chunk of them, in order.
void measure_records(const statistics_kernel& kernel, const unsigned char* records,
                     std::size_t count, std::size_t record_size, std::uint64_t first,
                     column_statistics* columns, const chunk_observer* observer = nullptr);

// later's records follow earlier's: ties keep the earlier extreme.
void merge_statistics(column_statistics& earlier, const column_statistics& later);

inline double statistics_total(const column_statistics& s) {
  return s.sum + s.sum_lost;
}

// Neumaier's sum: adds value to the total sum and to what its rounding lost.
inline void add_compensated(double& sum, double& lost, double value) {
  const double total = sum + value;
  lost += std::fabs(sum) >= std::fabs(value) ? (sum - total) + value : (value - total) + sum;
  sum = total;
}

}  // namespace kalvero
