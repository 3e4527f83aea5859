#include "stats/column_summary.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "calibration/channel_table.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;
// The tally goes column by column over a block: small enough to stay in the
// core's cache for every column's pass.
constexpr std::size_t tally_block_bytes = std::size_t{32} << 10;
// What the workers' tallies may take together (each column's is 128 KiB):
// counts land at random in them, so past what the processors' caches hold
// more workers mostly wait on memory.
constexpr std::size_t tally_budget = std::size_t{32} << 20;
constexpr std::uint64_t none = UINT64_MAX;

// The first record, from the range's start, of a column's lowest and highest
// count, as one worker saw them.
struct count_extremes {
  std::uint16_t low = 65535;
  std::uint16_t high = 0;
  std::uint64_t low_at = UINT64_MAX;
  std::uint64_t high_at = UINT64_MAX;
};

// Zeroed memory for a worker's tallies, on huge pages where the system
// allows: a page fault for every 4 KiB of them would cost more than the
// counting.
struct unmap_tallies {
  std::size_t size = 0;
  void operator()(std::uint16_t* memory) const { munmap(memory, size); }
};

// How often each count occurs, per column: 16 bits a count, whose overflows
// are kept apart (a stuck sensor repeats one count for ever). calloc gives
// zero pages that take memory only where a count is met.
struct tally {
  std::size_t columns = 0;
  std::unique_ptr<std::uint16_t, unmap_tallies> counts;
  std::vector<std::unique_ptr<std::uint32_t[]>> overflows;  // per column, on its first overflow
  std::vector<count_extremes> extremes;                     // per column
  // For a stream: each column's lowest and highest value, and the first
  // record (from the range's start) that holds each.
  std::vector<double> low_value, high_value;
  std::vector<std::uint16_t> low_value_count, high_value_count;
  std::vector<std::uint64_t> low_value_at, high_value_at;
};

tally make_tally(std::size_t columns) {
  tally t;
  t.columns = columns;
  const std::size_t bytes = std::max<std::size_t>(1, columns) * 65536 * sizeof(std::uint16_t);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::bad_alloc();
  }
  madvise(memory, bytes, MADV_HUGEPAGE);
  t.counts = std::unique_ptr<std::uint16_t, unmap_tallies>(static_cast<std::uint16_t*>(memory),
                                                           unmap_tallies{bytes});
  t.overflows.resize(columns);
  t.extremes.resize(columns);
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

// Counts one column of count records of a block into bins; a count that
// wraps its 16-bit bin is counted in overflow as well. (On its own, so that
// the loop keeps everything in registers.)
void tally_column(const unsigned char* records, std::size_t count, std::size_t size,
                  std::size_t position, std::uint64_t first, std::uint16_t* bins,
                  std::unique_ptr<std::uint32_t[]>& overflow, count_extremes& extremes) {
  const unsigned char* sample = records + 2 * position;
  std::uint16_t low = extremes.low;
  std::uint16_t high = extremes.high;
  for (std::size_t r = 0; r < count; ++r, sample += size) {
    const auto value = static_cast<std::uint16_t>(sample[0] | sample[1] << 8);
    if (++bins[value] == 0) [[unlikely]] {
      if (!overflow) {
        overflow = std::make_unique<std::uint32_t[]>(65536);
      }
      ++overflow[value];
    }
    // A worker's blocks come in file order: the first of a count is the
    // first time it is below (above) all before it.
    if (value < low || extremes.low_at == UINT64_MAX) [[unlikely]] {
      low = value;
      extremes.low = value;
      extremes.low_at = first + r;
    }
    if (value > high || extremes.high_at == UINT64_MAX) [[unlikely]] {
      high = value;
      extremes.high = value;
      extremes.high_at = first + r;
    }
  }
}

}  // namespace

