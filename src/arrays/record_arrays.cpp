#include "arrays/record_arrays.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "calibration/channel_table.hpp"
#include "wod/wod_input.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

}  // namespace

int read_record_arrays(std::FILE* input, const accepted_input& accepted, const column_plan& plan,
                       const time_window& window, const record_range& range,
                       const pipeline_options& options, record_arrays& arrays) {
  const wod_header& header = accepted.header;
  const std::size_t width = plan.columns.size();
  const column_sources& sources = plan.sources;
  const std::vector<std::size_t>& positions = sources.positions;
  const std::vector<std::array<double, 6>>& coefficients = sources.coefficients;
  const bool raw = sources.raw;
  arrays.columns = width;
  auto size_to = [&arrays, raw, width](std::size_t rows) {
    arrays.time.resize(rows);
    (raw ? arrays.counts.resize(rows * width) : arrays.values.resize(rows * width));
  };
  const std::size_t size = record_size(header);
  record_reading reading = reading_for(header, range, std::max<std::size_t>(1, block_bytes / size));
  pipeline_options chosen = options;
  // Known ahead where every row has its place: each worker stores its blocks
  // straight into it. Otherwise (a stream, stamps that wrap) the rows are
  // counted as they come, on one thread, each tested against the window.
  const long long ahead = range.known_rows;
  const bool known = ahead >= 0;
  std::uint64_t rows = 0;
  if (known) {
    rows = static_cast<std::uint64_t>(ahead);
    reading.block_records = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(reading.block_records, rows)));
    size_to(static_cast<std::size_t>(rows));
  }
  chosen.threads = known && rows * size >= block_bytes ? worker_count(options.threads) : 1;
  std::int32_t last_stamp = header.start_time;
  block_consumer store;
  store.process = [&](const record_block& block, char*, std::size_t) {
    std::uint32_t time_stamp = block.stamp;
    std::size_t row =
        known ? static_cast<std::size_t>(block.first) : static_cast<std::size_t>(rows);
    for (std::size_t r = 0; r < block.count; ++r, time_stamp += header.interval) {
      const unsigned char* record = block.records + r * size;
      const auto printed = static_cast<std::int32_t>(time_stamp);
      if (!known) {
        last_stamp = printed;  // one worker only: the stamps are tested
      }
      if (!known && (printed < window.begin || printed > window.end)) {
        continue;
      }
      if (!known && row == arrays.time.size()) {
        size_to(std::max<std::size_t>(1024, 2 * row));
      }
      arrays.time[row] = printed;
      for (std::size_t c = 0; c < width; ++c) {
        const std::uint16_t count = sample_at(record, positions[c]);
        if (raw) {
          arrays.counts[row * width + c] = count;
        } else {
          arrays.values[row * width + c] = evaluate_calibration(coefficients[c], count);
        }
      }
      ++row;
    }
    rows = known ? rows : row;
    return std::size_t{0};
  };
  reading_outcome outcome;
  if (!read_record_blocks(input, reading, store, chosen, outcome)) {
    throw std::bad_alloc();
  }
  // A read error or a cancel may have ended the records early.
  size_to(static_cast<std::size_t>(known ? std::min(rows, outcome.records) : rows));
  arrays.input_stamps = accepted.records >= 0 ? accepted.stamps
                                              : record_stamps{header.start_time, last_stamp,
                                                              range.skip + outcome.records};
  return outcome.error;
}

}  // namespace kalvero
