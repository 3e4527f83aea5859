#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "csv/block_sink.hpp"
#include "csv/column_plan.hpp"
#include "csv/value_formatter.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// The six header lines: source, start and end times, then units, channel
// numbers and names of the plan's columns.
void write_csv_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                      const column_plan& plan);

// The most characters one row can take, its newline included; a row is
// written into room for this many and 16 more.
std::size_t row_length_bound(const value_formatter& formatter);

// Rows for records whole records of raw little-endian counts, one count per
// column, the first at time_stamp and each next one interval later (wrapping
// modulo 2^32); returns the end of the text. Only reads the formatter, so
// threads may share it once its tables are filled.
char* format_csv_rows(const value_formatter& formatter, const unsigned char* bytes,
                      std::size_t records, std::uint32_t time_stamp, std::uint16_t interval,
                      char* out);

// The same on one thread, filling table slots as it meets them.
char* format_csv_rows_filling(value_formatter& formatter, const unsigned char* bytes,
                              std::size_t records, std::uint32_t time_stamp, std::uint16_t interval,
                              char* out);

}  // namespace kalvero
