#include "stats/interval_samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "calibration/channel_table.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

void add_to(sample_cell& cell, double value) {
  const double total = cell.sum + value;
  cell.lost += std::fabs(cell.sum) >= std::fabs(value) ? (cell.sum - total) + value
                                                       : (value - total) + cell.sum;
  cell.sum = total;
}

// A later part of an interval, merged into the earlier: ties keep the
// earlier extreme.
void merge_into(sample_cell& cell, const sample_cell& later) {
  if (later.min < cell.min) {
    cell.min = later.min;
    cell.min_count = later.min_count;
  }
  if (later.max > cell.max) {
    cell.max = later.max;
    cell.max_count = later.max_count;
  }
  add_to(cell, later.sum);
  add_to(cell, later.lost);
}

std::int64_t interval_of(std::int32_t stamp, std::int64_t every) {
  const std::int64_t t = stamp;
  return (t >= 0 ? t / every : -((-t + every - 1) / every)) * every;
}

// A block's intervals, as process writes them and deliver reads them back:
// start, records, then one cell a column.
struct part_header {
  std::int64_t start;
  std::uint64_t records;
};

}  // namespace

std::int64_t parse_every(const std::string& text) {
  std::int64_t seconds = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && seconds <= INT32_MAX; ++i) {
    seconds = seconds * 10 + (text[i] - '0');
  }
  if (i == 0 || i != text.size() || seconds < 1 || seconds > INT32_MAX) {
    throw run_failure(
        format_message("Invalid interval %s: give a whole number of seconds from 1 on.\n",
                       text.c_str()),
        failure_kind::usage);
  }
  return seconds;
}

// What the samples know while the records pass.
struct sampling_pass {
  const accepted_input* accepted = nullptr;
  const column_plan* plan = nullptr;
  time_window window;
  record_range range;
  std::int64_t every = 0;
  std::function<bool(const interval_sample&)> each_interval;
  bool known = false;
  // Each distinct polynomial's value of every count, once the records are many
  // enough that converting 65,536 counts costs less than converting each value.
  std::vector<std::vector<double>> tables;
  std::vector<const double*> table_of;
  std::size_t part_size = 0;
  std::int32_t last_stamp = 0;
  std::uint64_t in_window = 0;
  interval_sample open;
  bool has_open = false;
  bool go_on = true;
};

void sampling_pass_deleter::operator()(sampling_pass* pass) const {
  delete pass;
}

sampling_pass_handle start_sampling_pass(
    const accepted_input& accepted, const column_plan& plan, const time_window& window,
    const record_range& range, std::int64_t every,
    std::function<bool(const interval_sample&)> each_interval) {
  sampling_pass_handle pass(new sampling_pass);
  pass->accepted = &accepted;
  pass->plan = &plan;
  pass->window = window;
  pass->range = range;
  pass->every = every;
  pass->each_interval = std::move(each_interval);
  const std::size_t width = plan.columns.size();
  const std::vector<std::array<double, 6>>& coefficients = plan.sources.coefficients;
  const long long ahead = range.known_rows;
  pass->known = ahead >= 0;
  const std::uint64_t rows = pass->known ? static_cast<std::uint64_t>(ahead) : 0;
  pass->table_of.assign(width, nullptr);
  if (rows >= 2 * 65536) {
    std::vector<std::size_t> first_with(width);
    for (std::size_t c = 0; c < width; ++c) {
      std::size_t same = 0;
      while (same < c && coefficients[same] != coefficients[c]) {
        ++same;
      }
      if (same == c) {
        std::vector<double> table(65536);
        for (std::size_t v = 0; v < 65536; ++v) {
          table[v] = evaluate_calibration(coefficients[c], static_cast<std::uint16_t>(v));
        }
        pass->tables.push_back(std::move(table));
        first_with[c] = pass->tables.size() - 1;
      } else {
        first_with[c] = first_with[same];
      }
    }
    for (std::size_t c = 0; c < width; ++c) {
      pass->table_of[c] = pass->tables[first_with[c]].data();
    }
  }
  pass->part_size = sizeof(part_header) + width * sizeof(sample_cell);
  pass->last_stamp = accepted.header.start_time;
  pass->open.cells.resize(width);
  return pass;
}

