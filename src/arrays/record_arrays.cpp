#include "arrays/record_arrays.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "calibration/channel_table.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

// Where each column's sample stands and what its polynomial is.
struct array_columns {
  std::vector<std::size_t> positions;
  std::vector<std::array<double, 6>> coefficients;
  bool raw = false;
};

array_columns columns_of(const column_plan& plan) {
  array_columns columns;
  for (const plan_column& column : plan.columns) {
    columns.positions.push_back(column.position);
    columns.coefficients.push_back(column.coefficients);
    columns.raw = column.raw_count;
  }
  return columns;
}

// Rows of records whole records into row (and on) of the arrays.
void store_rows(const array_columns& columns, const unsigned char* bytes, std::size_t records,
                std::size_t record_size, std::uint32_t time_stamp, std::uint16_t interval,
                record_arrays& arrays, std::size_t row) {
  const std::size_t width = columns.positions.size();
  for (std::size_t r = 0; r < records; ++r, ++row) {
    const unsigned char* record = bytes + r * record_size;
    arrays.time[row] = static_cast<std::int32_t>(time_stamp);
    time_stamp += interval;
    for (std::size_t c = 0; c < width; ++c) {
      const std::uint16_t raw = sample_at(record, columns.positions[c]);
      if (columns.raw) {
        arrays.counts[row * width + c] = raw;
      } else {
        arrays.values[row * width + c] = evaluate_calibration(columns.coefficients[c], raw);
      }
    }
  }
}

void resize(record_arrays& arrays, std::size_t rows, bool raw) {
  arrays.time.resize(rows);
  if (raw) {
    arrays.counts.resize(rows * arrays.columns);
  } else {
    arrays.values.resize(rows * arrays.columns);
  }
}

}  // namespace

int read_record_arrays(std::FILE* input, const wod_header& header, const column_plan& plan,
                       const time_window& window, const pipeline_options& options,
                       record_arrays& arrays) {
  const array_columns columns = columns_of(plan);
  arrays.columns = plan.columns.size();
  const std::size_t size = record_size(header);
  const long long records = records_ahead(input, header);
  record_range range = window_range(header, window, records);
  if (!skip_records(input, header, range.skip)) {
    range = record_range{0, UINT64_MAX, window.limited()};
  }
  record_reading reading;
  reading.record_size = size;
  reading.limit = range.limit;
  reading.block_records = std::max<std::size_t>(1, block_bytes / size);
  block_consumer store;
  pipeline_options chosen = options;
  std::uint64_t rows = 0;  // known ahead, or counted as the rows come
  const bool known = records >= 0 && !range.test_each_row;
  if (known) {
    // Every row has its place: each worker stores its blocks straight into it.
    const auto left = static_cast<std::uint64_t>(records) -
                      std::min(range.skip, static_cast<std::uint64_t>(records));
    rows = std::min(range.limit, left);
    reading.block_records = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(reading.block_records, rows)));
    resize(arrays, static_cast<std::size_t>(rows), columns.raw);
    chosen.threads = rows * size < block_bytes ? 1 : worker_count(options.threads);
    store.process = [&](const record_block& block, char*, std::size_t) {
      store_rows(columns, block.records, block.count, size,
                 time_stamp_of(header, range.skip + block.first), header.interval, arrays,
                 static_cast<std::size_t>(block.first));
      return std::size_t{0};
    };
  } else {
    // A stream, or stamps that wrap: the rows are counted as they come, on one
    // thread, each tested against the window as printed.
    chosen.threads = 1;
    store.process = [&](const record_block& block, char*, std::size_t) {
      std::uint32_t time_stamp = time_stamp_of(header, range.skip + block.first);
      for (std::size_t r = 0; r < block.count; ++r, time_stamp += header.interval) {
        const auto printed = static_cast<std::int32_t>(time_stamp);
        if (printed < window.begin || printed > window.end) {
          continue;
        }
        if (rows == arrays.time.size()) {
          resize(arrays, std::max<std::size_t>(1024, 2 * static_cast<std::size_t>(rows)),
                 columns.raw);
        }
        store_rows(columns, block.records + r * size, 1, size, time_stamp, header.interval, arrays,
                   static_cast<std::size_t>(rows++));
      }
      return std::size_t{0};
    };
  }
  reading_outcome outcome;
  if (!read_record_blocks(input, reading, store, chosen, outcome)) {
    throw std::bad_alloc();
  }
  if (known) {
    rows = std::min(rows, outcome.records);  // a read error or a cancel ended them early
  }
  resize(arrays, static_cast<std::size_t>(rows), columns.raw);
  arrays.input_records =
      records >= 0 ? static_cast<std::uint64_t>(records) : range.skip + outcome.records;
  return outcome.error;
}

}  // namespace kalvero
