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

// Whether the columns are the record's samples in order, from the first on
// (copied group by group).
bool contiguous_positions(const statistics_kernel& kernel) {
  bool contiguous = std::endian::native == std::endian::little;
  for (std::size_t c = 1; c < kernel.width && contiguous; ++c) {
    contiguous = kernel.positions[c] == kernel.positions[0] + c;
  }
  return contiguous;
}

// Only the padding past the last column needs zeros, and it stays so: a run
// of one record a call pays for no more.
void zero_padding(const statistics_kernel& kernel, std::uint16_t* counts, std::size_t rows) {
  const std::size_t stride = kernel.stride;
  const std::size_t width = kernel.width;
  for (std::size_t r = 0; r < rows && stride > width; ++r) {
    std::memset(counts + r * stride + width, 0, (stride - width) * sizeof counts[0]);
  }
}

// rows records' counts, a row of stride each.
void load_counts(const statistics_kernel& kernel, bool contiguous, const unsigned char* part,
                 std::size_t rows, std::size_t record_size, std::uint16_t* counts) {
  const std::size_t width = kernel.width;
  const std::size_t stride = kernel.stride;
  const std::size_t* positions = kernel.positions.data();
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
  const bool contiguous = contiguous_positions(kernel);
  alignas(64) double values[chunk_values];
  alignas(64) std::uint16_t counts[chunk_values];
  zero_padding(kernel, counts, std::min(chunk_rows, count));
  chunk_figures f;
  for (std::size_t at = 0; at < count; at += chunk_rows) {
    const std::size_t rows = std::min(chunk_rows, count - at);
    load_counts(kernel, contiguous, records + at * record_size, rows, record_size, counts);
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

void measure_cells(const statistics_kernel& kernel, const unsigned char* records,
                   std::size_t record_size, const std::size_t* lengths, std::size_t parts,
                   sample_cell* cells) {
  const std::size_t width = kernel.width;
  const std::size_t stride = kernel.stride;
  std::size_t count = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    count += lengths[p];
  }
  if (width == 0 || count == 0) {
    return;
  }
  // measure_records sums each part's records in chunks of this many, from its first.
  const std::size_t chunk_rows = std::clamp<std::size_t>(chunk_values / stride, 1, 512);
  const bool contiguous = contiguous_positions(kernel);
  alignas(64) double values[chunk_values];
  alignas(64) std::uint16_t counts[chunk_values];
  zero_padding(kernel, counts, std::min(chunk_rows, count));
  chunk_figures f;
  double chunk_sum[most_columns];
  std::size_t part = 0;
  std::size_t in_part = 0;  // the part's records met so far
  sample_cell* cell = cells;
  for (std::size_t at = 0; at < count; at += chunk_rows) {
    const std::size_t rows = std::min(chunk_rows, count - at);
    load_counts(kernel, contiguous, records + at * record_size, rows, record_size, counts);
    measure_chunk(kernel, counts, rows, values, f);  // for its values
    for (std::size_t r = 0; r < rows; ++r) {
      const double* v = values + r * stride;
      const std::uint16_t* raw = counts + r * stride;
      if (in_part == 0) {
        // A part's first value is its extremes until one is passed, as
        // measure_records keeps it; the chunk's sum starts from +0.
        for (std::size_t c = 0; c < width; ++c) {
          cell[c] = {v[c], v[c], 0.0, 0.0, raw[c], raw[c]};
          chunk_sum[c] = 0.0 + v[c];
        }
      } else {
        const bool new_chunk = in_part % chunk_rows == 0;
        for (std::size_t c = 0; c < width; ++c) {
          sample_cell& x = cell[c];
          if (v[c] < x.min) {
            x.min = v[c];
            x.min_count = raw[c];
          }
          if (v[c] > x.max) {
            x.max = v[c];
            x.max_count = raw[c];
          }
          if (new_chunk) {
            add_compensated(x.sum, x.lost, chunk_sum[c]);
            chunk_sum[c] = 0.0 + v[c];
          } else {
            chunk_sum[c] += v[c];
          }
        }
      }
      if (++in_part == lengths[part]) {
        for (std::size_t c = 0; c < width; ++c) {
          add_compensated(cell[c].sum, cell[c].lost, chunk_sum[c]);
        }
        cell += width;
        in_part = 0;
        ++part;
      }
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
