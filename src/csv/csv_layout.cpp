#include "csv/csv_layout.hpp"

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

void decode_record(const unsigned char* record, std::size_t columns, std::uint16_t* counts) {
  for (std::size_t i = 0; i < columns; ++i) {
    counts[i] = static_cast<std::uint16_t>(record[2 * i] | record[2 * i + 1] << 8);
  }
}

// The next record's text slots are fetched into the cache while this one is
// written, since where each value goes depends on the length of the one before
// and the misses would otherwise come one after another.
template <typename formatter_type>
char* format_rows(formatter_type& formatter, const unsigned char* bytes, std::size_t records,
                  std::uint32_t time_stamp, std::uint16_t interval, char* out) {
  using format_type = std::remove_reference_t<decltype(formatter.formats[0])>;
  const std::size_t columns = formatter.columns.size();
  const std::size_t record_size = 2 * columns;
  std::array<format_type*, 255> formats;
  for (std::size_t i = 0; i < columns; ++i) {
    formats[i] = &formatter.formats[formatter.columns[i]];
  }
  std::array<std::uint16_t, 255> counts[2];
  std::uint16_t* current = counts[0].data();
  std::uint16_t* next = counts[1].data();
  if (records > 0) {
    decode_record(bytes, columns, current);
  }
  for (std::size_t r = 0; r < records; ++r) {
    if (r + 1 < records) {
      decode_record(bytes + (r + 1) * record_size, columns, next);
    } else {
      next = current;
    }
    out = format_decimal(out, std::int64_t{static_cast<std::int32_t>(time_stamp)});
    for (std::size_t i = 0; i < columns; ++i) {
      format_type& format = *formats[i];
      if (format.texts != nullptr) {
        __builtin_prefetch(format.texts + next[i]);
      }
      *out++ = ',';
      out = format_one(format, out, current[i]);
    }
    *out++ = '\n';
    time_stamp += interval;
    std::swap(current, next);
  }
  return out;
}

}  // namespace

void write_csv_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                      const column_plan& plan) {
  append_text(sink, format_message("\"Converted from file %s by KALVERO %1.2f\"\n",
                                   escape_quotes(input_file).c_str(), program_version));
  append_text(sink,
              format_message("\"Start time:\",%ld,%s UTC\n", static_cast<long>(header.start_time),
                             format_time_text(header.start_time).c_str()));
  append_text(sink, format_message("\"End time:\",%ld,%s UTC\n", static_cast<long>(header.end_time),
                                   format_time_text(header.end_time).c_str()));
  std::string units = ",";
  std::string numbers = ",";
  std::string names = "\"Timestamp\",";
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const char* separator = i + 1 < plan.columns.size() ? "," : "\n";
    const plan_column& column = plan.columns[i];
    units.append(quoted(column.units)).append(separator);
    numbers.append(std::to_string(column.channel)).append(separator);
    names.append(quoted(column.name)).append(separator);
  }
  append_text(sink, units);
  append_text(sink, numbers);
  append_text(sink, names);
}

std::size_t row_length_bound(const value_formatter& formatter) {
  std::size_t bound = 12;  // time stamp and newline
  for (std::size_t column = 0; column < formatter.columns.size(); ++column) {
    bound += 1 + value_length_bound(formatter, column);
  }
  return bound;
}

char* format_csv_rows(const value_formatter& formatter, const unsigned char* bytes,
                      std::size_t records, std::uint32_t time_stamp, std::uint16_t interval,
                      char* out) {
  return format_rows(formatter, bytes, records, time_stamp, interval, out);
}

char* format_csv_rows_filling(value_formatter& formatter, const unsigned char* bytes,
                              std::size_t records, std::uint32_t time_stamp, std::uint16_t interval,
                              char* out) {
  return format_rows(formatter, bytes, records, time_stamp, interval, out);
}

}  // namespace kalvero
