#include "stats/statistics_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "stats/run_statistics.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

// Blocks that stay in a core's cache from the read to the last look.
constexpr std::size_t block_bytes = std::size_t{256} << 10;
constexpr std::uint64_t worker_bytes = std::uint64_t{8} << 20;

std::int64_t interval_of(std::int32_t stamp, std::int64_t every) {
  const std::int64_t t = stamp;
  return (t >= 0 ? t / every : -((-t + every - 1) / every)) * every;
}

// Of left records from the one stamped stamp, those in its interval: up to
// the next interval's start, or to where the printed stamps wrap.
std::size_t records_in_interval(std::uint32_t stamp, std::uint16_t interval, std::int64_t every,
                                std::size_t left) {
  if (interval == 0) {
    return left;
  }
  const auto printed = static_cast<std::int32_t>(stamp);
  const std::int64_t next = interval_of(printed, every) + every;
  const std::int64_t in_it = (next - printed + interval - 1) / interval;
  const std::int64_t before_wrap = (std::int64_t{INT32_MAX} - printed) / interval + 1;
  return static_cast<std::size_t>(
      std::min<std::int64_t>({static_cast<std::int64_t>(left), in_it, before_wrap}));
}

// An interval's part of a block, as process writes it and deliver reads it
// back: the interval's start, records, then a column's cell each (what the
// samples keep: the deliverer, one at a time, copies little).
struct part_header {
  std::int64_t start;
  std::uint64_t records;
};

sample_cell cell_of(const column_statistics& s) {
  return {s.min, s.max, s.sum, s.sum_lost, s.min_value_count, s.max_value_count};
}

// A later part of an interval merged into the earlier: ties keep the
// earlier extreme, as merge_statistics does.
void merge_cell(sample_cell& cell, const sample_cell& later) {
  if (later.min < cell.min) {
    cell.min = later.min;
    cell.min_count = later.min_count;
  }
  if (later.max > cell.max) {
    cell.max = later.max;
    cell.max_count = later.max_count;
  }
  add_compensated(cell.sum, cell.lost, later.sum);
  add_compensated(cell.sum, cell.lost, later.lost);
}

}  // namespace

