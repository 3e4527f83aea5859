#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "format/text_layout.hpp"
#include "format/value_formatter.hpp"
#include "plan/column_plan.hpp"
#include "states/column_states.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// The samples of intervals that each hold one record, written as rows: each
// value three times (its interval's min, mean and max), each row stamped
// with its interval's start. The mean's text is the value's own but for the
// counts marked here, whose means are formatted with "%f".
struct single_record_samples {
  std::int64_t every = 1;
  std::vector<std::vector<std::uint64_t>> other_mean;  // per column, a bit per count
  // Per column: each marked count and its mean, by count.
  std::vector<std::vector<std::pair<std::uint16_t, double>>> means;
  std::vector<std::size_t> longest_mean;  // per column: the longest text of those means
};

// What the row loop needs, decided once: where each column's sample stands
// in a record, the separator and the time column.
struct row_layout {
  std::size_t record_size = 0;
  std::uint16_t interval = 0;          // from one record's stamp to the next
  std::vector<std::size_t> positions;  // of each column's sample in a record
  char delimiter = ',';
  time_column time = time_column::seconds;
  const single_record_samples* samples = nullptr;  // set: the samples' rows instead
  // Set (never with samples): each stated column's value followed by its label.
  const column_states* states = nullptr;
};

row_layout make_row_layout(const wod_header& header, const column_plan& plan,
                           const csv_format& format = {});

// The most characters one row can take, its newline included; a row is
// written into room for this many and 16 more.
std::size_t row_length_bound(const value_formatter& formatter);

// The same for the rows the layout makes (the samples' three values a column).
std::size_t row_length_bound(const row_layout& layout, const value_formatter& formatter);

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