records_summary summarize_records(std::FILE* input, const accepted_input& accepted,
                                  const column_plan& plan, const time_window& window,
                                  const record_range& range, const pipeline_options& options,
                                  const rider_factory& rider) {
  const wod_header& header = accepted.header;
  const std::size_t width = plan.columns.size();
  const std::size_t size = record_size(header);
  const column_sources& sources = plan.sources;
  const std::vector<std::size_t>& positions = sources.positions;
  const std::vector<std::array<double, 6>>& coefficients = sources.coefficients;
  const bool stream = accepted.records < 0;
  const long long ahead = range.known_rows;
  const bool known = ahead >= 0;
  const std::uint64_t rows = known ? static_cast<std::uint64_t>(ahead) : 0;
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
  record_reading reading = reading_for(header, range, std::max<std::size_t>(1, block_bytes / size));
  const std::size_t part_records = std::max<std::size_t>(1, tally_block_bytes / size);
  std::uint64_t in_window = 0;  // counted on one worker only, where rows are tested
  std::int32_t last_stamp = header.start_time;
  block_consumer count;
  count.process = [&](const record_block& block, char*, std::size_t worker) {
    tally& t = tallies[worker];
    // Which records of the block count: all, or those the window holds.
    std::vector<std::uint32_t> kept;
    if (!known) {
      std::uint32_t stamp = block.stamp;
      for (std::size_t r = 0; r < block.count; ++r, stamp += header.interval) {
        const auto printed = static_cast<std::int32_t>(stamp);
        last_stamp = printed;
        if (printed >= window.begin && printed <= window.end) {
          kept.push_back(static_cast<std::uint32_t>(r));
        }
      }
      in_window += kept.size();
    }
    // Part by part, and column by column in a part: one column's tally
    // stays in the cache for the part, and the part for every column.
    for (std::size_t part = 0; known && part < block.count; part += part_records) {
      const std::size_t in_part = std::min(part_records, block.count - part);
      for (std::size_t c = 0; c < width; ++c) {
        tally_column(block.records + part * size, in_part, size, positions[c], block.first + part,
                     t.counts.get() + c * 65536, t.overflows[c], t.extremes[c]);
      }
    }
    for (std::size_t c = 0; c < width && !known; ++c) {
      std::uint16_t* const bins = t.counts.get() + c * 65536;
      const std::size_t position = positions[c];
      for (const std::uint32_t r : kept) {
        tally_column(block.records + r * size, 1, size, position, block.first + r, bins,
                     t.overflows[c], t.extremes[c]);
      }
      if (stream) {
        // A stream cannot be read again to find where an extreme first
        // stands: the values are compared as they come.
        for (const std::uint32_t r : kept) {
          const std::uint16_t value = sample_at(block.records + r * size, position);
          const double v = evaluate_calibration(coefficients[c], value);
          const std::uint64_t at = block.first + r;
          if (t.low_value_at[c] == none || v < t.low_value[c]) {
            t.low_value[c] = v, t.low_value_count[c] = value, t.low_value_at[c] = at;
          }
          if (t.high_value_at[c] == none || v > t.high_value[c]) {
            t.high_value[c] = v, t.high_value_count[c] = value, t.high_value_at[c] = at;
          }
        }
      }
    }
    return std::size_t{0};
  };
  reading_outcome outcome;
  const block_consumer counting = rider ? ride_along(count, rider(reading.block_records)) : count;
  if (!read_record_blocks(input, reading, counting, chosen, outcome)) {
    throw std::bad_alloc();
  }
  records_summary summary;
  summary.error = outcome.error;
  summary.records = known ? std::min(rows, outcome.records) : in_window;
  summary.input_stamps =
      !stream ? accepted.stamps
              : record_stamps{header.start_time, last_stamp, range.skip + outcome.records};
  summary.columns.resize(width);
  // The counts whose values are each column's extremes, to find where the
  // first of them stands.
  std::vector<std::vector<std::uint8_t>> gives_min(width), gives_max(width);
  std::vector<std::uint64_t> known_min(width, none), known_max(width, none);
  std::vector<std::uint64_t> occurrences(65536);
  for (std::size_t c = 0; c < width; ++c) {
    column_summary& s = summary.columns[c];
    std::fill(occurrences.begin(), occurrences.end(), 0);
    for (const tally& t : tallies) {
      const std::uint16_t* bins = t.counts.get() + c * 65536;
      for (std::size_t v = 0; v < 65536; ++v) {
        occurrences[v] += bins[v] + (t.overflows[c] ? std::uint64_t{t.overflows[c][v]} << 16 : 0);
      }
    }
    std::size_t lowest = 65536;
    std::size_t highest = 0;
    for (std::size_t v = 0; v < 65536; ++v) {
      if (occurrences[v] != 0) {
        lowest = std::min(lowest, v);
        highest = v;
        s.records += occurrences[v];
      }
    }
    if (s.records == 0) {
      continue;
    }
    s.min_count = static_cast<std::uint16_t>(lowest);
    s.max_count = static_cast<std::uint16_t>(highest);
    // Each count that occurs is converted once: the extremes, then the mean
    // and the spread about it, as numpy computes them of the values.
    exact_sum total;
    bool first = true;
    for (std::size_t v = lowest; v <= highest; ++v) {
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
    gives_min[c].assign(65536, 0);
    gives_max[c].assign(65536, 0);
    for (std::size_t v = lowest; v <= highest; ++v) {
      if (occurrences[v] == 0) {
        continue;
      }
      const double value = evaluate_calibration(coefficients[c], static_cast<std::uint16_t>(v));
      const double deviation = value - s.mean;
      spread.add(deviation * deviation * static_cast<double>(occurrences[v]));
      gives_min[c][v] = value == s.min_value;
      gives_max[c][v] = value == s.max_value;
    }
    s.std = std::sqrt(spread.value() / static_cast<double>(s.records));
    // Where only the lowest or the highest count gives an extreme (a
    // polynomial monotonic over the counts met), it stands where that count
    // first does; the others are looked for below.
    std::uint64_t low_at = none;
    std::uint64_t high_at = none;
    for (const tally& t : tallies) {
      const count_extremes& e = t.extremes[c];
      if (e.low_at != none && e.low == lowest) {
        low_at = std::min(low_at, e.low_at);
      }
      if (e.high_at != none && e.high == highest) {
        high_at = std::min(high_at, e.high_at);
      }
    }
    auto only_at = [&](const std::vector<std::uint8_t>& gives, std::size_t count) {
      for (std::size_t v = lowest; v <= highest; ++v) {
        if (gives[v] != 0 && v != count) {
          return false;
        }
      }
      return true;
    };
    known_min[c] = only_at(gives_min[c], lowest)    ? low_at
                   : only_at(gives_min[c], highest) ? high_at
                                                    : none;
    known_max[c] = only_at(gives_max[c], highest)  ? high_at
                   : only_at(gives_max[c], lowest) ? low_at
                                                   : none;
  }
  auto stamp = [&](std::uint64_t at) {
    return static_cast<std::int32_t>(row_stamp(header, range, at));
  };
  if (stream) {
    for (std::size_t c = 0; c < width; ++c) {
      summary.columns[c].min_time = stamp(tallies[0].low_value_at[c]);
      summary.columns[c].max_time = stamp(tallies[0].high_value_at[c]);
    }
    return summary;
  }
  // Where each extreme first stands: the records read again from the start,
  // each worker looking in its blocks, until every one is found in blocks
  // delivered in order (the extremes of telemetry come early).
  std::vector<std::uint64_t> found_min = known_min;
  std::vector<std::uint64_t> found_max = known_max;
  std::size_t still_missing = 0;
  std::vector<std::size_t> looked_for;  // the columns with an extreme still to find
  for (std::size_t c = 0; c < width; ++c) {
    if (summary.columns[c].records > 0 && (found_min[c] == none || found_max[c] == none)) {
      looked_for.push_back(c);
      still_missing += (found_min[c] == none ? 1 : 0) + (found_max[c] == none ? 1 : 0);
    }
  }
  block_consumer find;
  find.output_capacity = 2 * width * sizeof(std::uint64_t);
  find.process = [&](const record_block& block, char* out, std::size_t) {
    std::vector<std::uint64_t> first_min(width, none), first_max(width, none);
    std::size_t missing = 0;
    // What the tallies left to find: read only, while deliver fills found_*.
    for (const std::size_t c : looked_for) {
      missing += (known_min[c] == none ? 1 : 0) + (known_max[c] == none ? 1 : 0);
    }
    std::uint32_t time = block.stamp;
    for (std::size_t r = 0; r < block.count && missing > 0; ++r, time += header.interval) {
      const auto printed = static_cast<std::int32_t>(time);
      if (range.test_each_row && (printed < window.begin || printed > window.end)) {
        continue;
      }
      const unsigned char* record = block.records + r * size;
      for (const std::size_t c : looked_for) {
        const std::uint16_t value = sample_at(record, positions[c]);
        if (known_min[c] == none && first_min[c] == none && gives_min[c][value] != 0) {
          first_min[c] = block.first + r;
          --missing;
        }
        if (known_max[c] == none && first_max[c] == none && gives_max[c][value] != 0) {
          first_max[c] = block.first + r;
          --missing;
        }
      }
    }
    std::memcpy(out, first_min.data(), width * sizeof(std::uint64_t));
    std::memcpy(out + width * sizeof(std::uint64_t), first_max.data(),
                width * sizeof(std::uint64_t));
    return 2 * width * sizeof(std::uint64_t);
  };
  find.deliver = [&](const char* out, std::size_t) {
    for (std::size_t c = 0; c < width; ++c) {
      std::uint64_t at_min = none;
      std::uint64_t at_max = none;
      std::memcpy(&at_min, out + c * sizeof(std::uint64_t), sizeof at_min);
      std::memcpy(&at_max, out + (width + c) * sizeof(std::uint64_t), sizeof at_max);
      if (found_min[c] == none && at_min != none) {
        found_min[c] = at_min;
        --still_missing;
      }
      if (found_max[c] == none && at_max != none) {
        found_max[c] = at_max;
        --still_missing;
      }
    }
    return still_missing > 0;
  };
  if (still_missing > 0) {
    reading_outcome again;
    // A fresh reading: a series' pieces are read from the first again.
    const record_reading again_reading = reading_for(header, range, reading.block_records);
    if (!read_record_blocks(input, again_reading, find, chosen, again)) {
      throw std::bad_alloc();
    }
  }
  for (std::size_t c = 0; c < width; ++c) {
    summary.columns[c].min_time = stamp(found_min[c] == none ? 0 : found_min[c]);
    summary.columns[c].max_time = stamp(found_max[c] == none ? 0 : found_max[c]);
  }
  return summary;
}

}  // namespace kalvero
