#include "stats/column_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "calibration/channel_table.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;
// What the workers' tallies may take together: each column's is 128 KiB.
constexpr std::size_t tally_budget = std::size_t{40} << 20;
constexpr std::uint64_t none = UINT64_MAX;

struct free_deleter {
  void operator()(void* memory) const { std::free(memory); }
};

// How often each count occurs, per column: 16 bits a count, whose overflows
// are kept apart (a stuck sensor repeats one count for ever). calloc gives
// zero pages that take memory only where a count is met.
struct tally {
  std::size_t columns = 0;
  std::unique_ptr<std::uint16_t[], free_deleter> counts;
  std::vector<std::unique_ptr<std::uint32_t[]>> overflows;  // per column, on its first overflow
  // The first record (from the range's start) of each column's lowest and
  // highest count, and, for a stream, of its lowest and highest value.
  std::vector<std::uint16_t> low, high;
  std::vector<std::uint64_t> low_at, high_at;
  std::vector<double> low_value, high_value;
  std::vector<std::uint16_t> low_value_count, high_value_count;
  std::vector<std::uint64_t> low_value_at, high_value_at;
};

tally make_tally(std::size_t columns) {
  tally t;
  t.columns = columns;
  t.counts.reset(static_cast<std::uint16_t*>(std::calloc(columns * 65536, sizeof(std::uint16_t))));
  if (!t.counts) {
    throw std::bad_alloc();
  }
  t.overflows.resize(columns);
  t.low.assign(columns, 65535);
  t.high.assign(columns, 0);
  t.low_at.assign(columns, none);
  t.high_at.assign(columns, none);
  t.low_value.assign(columns, std::numeric_limits<double>::infinity());
  t.high_value.assign(columns, -std::numeric_limits<double>::infinity());
  t.low_value_count.assign(columns, 0);
  t.high_value_count.assign(columns, 0);
  t.low_value_at.assign(columns, none);
  t.high_value_at.assign(columns, none);
  return t;
}

// Neumaier's sum: a running total and what its rounding lost.
struct exact_sum {
  double sum = 0;
  double lost = 0;
  void add(double value) {
    const double total = sum + value;
    lost += std::fabs(sum) >= std::fabs(value) ? (sum - total) + value : (value - total) + sum;
    sum = total;
  }
  double value() const { return sum + lost; }
};

}  // namespace

