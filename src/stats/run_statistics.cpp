#include "stats/run_statistics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "wod/wod_reader.hpp"

// The vector helpers below are inlined, never called across an ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kalvero {

namespace {

// Values measured at a time: the chunk's values and counts stay in the
// core's nearest cache for the second look (the squares, the extremes' places).
constexpr std::size_t chunk_values = 16384;
constexpr std::size_t most_columns = 256;

// Eight columns at a time, in vectors the compiler maps onto the widest the
// processor has (one AVX-512 register, two AVX2 or four SSE2 ones).
constexpr std::size_t lanes = 8;
using doubles = double __attribute__((vector_size(lanes * sizeof(double))));
using counts8 = std::uint16_t __attribute__((vector_size(lanes * sizeof(std::uint16_t))));
using ints8 = std::int32_t __attribute__((vector_size(lanes * sizeof(std::int32_t))));
using rows8 = std::int64_t __attribute__((vector_size(lanes * sizeof(std::int64_t))));
constexpr std::size_t most_groups = most_columns / lanes;

// A chunk's figures per column, before they merge.
struct chunk_figures {
  doubles low[most_groups];
  doubles high[most_groups];
  doubles sum[most_groups];
  doubles squares[most_groups];
  rows8 low_row[most_groups];  // the chunk's first row that holds each extreme
  rows8 high_row[most_groups];
  counts8 low_count[most_groups];
  counts8 high_count[most_groups];
};

[[gnu::always_inline]] inline doubles load(const double* at) {
  doubles v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Horner's rule from the highest power any column of the group has: above
// it every step is x * (0 + 0) = +0, so the value is evaluate_calibration's,
// bit for bit. The rows are groups of eight columns (the last padded with zeros).
// One group of eight columns down the chunk: the figures stay in
// registers, and the group's values in the nearest cache for the squares.
template <int degree, bool spread>
[[gnu::always_inline]] inline void measure_group(const statistics_kernel& kernel, std::size_t g,
                                                 const std::uint16_t* counts, std::size_t rows,
                                                 double* values, chunk_figures& f) {
  const double* coefficients = kernel.coefficients.data();
  const std::size_t row = kernel.stride;
  const doubles zero = {};
  {
    const double* k = coefficients + g * lanes;
    doubles c[6] = {};
    for (int p = 0; p <= degree; ++p) {
      c[p] = load(k + static_cast<std::size_t>(p) * row);
    }
    doubles low = zero + std::numeric_limits<double>::infinity();
    doubles high = zero - std::numeric_limits<double>::infinity();
    doubles sum = zero;
    rows8 low_row = {};
    rows8 high_row = {};
    rows8 at = {};
    counts8 low_count = counts8{} + std::uint16_t{65535};
    counts8 high_count = counts8{};
    const std::uint16_t* count = counts + g * lanes;
    double* value = values + g * lanes;
    for (std::size_t r = 0; r < rows; ++r, count += row, value += row, at += 1) {
      counts8 raw;
      std::memcpy(&raw, count, sizeof raw);
      // Widened to 32 bits first: a count to a double in one instruction.
      const doubles x = __builtin_convertvector(__builtin_convertvector(raw, ints8), doubles);
      doubles acc = zero;
      if constexpr (degree >= 5) acc = x * (c[5] + acc);
      if constexpr (degree >= 4) acc = x * (c[4] + acc);
      if constexpr (degree >= 3) acc = x * (c[3] + acc);
      if constexpr (degree >= 2) acc = x * (c[2] + acc);
      if constexpr (degree >= 1) acc = x * (c[1] + acc);
      const doubles v = acc + c[0];
      std::memcpy(value, &v, sizeof v);
      const rows8 lower = v < low;
      const rows8 higher = v > high;
      low = lower ? v : low;
      high = higher ? v : high;
      low_row = lower ? at : low_row;
      high_row = higher ? at : high_row;
      sum += v;
      low_count = raw < low_count ? raw : low_count;
      high_count = raw > high_count ? raw : high_count;
    }
    f.low[g] = low;
    f.high[g] = high;
    f.low_row[g] = low_row;
    f.high_row[g] = high_row;
    f.sum[g] = sum;
    f.low_count[g] = low_count;
    f.high_count[g] = high_count;
    if constexpr (spread) {
      const doubles mean = sum / (zero + static_cast<double>(rows));
      doubles squares = zero;
      value = values + g * lanes;
      for (std::size_t r = 0; r < rows; ++r, value += row) {
        const doubles d = load(value) - mean;
        squares += d * d;
      }
      f.squares[g] = squares;
    }
  }
}

template <bool spread>
[[gnu::always_inline]] inline void measure_chunk_at(const statistics_kernel& kernel,
                                                    const std::uint16_t* counts, std::size_t rows,
                                                    double* values, chunk_figures& f) {
  // Each group's polynomials as far as its own highest power. A switch, not
  // a table of pointers: each case is inlined into the clone for the
  // processor at hand, where a pointer would name a plain build of it.
  for (std::size_t g = 0; g < kernel.stride / lanes; ++g) {
    switch (kernel.group_degrees[g]) {
      case 0:
        measure_group<0, spread>(kernel, g, counts, rows, values, f);
        break;
      case 1:
        measure_group<1, spread>(kernel, g, counts, rows, values, f);
        break;
      case 2:
        measure_group<2, spread>(kernel, g, counts, rows, values, f);
        break;
      case 3:
        measure_group<3, spread>(kernel, g, counts, rows, values, f);
        break;
      case 4:
        measure_group<4, spread>(kernel, g, counts, rows, values, f);
        break;
      default:
        measure_group<5, spread>(kernel, g, counts, rows, values, f);
        break;
    }
  }
}

// The same code for the widest vectors the processor has: each lane rounds
// as the scalar code does (no contraction), so the figures do not depend on
// which one runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
[[gnu::target_clones("avx512f", "avx2", "default")]]
#endif
void measure_chunk(const statistics_kernel& kernel, const std::uint16_t* counts,
                   std::size_t rows, double* values, chunk_figures& f) {
  if (kernel.spread) {
    measure_chunk_at<true>(kernel, counts, rows, values, f);
  } else {
    measure_chunk_at<false>(kernel, counts, rows, values, f);
  }
}

}  // namespace

statistics_kernel make_statistics_kernel(const column_sources& sources, bool spread) {
  statistics_kernel kernel;
  kernel.width = sources.positions.size();
  kernel.positions = sources.positions;
  kernel.spread = spread;
  for (const std::array<double, 6>& c : sources.coefficients) {
    for (int k = 5; k > kernel.degree; --k) {
      if (c[static_cast<std::size_t>(k)] != 0.0) {
        kernel.degree = k;
      }
    }
  }
  const std::size_t width = kernel.width;
  kernel.stride = (width + lanes - 1) / lanes * lanes;
  kernel.group_degrees.assign(kernel.stride / lanes, 0);
  for (std::size_t c = 0; c < width; ++c) {
    int& group = kernel.group_degrees[c / lanes];
    for (int k = 5; k > group; --k) {
      if (sources.coefficients[c][static_cast<std::size_t>(k)] != 0.0) {
        group = k;
      }
    }
  }
  kernel.coefficients.assign((static_cast<std::size_t>(kernel.degree) + 1) * kernel.stride, 0.0);
  for (std::size_t c = 0; c < width; ++c) {
    for (int k = 0; k <= kernel.degree; ++k) {
      kernel.coefficients[static_cast<std::size_t>(k) * kernel.stride + c] =
          sources.coefficients[c][static_cast<std::size_t>(k)];
    }
  }
  return kernel;
}

void measure_records(const statistics_kernel& kernel, const unsigned char* records,
                     std::size_t count, std::size_t record_size, const records_at& where,
                     column_statistics* columns, const chunk_observer* observer) {
  const std::uint64_t first = where.first;
  auto stamp_of = [&where](std::size_t record) {
    return where.stamp + static_cast<std::uint32_t>(record) * where.interval;
  };
  const std::size_t width = kernel.width;
  if (width == 0 || count == 0) {
    return;
  }
  const std::size_t stride = kernel.stride;
  const std::size_t chunk_rows = std::clamp<std::size_t>(chunk_values / stride, 1, 512);
  const std::size_t* positions = kernel.positions.data();
  bool contiguous = std::endian::native == std::endian::little;
  for (std::size_t c = 1; c < width && contiguous; ++c) {
    contiguous = positions[c] == positions[0] + c;
  }
  alignas(64) double values[chunk_values];
  alignas(64) std::uint16_t counts[chunk_values] = {};  // the padding stays 0
  chunk_figures f;
  for (std::size_t at = 0; at < count; at += chunk_rows) {
    const std::size_t rows = std::min(chunk_rows, count - at);
    const unsigned char* part = records + at * record_size;
    for (std::size_t r = 0; r < rows; ++r) {
      const unsigned char* record = part + r * record_size;
      if (contiguous) {
        // Group by group, in copies of a size known here (one move each).
        const unsigned char* from = record + 2 * positions[0];
        std::uint16_t* to = counts + r * stride;
        std::size_t c = 0;
        for (; c + lanes <= width; c += lanes) {
          std::memcpy(to + c, from + 2 * c, 2 * lanes);
        }
        for (; c < width; ++c) {
          std::memcpy(to + c, from + 2 * c, 2);
        }
      } else {
        for (std::size_t c = 0; c < width; ++c) {
          counts[r * stride + c] = sample_at(record, positions[c]);
        }
      }
    }
    measure_chunk(kernel, counts, rows, values, f);
    if (observer != nullptr) {
      double low[most_columns];
      double high[most_columns];
      double sums[most_columns];
      for (std::size_t c = 0; c < width; ++c) {
        low[c] = f.low[c / lanes][c % lanes];
        high[c] = f.high[c / lanes][c % lanes];
        sums[c] = f.sum[c / lanes][c % lanes];
      }
      observer->see(observer->context, {values, counts, low, high, sums, stride, rows, first + at});
    }
    const auto n = static_cast<double>(rows);
    for (std::size_t c = 0; c < width; ++c) {
      column_statistics& s = columns[c];
      const std::size_t g = c / lanes;
      const std::size_t lane = c % lanes;
      const double low = f.low[g][lane];
      const double high = f.high[g][lane];
      const double sum = f.sum[g][lane];
      if (s.records == 0) {
        s.min = s.max = values[c];
        s.min_stamp = s.max_stamp = stamp_of(at);
        s.min_value_count = s.max_value_count = counts[c];
        s.low_count = f.low_count[g][lane];
        s.high_count = f.high_count[g][lane];
      } else {
        s.low_count = std::min(s.low_count, f.low_count[g][lane]);
        s.high_count = std::max(s.high_count, f.high_count[g][lane]);
      }
      if (low < s.min) {
        const auto r = static_cast<std::size_t>(f.low_row[g][lane]);
        s.min = low;
        s.min_stamp = stamp_of(at + r);
        s.min_value_count = counts[r * stride + c];
      }
      if (high > s.max) {
        const auto r = static_cast<std::size_t>(f.high_row[g][lane]);
        s.max = high;
        s.max_stamp = stamp_of(at + r);
        s.max_value_count = counts[r * stride + c];
      }
      add_compensated(s.sum, s.sum_lost, sum);
      if (kernel.spread) {
        // Chan's merge of the chunk's mean and squares into the run's.
        const double mean = sum / n;
        if (s.records == 0) {
          s.mean = mean;
          add_compensated(s.squares, s.squares_lost, f.squares[g][lane]);
        } else {
          const auto before = static_cast<double>(s.records);
          const double total = before + n;
          const double delta = mean - s.mean;
          s.mean += delta * (n / total);
          add_compensated(s.squares, s.squares_lost, f.squares[g][lane]);
          add_compensated(s.squares, s.squares_lost, delta * delta * (before * n / total));
        }
      }
      s.records += rows;
    }
  }
}

void merge_statistics(column_statistics& earlier, const column_statistics& later) {
  if (later.records == 0) {
    return;
  }
  if (earlier.records == 0) {
    earlier = later;
    return;
  }
  earlier.low_count = std::min(earlier.low_count, later.low_count);
  earlier.high_count = std::max(earlier.high_count, later.high_count);
  if (later.min < earlier.min) {
    earlier.min = later.min;
    earlier.min_stamp = later.min_stamp;
    earlier.min_value_count = later.min_value_count;
  }
  if (later.max > earlier.max) {
    earlier.max = later.max;
    earlier.max_stamp = later.max_stamp;
    earlier.max_value_count = later.max_value_count;
  }
  add_compensated(earlier.sum, earlier.sum_lost, later.sum);
  add_compensated(earlier.sum, earlier.sum_lost, later.sum_lost);
  const auto before = static_cast<double>(earlier.records);
  const auto n = static_cast<double>(later.records);
  const double total = before + n;
  const double delta = later.mean - earlier.mean;
  earlier.mean += delta * (n / total);
  add_compensated(earlier.squares, earlier.squares_lost, later.squares);
  add_compensated(earlier.squares, earlier.squares_lost, later.squares_lost);
  add_compensated(earlier.squares, earlier.squares_lost, delta * delta * (before * n / total));
  earlier.records += later.records;
}

}  // namespace kalvero
