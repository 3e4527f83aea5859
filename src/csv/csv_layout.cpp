#include "csv/csv_layout.hpp"

#include <string_view>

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

std::uint16_t count_at(const unsigned char* record, std::size_t column) {
  return static_cast<std::uint16_t>(record[2 * column] | record[2 * column + 1] << 8);
}

// A filling formatter writes slots as it meets them; a reading one only reads.
char* format_one(const value_formatter& formatter, std::size_t column, char* out,
                 std::uint16_t raw) {
  return format_value(formatter.formats[formatter.columns[column]], out, raw);
}
char* format_one(value_formatter& formatter, std::size_t column, char* out, std::uint16_t raw) {
  return format_value_filling(formatter.formats[formatter.columns[column]], out, raw);
}

// The next record's text slots are fetched into the cache while this one is
// written, since where each value goes depends on the length of the one before
// and the misses would otherwise come one after another.
template <typename formatter_type>
char* format_rows(formatter_type& formatter, const unsigned char* bytes, std::size_t records,
                  std::uint32_t time_stamp, std::uint16_t interval, char* out) {
  const std::size_t columns = formatter.columns.size();
  const std::size_t record_size = 2 * columns;
  for (std::size_t r = 0; r < records; ++r) {
    const unsigned char* record = bytes + r * record_size;
    const unsigned char* next = r + 1 < records ? record + record_size : record;
    out = format_decimal(out, std::int64_t{static_cast<std::int32_t>(time_stamp)});
    for (std::size_t i = 0; i < columns; ++i) {
      const channel_format& format = formatter.formats[formatter.columns[i]];
      if (format.texts != nullptr) {
        __builtin_prefetch(format.texts + count_at(next, i));
      }
      *out++ = ',';
      out = format_one(formatter, i, out, count_at(record, i));
    }
    *out++ = '\n';
    time_stamp += interval;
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
