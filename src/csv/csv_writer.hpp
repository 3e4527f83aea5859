#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/channel_table.hpp"
#include "common/failure.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// A value's text as formatted once; length 0 means not yet formatted, and
// too_long_for_slot that the text does not fit and is formatted every time.
struct cached_text {
  unsigned char length = 0;
  char text[15];
};

// How one channel's counts become text.
struct channel_format {
  std::array<double, 6> coefficients{};
  bool raw_counts = false;               // the polynomial is the identity: the value is the count
  std::unique_ptr<cached_text[]> cache;  // one slot per count, or none
};

// Output assembled in a large buffer of its own and written in big blocks.
struct csv_writer {
  std::FILE* out = nullptr;
  std::vector<char> buffer;
  std::size_t used = 0;
  bool failed = false;                   // a write to out came up short; nothing more is written
  std::vector<channel_format> formats;   // one per distinct channel of the header
  std::vector<channel_format*> columns;  // one per header position
};

csv_writer make_csv_writer(std::FILE* out);

// The six header lines. Uncalibrated channels get their default (and warning)
// while the units line is produced, in header order.
void write_csv_header(csv_writer& writer, const std::string& input_file, const wod_header& header,
                      channel_table& table, const warning_sink& warnings);

// One data row; samples holds one raw count per header channel.
void write_csv_row(csv_writer& writer, const std::uint16_t* samples, std::int32_t time_stamp);

// Writes what is buffered; returns false if any write came up short.
bool flush_csv(csv_writer& writer);

}  // namespace kalvero
