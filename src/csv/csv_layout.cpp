#include "csv/csv_layout.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/failure.hpp"
#include "common/version.hpp"
#include "csv/fixed_format.hpp"
#include "csv/time_text.hpp"

namespace kalvero {

namespace {

// The text tables are filled this far (a sixteenth of the counts) on either
// side of what the sample holds.
constexpr int sample_margin = 4096;

// A double quote inside a quoted text is written twice, so that CSV readers see
// the text whole; a text without one keeps its exact bytes.
std::string escape_quotes(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    escaped.push_back(c);
    if (c == '"') {
      escaped.push_back('"');
    }
  }
  return escaped;
}

std::string quoted(std::string_view text) {
  std::string text_in_quotes;
  text_in_quotes.reserve(text.size() + 2);
  text_in_quotes.push_back('"');
  text_in_quotes.append(escape_quotes(text));
  text_in_quotes.push_back('"');
  return text_in_quotes;
}

// A filling formatter writes slots as it meets them; a reading one only reads.
char* format_one(const channel_format& format, char* out, std::uint16_t raw) {
  return format_value(format, out, raw);
}
char* format_one(channel_format& format, char* out, std::uint16_t raw) {
  return format_value_filling(format, out, raw);
}

bool in_window(const time_window& window, std::int32_t time_stamp) {
  return time_stamp >= window.begin && time_stamp <= window.end;
}

// The rows of records: time stamp, values, newline. Each record is decoded
// (into what write_values takes per column) one record ahead, so that
// write_values can fetch the next record's text slots into the cache while it
// writes this one: where each value goes depends on the length of the one
// before, and the misses would otherwise come one after another.
template <typename decoded, typename decode_type, typename write_values_type>
char* write_rows(const row_layout& layout, const unsigned char* bytes, std::size_t records,
                 std::uint32_t time_stamp, std::uint16_t interval, char* out, decode_type&& decode,
                 write_values_type&& write_values) {
  const bool iso_time = layout.time == time_column::iso;
  const bool windowed = layout.window.limited();
  std::array<decoded, 255> records_decoded[2];
  decoded* current = records_decoded[0].data();
  decoded* next = records_decoded[1].data();
  rising_decimal stamp_text;
  if (records > 0) {
    decode(bytes, current);
  }
  for (std::size_t r = 0; r < records; ++r) {
    if (r + 1 < records) {
      decode(bytes + (r + 1) * layout.record_size, next);
    } else {
      next = current;
    }
    const auto printed = static_cast<std::int32_t>(time_stamp);
    time_stamp += interval;
    if (windowed && !in_window(layout.window, printed)) {
      std::swap(current, next);
      continue;
    }
    out = iso_time ? format_iso_time(out, printed) : format_decimal(stamp_text, out, printed);
    out = write_values(current, next, out);
    *out++ = '\n';
    std::swap(current, next);
  }
  return out;
}

// Any formatter: each column decoded to its count.
template <typename formatter_type>
char* format_rows(const row_layout& layout, formatter_type& formatter, const unsigned char* bytes,
                  std::size_t records, std::uint32_t time_stamp, std::uint16_t interval,
                  char* out) {
  using format_type = std::remove_reference_t<decltype(formatter.formats[0])>;
  const std::size_t columns = formatter.columns.size();
  const std::size_t* const positions = layout.positions.data();
  const char delimiter = layout.delimiter;
  std::array<format_type*, 255> formats;
  for (std::size_t i = 0; i < columns; ++i) {
    formats[i] = &formatter.formats[formatter.columns[i]];
  }
  auto decode = [&](const unsigned char* record, std::uint16_t* counts) {
    for (std::size_t i = 0; i < columns; ++i) {
      const unsigned char* sample = record + 2 * positions[i];
      counts[i] = static_cast<std::uint16_t>(sample[0] | sample[1] << 8);
    }
  };
  auto write_values = [&](const std::uint16_t* current, const std::uint16_t* next, char* at) {
    for (std::size_t i = 0; i < columns; ++i) {
      format_type& format = *formats[i];
      if (format.texts != nullptr) {
        __builtin_prefetch(format.texts + next[i]);
      }
      *at++ = delimiter;
      at = format_one(format, at, current[i]);
    }
    return at;
  };
  return write_rows<std::uint16_t>(layout, bytes, records, time_stamp, interval, out, decode,
                                   write_values);
}

// Every column on a filled table (a long conversion on threads): each column
// decoded to its slot's address, so writing the row only copies.
char* format_rows_from_tables(const row_layout& layout, const value_formatter& formatter,
                              const unsigned char* bytes, std::size_t records,
                              std::uint32_t time_stamp, std::uint16_t interval, char* out) {
  const std::size_t columns = formatter.columns.size();
  const std::size_t* const positions = layout.positions.data();
  const char delimiter = layout.delimiter;
  std::array<const channel_format*, 255> formats;
  std::array<const cached_text*, 255> tables;
  for (std::size_t i = 0; i < columns; ++i) {
    formats[i] = &formatter.formats[formatter.columns[i]];
    tables[i] = formats[i]->texts;
  }
  auto decode = [&](const unsigned char* record, const cached_text** slots) {
    for (std::size_t i = 0; i < columns; ++i) {
      const unsigned char* sample = record + 2 * positions[i];
      slots[i] = tables[i] + (sample[0] | sample[1] << 8);
    }
  };
  auto write_values = [&](const cached_text* const* current, const cached_text* const* next,
                          char* at) {
    for (std::size_t i = 0; i < columns; ++i) {
      __builtin_prefetch(next[i]);
      *at++ = delimiter;
      const cached_text& slot = *current[i];
      if (slot.length == 0 || slot.length == too_long_for_slot) [[unlikely]] {
        at = format_directly(*formats[i], at, static_cast<std::uint16_t>(current[i] - tables[i]));
      } else {
        at = copy_slot(slot, at);
      }
    }
    return at;
  };
  return write_rows<const cached_text*>(layout, bytes, records, time_stamp, interval, out, decode,
                                        write_values);
}

}  // namespace