records_summary summarize_records(std::FILE* input, const accepted_input& accepted,
                                  const column_plan& plan, const time_window& window,
                                  const record_range& range, const pipeline_options& options) {
  const wod_header& header = accepted.header;
  const std::size_t width = plan.columns.size();
  const std::size_t size = record_size(header);
  std::vector<std::size_t> positions;
  std::vector<std::array<double, 6>> coefficients;
  for (const plan_column& column : plan.columns) {
    positions.push_back(column.position);
    coefficients.push_back(column.coefficients);
  }
  const bool stream = accepted.records < 0;
  const bool known = !stream && !range.test_each_row;
  std::uint64_t rows = 0;
  if (known) {
    const auto records = static_cast<std::uint64_t>(accepted.records);
    rows = std::min(range.limit, records - std::min(range.skip, records));
  }
  pipeline_options chosen = options;
  const std::size_t per_worker = std::max<std::size_t>(1, width) * 65536 * sizeof(std::uint16_t);
  chosen.threads = known && rows * size >= block_bytes
                       ? std::max<std::size_t>(
                             1, std::min(worker_count(options.threads), tally_budget / per_worker))
                       : 1;
  std::vector<tally> tallies;
  for (std::size_t w = 0; w < chosen.threads; ++w) {
    tallies.push_back(make_tally(width));
  }
  record_reading reading;
  reading.record_size = size;
  reading.skip = range.skip;
  reading.limit = range.limit;
  reading.block_records = std::max<std::size_t>(1, block_bytes / size);
  std::uint64_t in_window = 0;  // counted on one worker only, where rows are tested
  std::int32_t last_stamp = header.start_time;
  block_consumer count;
  count.process = [&](const record_block& block, char*, std::size_t worker) {
    tally& t = tallies[worker];
    // Which records of the block count: all, or those the window holds.
    std::vector<std::uint32_t> kept;
    if (!known) {
      std::uint32_t stamp = time_stamp_of(header, range.skip + block.first);
      for (std::size_t r = 0; r < block.count; ++r, stamp += header.interval) {
        const auto printed = static_cast<std::int32_t>(stamp);
        last_stamp = printed;
        if (printed >= window.begin && printed <= window.end) {
          kept.push_back(static_cast<std::uint32_t>(r));
        }
      }
      in_window += kept.size();
    }
    const std::size_t count_kept = known ? block.count : kept.size();
    // Column by column: one column's tally stays in the cache for the block.
    for (std::size_t c = 0; c < width; ++c) {
      std::uint16_t* const bins = t.counts.get() + c * 65536;
      std::uint16_t low = t.low[c];
      std::uint16_t high = t.high[c];
      std::uint64_t low_at = t.low_at[c];
      std::uint64_t high_at = t.high_at[c];
      for (std::size_t k = 0; k < count_kept; ++k) {
        const std::size_t r = known ? k : kept[k];
        const std::uint16_t value = sample_at(block.records + r * size, positions[c]);
        if (++bins[value] == 0) [[unlikely]] {
          if (!t.overflows[c]) {
            t.overflows[c] = std::make_unique<std::uint32_t[]>(65536);
          }
          ++t.overflows[c][value];
        }
        const std::uint64_t at = block.first + r;
        if (value < low || low_at == none) {
          low = value;
          low_at = at;
        }
        if (value > high || high_at == none) {
          high = value;
          high_at = at;
        }
        if (stream) {
          // A stream cannot be read again to find where an extreme value
          // first stands: values are compared as they come.
          const double v = evaluate_calibration(coefficients[c], value);
          if (v < t.low_value[c] || t.low_value_at[c] == none) {
            t.low_value[c] = v, t.low_value_count[c] = value, t.low_value_at[c] = at;
          }
          if (v > t.high_value[c] || t.high_value_at[c] == none) {
            t.high_value[c] = v, t.high_value_count[c] = value, t.high_value_at[c] = at;
          }
        }
      }
      t.low[c] = low;
      t.high[c] = high;
      t.low_at[c] = low_at;
      t.high_at[c] = high_at;
    }
    return std::size_t{0};
  };
  reading_outcome outcome;
  if (!read_record_blocks(input, reading, count, chosen, outcome)) {
    throw std::bad_alloc();
  }
  records_summary summary;
  summary.error = outcome.error;
  summary.records = known ? std::min(rows, outcome.records) : in_window;
  summary.input_stamps =
      !stream ? accepted.stamps
              : record_stamps{header.start_time, last_stamp, range.skip + outcome.records};
  summary.columns.resize(width);
  std::vector<std::uint64_t> occurrences(65536);
  for (std::size_t c = 0; c < width; ++c) {
    column_summary& s = summary.columns[c];
    std::fill(occurrences.begin(), occurrences.end(), 0);
    std::uint64_t low_at = none;
    std::uint64_t high_at = none;
    for (const tally& t : tallies) {
      const std::uint16_t* bins = t.counts.get() + c * 65536;
      for (std::size_t v = 0; v < 65536; ++v) {
        occurrences[v] += bins[v] + (t.overflows[c] ? std::uint64_t{t.overflows[c][v]} << 16 : 0);
      }
      if (t.low_at[c] != none && (low_at == none || t.low[c] < s.min_count ||
                                  (t.low[c] == s.min_count && t.low_at[c] < low_at))) {
        s.min_count = t.low[c];
        low_at = t.low_at[c];
      }
      if (t.high_at[c] != none && (high_at == none || t.high[c] > s.max_count ||
                                   (t.high[c] == s.max_count && t.high_at[c] < high_at))) {
        s.max_count = t.high[c];
        high_at = t.high_at[c];
      }
    }
    for (std::size_t v = 0; v < 65536; ++v) {
      s.records += occurrences[v];
    }
    if (s.records == 0) {
      continue;
    }
    // Each count that occurs is converted once: the extremes, then the mean
    // and the spread about it, as numpy computes them of the values.
    exact_sum total;
    bool first = true;
    bool low_only_at_min_count = true;
    bool high_only_at_max_count = true;
    bool low_only_at_max_count = true;
    bool high_only_at_min_count = true;
    for (std::size_t v = s.min_count; v <= s.max_count; ++v) {
      if (occurrences[v] == 0) {
        continue;
      }
      const auto raw = static_cast<std::uint16_t>(v);
      const double value = evaluate_calibration(coefficients[c], raw);
      total.add(value * static_cast<double>(occurrences[v]));
      if (first || value < s.min_value) {
        s.min_value = value;
        s.min_value_count = raw;
      }
      if (first || value > s.max_value) {
        s.max_value = value;
        s.max_value_count = raw;
      }
      first = false;
    }
    s.mean = total.value() / static_cast<double>(s.records);
    exact_sum spread;
    for (std::size_t v = s.min_count; v <= s.max_count; ++v) {
      if (occurrences[v] == 0) {
        continue;
      }
      const double value = evaluate_calibration(coefficients[c], static_cast<std::uint16_t>(v));
      const double deviation = value - s.mean;
      spread.add(deviation * deviation * static_cast<double>(occurrences[v]));
      low_only_at_min_count = low_only_at_min_count && (value != s.min_value || v == s.min_count);
      low_only_at_max_count = low_only_at_max_count && (value != s.min_value || v == s.max_count);
      high_only_at_max_count = high_only_at_max_count && (value != s.max_value || v == s.max_count);
      high_only_at_min_count = high_only_at_min_count && (value != s.max_value || v == s.min_count);
    }
    s.std = std::sqrt(spread.value() / static_cast<double>(s.records));
    // Where each extreme value first stands: at the first lowest or highest
    // count where only that count gives it (a monotonic polynomial);
    // otherwise found by reading the records again (a stream's as they came).
    auto stamp = [&](std::uint64_t at) {
      return static_cast<std::int32_t>(time_stamp_of(header, range.skip + at));
    };
    std::uint64_t min_at = low_only_at_min_count ? low_at : low_only_at_max_count ? high_at : none;
    std::uint64_t max_at = high_only_at_max_count   ? high_at
                           : high_only_at_min_count ? low_at
                                                    : none;
    if (stream) {
      min_at = tallies[0].low_value_at[c];
      max_at = tallies[0].high_value_at[c];
    }
    if (min_at == none || max_at == none) {
      // Read again from the range's start, until both are found.
      const double min_value = s.min_value;
      const double max_value = s.max_value;
      block_consumer find;
      find.process = [&](const record_block& block, char*, std::size_t) {
        std::uint32_t time = time_stamp_of(header, range.skip + block.first);
        for (std::size_t r = 0; r < block.count; ++r, time += header.interval) {
          const auto printed = static_cast<std::int32_t>(time);
          if (range.test_each_row && (printed < window.begin || printed > window.end)) {
            continue;
          }
          const double value = evaluate_calibration(
              coefficients[c], sample_at(block.records + r * size, positions[c]));
          if (min_at == none && value == min_value) {
            min_at = block.first + r;
          }
          if (max_at == none && value == max_value) {
            max_at = block.first + r;
          }
        }
        return std::size_t{1};
      };
      find.output_capacity = 1;
      find.deliver = [&](const char*, std::size_t) { return min_at == none || max_at == none; };
      pipeline_options alone = options;
      alone.threads = 1;
      reading_outcome again;
      if (!read_record_blocks(input, reading, find, alone, again)) {
        throw std::bad_alloc();
      }
    }
    s.min_time = stamp(min_at == none ? 0 : min_at);
    s.max_time = stamp(max_at == none ? 0 : max_at);
  }
  return summary;
}

}  // namespace kalvero
