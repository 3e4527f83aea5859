#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/value_riders.hpp"
#include "plan/column_plan.hpp"
#include "stats/interval_samples.hpp"

namespace kalvero {

// One column's values over consecutive records: what the summary and the
// samples are made of. Parts measured apart merge, earlier first, into the
// same figures at any cut.
struct column_statistics {
  std::uint64_t records = 0;
  double min = 0;  // the values' extremes, the first record that holds each
  double max = 0;  // (its stamp) and its count
  std::uint32_t min_stamp = 0;
  std::uint32_t max_stamp = 0;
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

// Where the records measured stand: the number of the first among those
// read, and its stamp; the others' follow by the interval.
struct records_at {
  std::uint64_t first = 0;
  std::uint32_t stamp = 0;
  std::uint16_t interval = 0;
};

// Merges count records into columns, one entry per column; the values are
// those of evaluate_calibration, bit for bit. An observer is shown every
// chunk of them, in order.
void measure_records(const statistics_kernel& kernel, const unsigned char* records,
                     std::size_t count, std::size_t record_size, const records_at& at,
                     column_statistics* columns, const chunk_observer* observer = nullptr);

// Each of parts consecutive parts of the records (lengths[p] records each,
// every one at least 1) measured alone into its cells (width each, part
// after part): the same figures as measure_records gives each part.
void measure_cells(const statistics_kernel& kernel, const unsigned char* records,
                   std::size_t record_size, const std::size_t* lengths, std::size_t parts,
                   sample_cell* cells);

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