row_layout make_row_layout(const wod_header& header, const column_plan& plan,
                           const csv_format& format, const time_window& window) {
  row_layout layout;
  layout.record_size = 2 * std::size_t{header.channel_count};
  for (const plan_column& column : plan.columns) {
    layout.positions.push_back(column.position);
  }
  layout.delimiter = format.delimiter;
  layout.time = format.time;
  layout.window = window;
  return layout;
}

sample_ranges start_sample_ranges(const value_formatter& formatter) {
  return {std::vector<int>(formatter.formats.size(), 65536),
          std::vector<int>(formatter.formats.size(), -1)};
}

bool widen_sample_ranges(sample_ranges& ranges, const value_formatter& formatter,
                         const row_layout& layout, const unsigned char* bytes,
                         std::size_t records) {
  // Counts spread over the whole range (noise, uniform test data) cover it
  // within a few records: the rest of the sample is not looked at.
  auto covered = [&ranges] {
    for (std::size_t f = 0; f < ranges.low.size(); ++f) {
      if (ranges.low[f] > sample_margin || ranges.high[f] < 65535 - sample_margin) {
        return false;
      }
    }
    return true;
  };
  // By column first, merged by format every 64 records: columns of one
  // format (the raw counts') would otherwise wait on each other's stores.
  const std::size_t columns = formatter.columns.size();
  const std::size_t* const positions = layout.positions.data();
  std::array<int, 255> low;
  std::array<int, 255> high;
  low.fill(65536);
  high.fill(-1);
  auto merge = [&] {
    for (std::size_t i = 0; i < columns; ++i) {
      const std::size_t f = formatter.columns[i];
      ranges.low[f] = std::min(ranges.low[f], low[i]);
      ranges.high[f] = std::max(ranges.high[f], high[i]);
    }
  };
  for (std::size_t r = 0; r < records; ++r) {
    const unsigned char* record = bytes + r * layout.record_size;
    for (std::size_t i = 0; i < columns; ++i) {
      const unsigned char* sample = record + 2 * positions[i];
      const int count = sample[0] | sample[1] << 8;
      low[i] = std::min(low[i], count);
      high[i] = std::max(high[i], count);
    }
    if (r % 64 == 63) {
      merge();
      if (covered()) {
        return true;
      }
    }
  }
  merge();
  return covered();
}

