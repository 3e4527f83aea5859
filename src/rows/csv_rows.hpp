#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "format/text_layout.hpp"
#include "format/value_formatter.hpp"
#include "plan/column_plan.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// What the row loop needs, decided once: where each column's sample stands
// in a record, the separator and the time column.
struct row_layout {
  std::size_t record_size = 0;
  std::uint16_t interval = 0;          // from one record's stamp to the next
  std::vector<std::size_t> positions;  // of each column's sample in a record
  char delimiter = ',';
  time_column time = time_column::seconds;
};

row_layout make_row_layout(const wod_header& header, const column_plan& plan,
                           const csv_format& format = {});

// The most characters one row can take, its newline included; a row is
// written into room for this many and 16 more.
std::size_t row_length_bound(const value_formatter& formatter);

// Rows for records whole records of raw little-endian counts, the first at
// time_stamp and each next one interval later (wrapping modulo 2^32);
// returns the end of the text. Only
// reads the formatter, so threads may share it once its tables are filled.
char* format_csv_rows(const row_layout& layout, const value_formatter& formatter,
                      const unsigned char* bytes, std::size_t records, std::uint32_t time_stamp,
                      std::uint16_t interval, char* out);

// The same on one thread, filling table slots as it meets them.
char* format_csv_rows_filling(const row_layout& layout, value_formatter& formatter,
                              const unsigned char* bytes, std::size_t records,
                              std::uint32_t time_stamp, std::uint16_t interval, char* out);

}  // namespace kalvero
