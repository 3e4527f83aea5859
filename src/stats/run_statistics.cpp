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

// Columns are grouped eight at a time (the stride, and so the chunks, are
// whole groups; each group has its own highest power) and measured four at a
// time: a comparison of four doubles is one AVX2 instruction, while one of
// eight is split into scalar steps wherever AVX-512 is missing.
constexpr std::size_t lanes = 8;
constexpr std::size_t quad = 4;
using doubles = double __attribute__((vector_size(quad * sizeof(double))));
using counts4 = std::uint16_t __attribute__((vector_size(quad * sizeof(std::uint16_t))));
using ints4 = std::int32_t __attribute__((vector_size(quad * sizeof(std::int32_t))));
using rows4 = std::int64_t __attribute__((vector_size(quad * sizeof(std::int64_t))));

// A chunk's figures per column, before they merge.
struct chunk_figures {
  alignas(32) double low[most_columns];
  alignas(32) double high[most_columns];
  alignas(32) double sum[most_columns];
  alignas(32) double squares[most_columns];
  alignas(32) std::int64_t low_row[most_columns];  // the chunk's first row that holds each extreme
  alignas(32) std::int64_t high_row[most_columns];
  alignas(8) std::uint16_t low_count[most_columns];
  alignas(8) std::uint16_t high_count[most_columns];
};

[[gnu::always_inline]] inline doubles load(const double* at) {
  doubles v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(double* at, doubles v) {
  std::memcpy(at, &v, sizeof v);
}

// Horner's rule from the highest power any column of the group has: above
// it every step is x * (0 + 0) = +0, so the value is evaluate_calibration's,
// bit for bit. The rows are groups of eight columns (the last padded with zeros).
// Four columns (first, of their group's degree) down the chunk: the figures
// stay in registers, and the values in the nearest cache for the squares.
template <int degree, bool spread>
[[gnu::always_inline]] inline void measure_quad(const statistics_kernel& kernel, std::size_t first,
                                                const std::uint16_t* counts, std::size_t rows,
                                                double* values, chunk_figures& f) {
  const double* coefficients = kernel.coefficients.data();
  const std::size_t row = kernel.stride;
  const doubles zero = {};
  const double* k = coefficients + first;
  doubles c[6] = {};
  for (int p = 0; p <= degree; ++p) {
    c[p] = load(k + static_cast<std::size_t>(p) * row);
  }
  doubles low = zero + std::numeric_limits<double>::infinity();
  doubles high = zero - std::numeric_limits<double>::infinity();
  doubles sum = zero;
  rows4 low_row = {};
  rows4 high_row = {};
  rows4 at = {};
  counts4 low_count = counts4{} + std::uint16_t{65535};
  counts4 high_count = counts4{};
  const std::uint16_t* count = counts + first;
  double* value = values + first;
  for (std::size_t r = 0; r < rows; ++r, count += row, value += row, at += 1) {
    counts4 raw;
    std::memcpy(&raw, count, sizeof raw);
    // Widened to 32 bits first: a count to a double in one instruction.
    const doubles x = __builtin_convertvector(__builtin_convertvector(raw, ints4), doubles);
    doubles acc = zero;
    if constexpr (degree >= 5) acc = x * (c[5] + acc);
    if constexpr (degree >= 4) acc = x * (c[4] + acc);
    if constexpr (degree >= 3) acc = x * (c[3] + acc);
    if constexpr (degree >= 2) acc = x * (c[2] + acc);
    if constexpr (degree >= 1) acc = x * (c[1] + acc);
    const doubles v = acc + c[0];
    store(value, v);
    const rows4 lower = v < low;
    const rows4 higher = v > high;
    low = lower ? v : low;
    high = higher ? v : high;
    low_row = lower ? at : low_row;
    high_row = higher ? at : high_row;
    sum += v;
    low_count = raw < low_count ? raw : low_count;
    high_count = raw > high_count ? raw : high_count;
  }
  store(f.low + first, low);
  store(f.high + first, high);
  store(f.sum + first, sum);
  std::memcpy(f.low_row + first, &low_row, sizeof low_row);
  std::memcpy(f.high_row + first, &high_row, sizeof high_row);
  std::memcpy(f.low_count + first, &low_count, sizeof low_count);
  std::memcpy(f.high_count + first, &high_count, sizeof high_count);
  if constexpr (spread) {
    const doubles mean = sum / (zero + static_cast<double>(rows));
    doubles squares = zero;
    value = values + first;
    for (std::size_t r = 0; r < rows; ++r, value += row) {
      const doubles d = load(value) - mean;
      squares += d * d;
    }
    store(f.squares + first, squares);
  }
}

template <bool spread>
[[gnu::always_inline]] inline void measure_chunk_at(const statistics_kernel& kernel,
                                                    const std::uint16_t* counts, std::size_t rows,
                                                    double* values, chunk_figures& f) {
  // Each group's polynomials as far as its own highest power. A switch, not
  // a table of pointers: each case is inlined into the clone for the
  // processor at hand, where a pointer would name a plain build of it.
  for (std::size_t q = 0; q < kernel.stride / quad; ++q) {
    const std::size_t first = q * quad;
    switch (kernel.group_degrees[first / lanes]) {
      case 0:
        measure_quad<0, spread>(kernel, first, counts, rows, values, f);
        break;
      case 1:
        measure_quad<1, spread>(kernel, first, counts, rows, values, f);
        break;
      case 2:
        measure_quad<2, spread>(kernel, first, counts, rows, values, f);
        break;
      case 3:
        measure_quad<3, spread>(kernel, first, counts, rows, values, f);
        break;
      case 4:
        measure_quad<4, spread>(kernel, first, counts, rows, values, f);
        break;
      default:
        measure_quad<5, spread>(kernel, first, counts, rows, values, f);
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
  alignas(64) std::uint16_t counts[chunk_values];
  // Only the padding past the last column needs zeros, and it stays so: a
  // run of one record a call (samples of every second) pays for no more.
  if (stride > width) {
    const std::size_t rows_used = std::min(chunk_rows, count);
    for (std::size_t r = 0; r < rows_used; ++r) {
      std::memset(counts + r * stride + width, 0, (stride - width) * sizeof counts[0]);
    }
  }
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
      observer->see(observer->context,
                    {values, counts, f.low, f.high, f.sum, stride, rows, first + at});
    }
    const auto n = static_cast<double>(rows);
    for (std::size_t c = 0; c < width; ++c) {
      column_statistics& s = columns[c];
      const double low = f.low[c];
      const double high = f.high[c];
      const double sum = f.sum[c];
      if (s.records == 0) {
        s.min = s.max = values[c];
        s.min_stamp = s.max_stamp = stamp_of(at);
        s.min_value_count = s.max_value_count = counts[c];
        s.low_count = f.low_count[c];
        s.high_count = f.high_count[c];
      } else {
        s.low_count = std::min(s.low_count, f.low_count[c]);
        s.high_count = std::max(s.high_count, f.high_count[c]);
      }
      if (low < s.min) {
        const auto r = static_cast<std::size_t>(f.low_row[c]);
        s.min = low;
        s.min_stamp = stamp_of(at + r);
        s.min_value_count = counts[r * stride + c];
      }
      if (high > s.max) {
        const auto r = static_cast<std::size_t>(f.high_row[c]);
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
          add_compensated(s.squares, s.squares_lost, f.squares[c]);
        } else {
          const auto before = static_cast<double>(s.records);
          const double total = before + n;
          const double delta = mean - s.mean;
          s.mean += delta * (n / total);
          add_compensated(s.squares, s.squares_lost, f.squares[c]);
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