void fill_near_sample(value_formatter& formatter, const sample_ranges& ranges) {
  for (std::size_t f = 0; f < formatter.formats.size(); ++f) {
    if (ranges.high[f] < 0) {
      continue;  // no sample: fill every slot
    }
    formatter.formats[f].fill_first =
        static_cast<std::uint16_t>(std::max(0, ranges.low[f] - sample_margin));
    formatter.formats[f].fill_last =
        static_cast<std::uint16_t>(std::min(65535, ranges.high[f] + sample_margin));
  }
}

void write_csv_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                      const column_plan& plan, const csv_format& format) {
  if (format.header == header_lines::none) {
    return;
  }
  const char d = format.delimiter;
  std::string units(1, d);
  std::string numbers(1, d);
  std::string names = "\"Timestamp\"";
  names.push_back(d);
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const char separator = i + 1 < plan.columns.size() ? d : '\n';
    const plan_column& column = plan.columns[i];
    units.append(quoted(column.units)).push_back(separator);
    numbers.append(std::to_string(column.channel)).push_back(separator);
    names.append(quoted(column.name)).push_back(separator);
  }
  if (plan.columns.empty()) {
    units.back() = numbers.back() = names.back() = '\n';
  }
  if (format.header == header_lines::block) {
    append_text(sink, format_message("\"Converted from file %s by KALVERO %1.2f\"\n",
                                     escape_quotes(input_file).c_str(), program_version));
    append_text(sink, format_message("\"Start time:\"%c%ld%c%s UTC\n", d,
                                     static_cast<long>(header.start_time), d,
                                     format_time_text(header.start_time).c_str()));
    append_text(
        sink, format_message("\"End time:\"%c%ld%c%s UTC\n", d, static_cast<long>(header.end_time),
                             d, format_time_text(header.end_time).c_str()));
    append_text(sink, units);
    append_text(sink, numbers);
  }
  append_text(sink, names);
}

std::size_t row_length_bound(const value_formatter& formatter) {
  std::size_t bound = 21;  // time stamp (seconds or YYYY-MM-DDTHH:MM:SSZ) and newline
  for (std::size_t column = 0; column < formatter.columns.size(); ++column) {
    bound += 1 + value_length_bound(formatter, column);
  }
  return bound;
}

char* format_csv_rows(const row_layout& layout, const value_formatter& formatter,
                      const unsigned char* bytes, std::size_t records, std::uint32_t time_stamp,
                      std::uint16_t interval, char* out) {
  const bool every_column_tabled =
      std::all_of(formatter.columns.begin(), formatter.columns.end(),
                  [&](std::size_t f) { return formatter.formats[f].texts != nullptr; });
  if (every_column_tabled) {
    return format_rows_from_tables(layout, formatter, bytes, records, time_stamp, interval, out);
  }
  return format_rows(layout, formatter, bytes, records, time_stamp, interval, out);
}

char* format_csv_rows_filling(const row_layout& layout, value_formatter& formatter,
                              const unsigned char* bytes, std::size_t records,
                              std::uint32_t time_stamp, std::uint16_t interval, char* out) {
  return format_rows(layout, formatter, bytes, records, time_stamp, interval, out);
}

}  // namespace kalvero