block_consumer sampling_consumer(sampling_pass& pass, std::size_t block_records) {
  const wod_header& header = pass.accepted->header;
  block_consumer sampler;
  // A block's records span at most this many intervals (every record one of
  // its own, where the stamps wrap or are tested).
  std::size_t parts = block_records;
  if (pass.known && header.interval > 0) {
    const std::uint64_t span = static_cast<std::uint64_t>(block_records) * header.interval;
    parts = static_cast<std::size_t>(
        std::min<std::uint64_t>(parts, span / static_cast<std::uint64_t>(pass.every) + 2));
  } else if (pass.known) {
    parts = 1;  // one stamp for every record
  }
  sampler.output_capacity = parts * pass.part_size;
  sampler.process = [&pass](const record_block& block, char* out, std::size_t) {
    const wod_header& header = pass.accepted->header;
    const std::size_t size = record_size(header);
    const std::size_t width = pass.plan->columns.size();
    const std::vector<std::size_t>& positions = pass.plan->sources.positions;
    const std::vector<std::array<double, 6>>& coefficients = pass.plan->sources.coefficients;
    const bool known = pass.known;
    const std::size_t part_size = pass.part_size;
    std::uint32_t stamp = block.stamp;
    char* part = nullptr;
    part_header current{0, 0};
    sample_cell* cells = nullptr;
    std::size_t written = 0;
    for (std::size_t r = 0; r < block.count; ++r, stamp += header.interval) {
      const auto printed = static_cast<std::int32_t>(stamp);
      if (!known) {
        pass.last_stamp = printed;  // one worker only: the stamps are tested
      }
      if (!known && (printed < pass.window.begin || printed > pass.window.end)) {
        continue;
      }
      const std::int64_t start = interval_of(printed, pass.every);
      if (part == nullptr || start != current.start) {
        if (part != nullptr) {
          std::memcpy(part, &current, sizeof current);
        }
        part = out + written;
        written += part_size;
        current = {start, 0};
        cells = reinterpret_cast<sample_cell*>(part + sizeof(part_header));
      }
      const unsigned char* record = block.records + r * size;
      for (std::size_t c = 0; c < width; ++c) {
        const std::uint16_t count = sample_at(record, positions[c]);
        const double value = pass.table_of[c] != nullptr
                                 ? pass.table_of[c][count]
                                 : evaluate_calibration(coefficients[c], count);
        sample_cell& cell = cells[c];
        if (current.records == 0) {
          cell = {value, value, value, 0.0, count, count};
          continue;
        }
        if (value < cell.min) {
          cell.min = value;
          cell.min_count = count;
        }
        if (value > cell.max) {
          cell.max = value;
          cell.max_count = count;
        }
        // Kahan's sum within a block: no branch per value; the blocks' parts
        // are merged by Neumaier's.
        // (lost is what the total still lacks, as in Neumaier's.)
        const double y = value + cell.lost;
        const double total = cell.sum + y;
        cell.lost = y - (total - cell.sum);
        cell.sum = total;
      }
      ++current.records;
    }
    if (part != nullptr) {
      std::memcpy(part, &current, sizeof current);
    }
    return written;
  };
  sampler.deliver = [&pass](const char* out, std::size_t size_of_parts) {
    const std::size_t width = pass.plan->columns.size();
    for (std::size_t at = 0; at < size_of_parts && pass.go_on; at += pass.part_size) {
      part_header part;
      std::memcpy(&part, out + at, sizeof part);
      const auto* cells = reinterpret_cast<const sample_cell*>(out + at + sizeof(part_header));
      pass.in_window += part.records;
      interval_sample& open = pass.open;
      if (pass.has_open && part.start == open.start) {
        for (std::size_t c = 0; c < width; ++c) {
          merge_into(open.cells[c], cells[c]);
        }
        open.records += part.records;
        continue;
      }
      if (pass.has_open) {
        pass.go_on = pass.each_interval(open);
      }
      open.start = part.start;
      open.records = part.records;
      std::copy(cells, cells + width, open.cells.begin());
      pass.has_open = true;
    }
    return pass.go_on;
  };
  return sampler;
}

sampling_outcome finish_sampling_pass(sampling_pass& pass, const reading_outcome& outcome) {
  if (pass.has_open && pass.go_on) {
    pass.each_interval(pass.open);
  }
  const accepted_input& accepted = *pass.accepted;
  sampling_outcome result;
  result.records = pass.in_window;
  result.error = outcome.error;
  result.input_stamps = accepted.records >= 0
                            ? accepted.stamps
                            : record_stamps{accepted.header.start_time, pass.last_stamp,
                                            pass.range.skip + outcome.records};
  return result;
}

sampling_outcome sample_records(std::FILE* input, const accepted_input& accepted,
                                const column_plan& plan, const time_window& window,
                                const record_range& range, std::int64_t every,
                                const pipeline_options& options,
                                const std::function<bool(const interval_sample&)>& each_interval) {
  const wod_header& header = accepted.header;
  const std::size_t size = record_size(header);
  const bool known = range.known_rows >= 0;
  const std::uint64_t rows = known ? static_cast<std::uint64_t>(range.known_rows) : 0;
  const record_reading reading =
      reading_for(header, range, std::max<std::size_t>(1, block_bytes / size));
  pipeline_options chosen = options;
  chosen.threads = known && rows * size >= block_bytes ? worker_count(options.threads) : 1;
  sampling_pass_handle pass =
      start_sampling_pass(accepted, plan, window, range, every, each_interval);
  reading_outcome outcome;
  if (!read_record_blocks(input, reading, sampling_consumer(*pass, reading.block_records), chosen,
                          outcome)) {
    throw std::bad_alloc();
  }
  return finish_sampling_pass(*pass, outcome);
}

}  // namespace kalvero
