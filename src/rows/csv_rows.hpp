#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "format/fixed_format.hpp"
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

// Values written after each row's columns, as "%lf" writes them: the
// channels computed from others, column k's value of row r at
// values[k * rows + r], the columns which lists (none: 0 to columns - 1).
// With samples, each value three times.
struct row_tail {
  const double* values = nullptr;
  std::size_t rows = 0;
  std::size_t columns = 0;
  const std::size_t* which = nullptr;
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
                      std::uint16_t interval, char* out, const row_tail& tail = {});

// The same on one thread, filling table slots as it meets them.
char* format_csv_rows_filling(const row_layout& layout, value_formatter& formatter,
                              const unsigned char* bytes, std::size_t records,
                              std::uint32_t time_stamp, std::uint16_t interval, char* out,
                              const row_tail& tail = {});

// The most characters a tail adds to a row: of values below 2^32 in
// magnitude (or not numbers), "%lf" writes at most 18 (sign, ten digits, the
// point and six decimals); of any, max_fixed6_length.
inline constexpr std::size_t short_fixed6_length = 18;
inline std::size_t row_tail_length_bound(std::size_t columns, bool samples, bool short_values) {
  return columns * (samples ? 3 : 1) *
         (1 + (short_values ? short_fixed6_length : max_fixed6_length));
}

// Whether every value a tail writes is below 2^32 in magnitude, or not a number.
bool row_tail_is_short(const row_tail& tail);

}  // namespace kalvero
