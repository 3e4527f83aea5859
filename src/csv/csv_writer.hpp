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

// A value's text as formatted once, laid out so that one 16-byte copy moves it;
// length 0 means not formatted yet.
struct cached_text {
  char text[15];
  unsigned char length;
};

// Zeroed memory for cached texts, faulted in only where it is used.
struct cache_unmapper {
  std::size_t size = 0;
  void operator()(cached_text* texts) const;
};
using cache_memory = std::unique_ptr<cached_text, cache_unmapper>;

// How one channel's counts become text.
struct channel_format {
  std::array<double, 6> coefficients{};
  cached_text* texts = nullptr;  // one slot per count, or none: formatted every time
};

// Output assembled in a large buffer of its own and written in big blocks.
struct csv_writer {
  std::FILE* out = nullptr;
  std::unique_ptr<char[]> buffer;  // left uninitialised: untouched pages cost nothing
  std::size_t capacity = 0;
  std::size_t used = 0;
  bool failed = false;                   // a write to out came up short; nothing more is written
  std::vector<channel_format> formats;   // one per distinct channel of the header
  std::vector<channel_format*> columns;  // one per header position
  cache_memory cache;
  std::size_t rows = 0;
  // Text tables pay only once many rows reuse them: a short file never sets them up.
  std::size_t rows_before_tables = 2048;
};

csv_writer make_csv_writer(std::FILE* out);

// The six header lines. Uncalibrated channels get their default (and warning)
// while the units line is produced, in header order.
void write_csv_header(csv_writer& writer, const std::string& input_file, const wod_header& header,
                      channel_table& table, const warning_sink& warnings);

// One data row; samples holds one raw count per header channel. next is the
// row that follows (or samples again): its text lookups start early.
void write_csv_row(csv_writer& writer, const std::uint16_t* samples, const std::uint16_t* next,
                   std::int32_t time_stamp);

// For conversion by several threads: text tables for the header's channels,
// attached now and filled in parts (part of parts, each by one thread) before
// any row is formatted with format_csv_row.
void prepare_text_tables(csv_writer& writer);
void fill_text_tables(const csv_writer& writer, std::size_t part, std::size_t parts);

// The most characters one row can take, from each channel's coefficients.
std::size_t row_length_bound(const csv_writer& writer);

// One data row into out, which has room for row_length_bound characters and 16
// more; returns the end. Reads the writer only, so threads may share it.
char* format_csv_row(const csv_writer& writer, char* out, const std::uint16_t* samples,
                     const std::uint16_t* next, std::int32_t time_stamp);

// Writes text to out in pieces of the writer's block size; returns false if a
// write failed.
bool write_csv_text(std::FILE* out, const char* data, std::size_t size);

// Writes what is buffered; returns false if any write came up short.
bool flush_csv(csv_writer& writer);

}  // namespace kalvero
