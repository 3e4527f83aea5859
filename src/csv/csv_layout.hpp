#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "csv/block_sink.hpp"
#include "csv/column_plan.hpp"
#include "csv/value_formatter.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

enum class header_lines { block, names, none };
enum class time_column { seconds, iso };

// How the CSV text is laid out.
struct csv_format {
  char delimiter = ',';
  header_lines header = header_lines::block;
  time_column time = time_column::seconds;
};

// The records written: those whose printed time stamp t has begin <= t <= end.
struct time_window {
  std::int64_t begin = std::numeric_limits<std::int64_t>::min();
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
  std::string begin_text{};  // as given, for the message of a window with no record
  std::string end_text{};
  bool limited() const {
    return begin != std::numeric_limits<std::int64_t>::min() ||
           end != std::numeric_limits<std::int64_t>::max();
  }
};

// What the row loop needs, decided once: where each column's sample stands
// in a record, the separator, the time column and the window.
struct row_layout {
  std::size_t record_size = 0;
  std::vector<std::size_t> positions;  // of each column's sample in a record
  char delimiter = ',';
  time_column time = time_column::seconds;
  time_window window;
};

row_layout make_row_layout(const wod_header& header, const column_plan& plan,
                           const csv_format& format = {}, const time_window& window = {});

// The lowest and highest count of each format in a sample of records.
struct sample_ranges {
  std::vector<int> low;
  std::vector<int> high;  // -1: no count seen
};

sample_ranges start_sample_ranges(const value_formatter& formatter);

// Widens the ranges by the counts of records; true once every range, with the
// margin fill_near_sample adds, holds every count, so that more records of
// the sample would change nothing.
bool widen_sample_ranges(sample_ranges& ranges, const value_formatter& formatter,
                         const row_layout& layout, const unsigned char* bytes, std::size_t records);

// Narrows the counts that fill_text_tables fills to those near the sample's:
// telemetry drifts slowly, and filling 65536 slots a channel would cost more
// than its values. Counts outside are formatted as met, so the text is the
// same either way. A format the sample holds no count of is filled whole.
void fill_near_sample(value_formatter& formatter, const sample_ranges& ranges);

// The header lines the format asks for: all six (source, start and end times,
// then units, channel numbers and names of the plan's columns), the names
// alone, or none.
void write_csv_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                      const column_plan& plan, const csv_format& format = {});

// The most characters one row can take, its newline included; a row is
// written into room for this many and 16 more.
std::size_t row_length_bound(const value_formatter& formatter);

// Rows for records whole records of raw little-endian counts, the first at
// time_stamp and each next one interval later (wrapping modulo 2^32), those
// outside the layout's window left out; returns the end of the text. Only
// reads the formatter, so threads may share it once its tables are filled.
char* format_csv_rows(const row_layout& layout, const value_formatter& formatter,
                      const unsigned char* bytes, std::size_t records, std::uint32_t time_stamp,
                      std::uint16_t interval, char* out);

// The same on one thread, filling table slots as it meets them.
char* format_csv_rows_filling(const row_layout& layout, value_formatter& formatter,
                              const unsigned char* bytes, std::size_t records,
                              std::uint32_t time_stamp, std::uint16_t interval, char* out);

}  // namespace kalvero