records_summary measure_statistics(std::FILE* input, const accepted_input& accepted,
                                   const column_plan& plan, const time_window& window,
                                   const record_range& range, const pipeline_options& options,
                                   const statistics_wanted& wanted,
                                   const value_rider_factory& ride_on_values) {
  const wod_header& header = accepted.header;
  const std::size_t width = plan.columns.size();
  const std::size_t size = record_size(header);
  const bool stream = accepted.records < 0;
  const bool known = range.known_rows >= 0;
  const std::uint64_t rows = known ? static_cast<std::uint64_t>(range.known_rows) : 0;
  const std::int64_t every = wanted.every;
  pipeline_options chosen = options;
  chosen.threads = known && rows * size >= block_bytes ? worker_count(options.threads) : 1;
  // Left to choose, a worker takes at least worker_bytes: measuring is so
  // quick that a thread's start, buffers and end cost more on less.
  if (options.threads == 0 && known) {
    chosen.threads = std::clamp<std::size_t>(static_cast<std::size_t>(rows * size / worker_bytes),
                                             1, chosen.threads);
  }
  const statistics_kernel kernel = make_statistics_kernel(plan.sources, wanted.summary);
  const record_reading reading =
      reading_for(header, range, std::max<std::size_t>(1, block_bytes / size));
  const std::size_t part_size = sizeof(part_header) + width * sizeof(sample_cell);
  // A block's records span at most this many intervals (every record one of
  // its own, where the stamps are tested).
  std::size_t parts = 1;
  if (every > 0) {
    parts = reading.block_records;
    if (known && header.interval > 0) {
      const std::uint64_t span =
          static_cast<std::uint64_t>(reading.block_records) * header.interval;
      parts = static_cast<std::size_t>(
          std::min<std::uint64_t>(parts, span / static_cast<std::uint64_t>(every) + 3));
    } else if (known) {
      parts = 1;  // one stamp for every record
    }
  }
  std::uint64_t in_window = 0;                  // counted where the parts are delivered
  std::int32_t last_stamp = header.start_time;  // written by the one worker of a tested input
  std::vector<column_statistics> totals(width);
  interval_sample sample;  // the interval not yet handed on
  sample.cells.resize(width);
  bool has_open = false;
  bool go_on = true;
  auto hand_on = [&] { go_on = wanted.each_interval(sample); };
  // A block's output: its records, its figures for the summary, then its
  // intervals' for the samples; the deliverer, one at a time, merges little.
  const std::size_t total_size = wanted.summary ? width * sizeof(column_statistics) : 0;
  const value_rider riding = ride_on_values ? ride_on_values(reading.block_records) : value_rider{};
  const value_rider* const on_values = riding.process ? &riding : nullptr;
  block_consumer measure;
  const std::size_t own_capacity =
      sizeof(std::uint64_t) + total_size + (every > 0 ? parts * part_size : 0);
  // What rides on the values goes after, at an aligned place behind its size.
  const std::size_t rider_at = (own_capacity + 15) / 16 * 16;
  measure.output_capacity = on_values != nullptr
                                ? rider_at + sizeof(std::size_t) + on_values->output_capacity
                                : own_capacity;
  auto measure_block = [&](const record_block& block, char* out, const chunk_observer* observer) {
    std::uint64_t records = 0;
    std::size_t written = sizeof records + total_size;
    part_header current{0, 0};
    std::vector<column_statistics> figures(width);
    std::vector<column_statistics> total(every > 0 && wanted.summary ? width : 0);
    auto close_part = [&] {
      if (current.records > 0) {
        std::memcpy(out + written, &current, sizeof current);
        for (std::size_t c = 0; c < width; ++c) {
          const sample_cell cell = cell_of(figures[c]);
          std::memcpy(out + written + sizeof current + c * sizeof cell, &cell, sizeof cell);
        }
        written += part_size;
        for (std::size_t c = 0; c < total.size(); ++c) {
          merge_statistics(total[c], figures[c]);
        }
        std::fill(figures.begin(), figures.end(), column_statistics{});
      }
    };
    // A run of records the window holds, cut at the intervals' starts.
    auto measure_run = [&](std::size_t from, std::size_t count) {
      records += count;
      while (count > 0) {
        const std::uint32_t stamp =
            block.stamp + static_cast<std::uint32_t>(from) * header.interval;
        std::size_t n = count;
        if (every > 0) {
          n = records_in_interval(stamp, header.interval, every, count);
          const std::int64_t start = interval_of(static_cast<std::int32_t>(stamp), every);
          if (current.records > 0 && start != current.start) {
            close_part();
            current.records = 0;
          }
          current.start = start;
        }
        measure_records(kernel, block.records + from * size, n, size, block.first + from,
                        figures.data(), observer);
        current.records += n;
        from += n;
        count -= n;
      }
    };
    if (known) {
      measure_run(0, block.count);
    } else {
      std::uint32_t stamp = block.stamp;
      std::size_t run = 0;
      for (std::size_t r = 0; r <= block.count; ++r, stamp += header.interval) {
        bool inside = false;
        if (r < block.count) {
          const auto printed = static_cast<std::int32_t>(stamp);
          last_stamp = printed;
          inside = printed >= window.begin && printed <= window.end;
        }
        if (!inside) {
          measure_run(run, r - run);
          run = r + 1;
        }
      }
    }
    if (every > 0) {
      close_part();
    }
    std::memcpy(out, &records, sizeof records);
    if (wanted.summary) {
      std::memcpy(out + sizeof records, every > 0 ? total.data() : figures.data(), total_size);
    }
    return written;
  };
  measure.process = [&](const record_block& block, char* out, std::size_t worker) {
    if (on_values == nullptr) {
      return measure_block(block, out, nullptr);
    }
    std::size_t own = 0;
    const std::size_t ridden = on_values->process(
        block, out + rider_at + sizeof(std::size_t), worker,
        [&](const chunk_observer& observer) { own = measure_block(block, out, &observer); });
    std::memcpy(out + rider_at, &own, sizeof own);
    return rider_at + sizeof(std::size_t) + ridden;
  };
  auto deliver_own = [&](const char* out, std::size_t size) {
    std::uint64_t records = 0;
    std::memcpy(&records, out, sizeof records);
    in_window += records;
    for (std::size_t c = 0; c < width && wanted.summary; ++c) {
      column_statistics later;
      std::memcpy(&later, out + sizeof records + c * sizeof later, sizeof later);
      merge_statistics(totals[c], later);
    }
    for (std::size_t at = sizeof records + total_size; at < size && go_on; at += part_size) {
      part_header part;
      std::memcpy(&part, out + at, sizeof part);
      const char* figures = out + at + sizeof part;
      const bool same = has_open && part.start == sample.start;
      if (has_open && !same) {
        hand_on();
      }
      if (same) {
        for (std::size_t c = 0; c < width; ++c) {
          sample_cell later;
          std::memcpy(&later, figures + c * sizeof later, sizeof later);
          merge_cell(sample.cells[c], later);
        }
        sample.records += part.records;
      } else {
        std::memcpy(sample.cells.data(), figures, width * sizeof(sample_cell));
        sample.records = part.records;
        sample.start = part.start;
        has_open = true;
      }
    }
    return go_on;
  };
  measure.deliver = [&](const char* out, std::size_t size) {
    if (on_values == nullptr) {
      return deliver_own(out, size);
    }
    std::size_t own = 0;
    std::memcpy(&own, out + rider_at, sizeof own);
    const bool more = deliver_own(out, own);
    const std::size_t at = rider_at + sizeof(std::size_t);
    return on_values->deliver(out + at, size - at) && more;
  };
  reading_outcome outcome;
  if (!read_record_blocks(input, reading, measure, chosen, outcome)) {
    throw std::bad_alloc();
  }
  if (has_open && go_on) {
    hand_on();
  }
  records_summary summary;
  summary.error = outcome.error;
  summary.records = in_window;
  summary.input_stamps =
      !stream ? accepted.stamps
              : record_stamps{header.start_time, last_stamp, range.skip + outcome.records};
  if (!wanted.summary) {
    return summary;
  }
  summary.columns.resize(width);
  for (std::size_t c = 0; c < width; ++c) {
    const column_statistics& t = totals[c];
    column_summary& s = summary.columns[c];
    s.records = t.records;
    if (t.records == 0) {
      continue;
    }
    s.min_count = t.low_count;
    s.max_count = t.high_count;
    s.min_value = t.min;
    s.max_value = t.max;
    s.min_value_count = t.min_value_count;
    s.max_value_count = t.max_value_count;
    s.min_time = static_cast<std::int32_t>(row_stamp(header, range, t.min_at));
    s.max_time = static_cast<std::int32_t>(row_stamp(header, range, t.max_at));
    s.mean = statistics_total(t) / static_cast<double>(t.records);
    s.std = std::sqrt((t.squares + t.squares_lost) / static_cast<double>(t.records));
  }
  return summary;
}

records_summary summarize_records(std::FILE* input, const accepted_input& accepted,
                                  const column_plan& plan, const time_window& window,
                                  const record_range& range, const pipeline_options& options,
                                  const value_rider_factory& rider) {
  statistics_wanted wanted;
  wanted.summary = true;
  return measure_statistics(input, accepted, plan, window, range, options, wanted, rider);
}

sampling_outcome sample_records(std::FILE* input, const accepted_input& accepted,
                                const column_plan& plan, const time_window& window,
                                const record_range& range, std::int64_t every,
                                const pipeline_options& options,
                                const std::function<bool(const interval_sample&)>& each_interval) {
  const records_summary measured = measure_statistics(input, accepted, plan, window, range, options,
                                                      {false, every, each_interval});
  return {measured.records, measured.input_stamps, measured.error};
}

}  // namespace kalvero
