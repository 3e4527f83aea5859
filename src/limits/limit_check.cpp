#include "limits/limit_check.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "calibration/channel_table.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 16;

int severity(limit_class c) {
  return c == limit_class::normal                                  ? 0
         : c == limit_class::red_low || c == limit_class::red_high ? 2
                                                                   : 1;
}

// The bound between two classes that a change from one to the other crosses:
// the new class's own, or, back toward normal, the old one's.
const std::string& bound_crossed(const channel_limits& limits, limit_class from, limit_class to) {
  const limit_class which = severity(to) < severity(from) ? from : to;
  switch (which) {
    case limit_class::red_low:
      return limits.texts[red_low];
    case limit_class::yellow_low:
      return limits.texts[yellow_low];
    case limit_class::yellow_high:
      return limits.texts[yellow_high];
    case limit_class::red_high:
      return limits.texts[red_high];
    case limit_class::normal:
      break;
  }
  return limits.texts[yellow_low];
}

// One limited column as the records pass: the class that counts, and the
// run of the class that would replace it.
struct column_state {
  std::size_t column = 0;
  const channel_limits* limits = nullptr;
  limit_class counted = limit_class::normal;
  limit_class candidate = limit_class::normal;
  unsigned run = 0;
  std::uint64_t out_run = 0;
  column_limit_tally tally;
};

}  // namespace

const char* limit_class_name(limit_class c) {
  switch (c) {
    case limit_class::normal:
      return "NORMAL";
    case limit_class::yellow_low:
      return "YELLOW_LOW";
    case limit_class::yellow_high:
      return "YELLOW_HIGH";
    case limit_class::red_low:
      return "RED_LOW";
    case limit_class::red_high:
      return "RED_HIGH";
  }
  return "NORMAL";
}

limit_class class_of(const channel_limits& limits, double value) {
  const auto& b = limits.bounds;
  if (b[red_low] && value < *b[red_low]) {
    return limit_class::red_low;
  }
  if (b[red_high] && value > *b[red_high]) {
    return limit_class::red_high;
  }
  if (b[yellow_low] && value < *b[yellow_low]) {
    return limit_class::yellow_low;
  }
  if (b[yellow_high] && value > *b[yellow_high]) {
    return limit_class::yellow_high;
  }
  return limit_class::normal;
}

limit_results check_limits(std::FILE* input, const accepted_input& accepted,
                           const column_plan& plan, const time_window& window,
                           const record_range& range, const limits_table& limits,
                           const pipeline_options& options) {
  const wod_header& header = accepted.header;
  const std::size_t size = record_size(header);
  std::vector<column_state> states;
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    const auto& found = limits.channels[plan.columns[c].channel];
    if (found) {
      column_state state;
      state.column = c;
      state.limits = &*found;
      state.tally.column = c;
      states.push_back(state);
    }
  }
  limit_results results;
  if (!states.empty()) {
    record_reading reading =
        reading_for(header, range, std::max<std::size_t>(1, block_bytes / size));
    // The workers evaluate and classify each block's values; the classes then
    // follow the records in time order as the blocks are delivered. Each kept
    // record becomes its time stamp, then per limited column its class, count
    // and value.
    constexpr std::size_t entry_bytes = 1 + sizeof(std::uint16_t) + sizeof(double);
    const std::size_t row_bytes = sizeof(std::int32_t) + states.size() * entry_bytes;
    // What the workers read, apart from the states that deliver writes: a
    // shared cache line would pass between the threads at every value.
    std::vector<std::pair<const plan_column*, const channel_limits*>> limited;
    for (const column_state& s : states) {
      limited.emplace_back(&plan.columns[s.column], s.limits);
    }
    block_consumer check;
    check.output_capacity = reading.block_records * row_bytes;
    check.process = [&](const record_block& block, char* out, std::size_t) {
      char* at = out;
      std::uint32_t stamp = block.stamp;
      for (std::size_t r = 0; r < block.count; ++r, stamp += header.interval) {
        const auto printed = static_cast<std::int32_t>(stamp);
        if (range.test_each_row && (printed < window.begin || printed > window.end)) {
          continue;
        }
        std::memcpy(at, &printed, sizeof printed);
        at += sizeof printed;
        const unsigned char* record = block.records + r * size;
        for (const auto& [column, bounds] : limited) {
          const std::uint16_t count = sample_at(record, column->position);
          const double value = evaluate_calibration(column->coefficients, count);
          *at++ = static_cast<char>(class_of(*bounds, value));
          std::memcpy(at, &count, sizeof count);
          std::memcpy(at + sizeof count, &value, sizeof value);
          at += entry_bytes - 1;
        }
      }
      return static_cast<std::size_t>(at - out);
    };
    check.deliver = [&](const char* out, std::size_t bytes) {
      for (const char* at = out; at < out + bytes;) {
        std::int32_t printed = 0;
        std::memcpy(&printed, at, sizeof printed);
        at += sizeof printed;
        for (column_state& s : states) {
          const auto now = static_cast<limit_class>(*at);
          if (now == s.counted) {
            s.run = 0;
          } else {
            s.run = now == s.candidate ? s.run + 1 : 1;
            s.candidate = now;
            if (s.run >= s.limits->persistence) {
              std::uint16_t count = 0;
              double value = 0;
              std::memcpy(&count, at + 1, sizeof count);
              std::memcpy(&value, at + 1 + sizeof count, sizeof value);
              results.events.push_back({printed, s.column, count, value, s.counted, now,
                                        bound_crossed(*s.limits, s.counted, now)});
              s.counted = now;
              s.run = 0;
              results.red =
                  results.red || now == limit_class::red_low || now == limit_class::red_high;
            }
          }
          at += entry_bytes;
          ++s.tally.records[static_cast<std::size_t>(s.counted)];
          s.out_run = s.counted == limit_class::normal ? 0 : s.out_run + 1;
          s.tally.longest_out = std::max(s.tally.longest_out, s.out_run);
        }
      }
      return true;
    };
    pipeline_options workers = options;
    workers.threads = worker_count(options.threads);
    reading_outcome outcome;
    if (!read_record_blocks(input, reading, check, workers, outcome)) {
      throw std::bad_alloc();
    }
    results.error = outcome.error;
  }
  for (const column_state& s : states) {
    results.columns.push_back(s.tally);
  }
  return results;
}

limit_results check_limits_file(std::FILE* input, const accepted_input& accepted,
                                const column_plan& plan, const time_window& window,
                                const record_range& range, const std::string& limits_file,
                                const pipeline_options& options) {
  return check_limits(input, accepted, plan, window, range, load_limits(limits_file), options);
}

}  // namespace kalvero
