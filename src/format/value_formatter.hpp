#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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
  bool count_text = false;       // the count as an integer, not its value as "%lf"
  cached_text* texts = nullptr;  // one slot per count, or none: formatted every time
  // The counts whose slots fill_text_tables fills; the others are formatted as met.
  std::uint16_t fill_first = 0;
  std::uint16_t fill_last = 65535;
};

// Turns raw counts into the text "%lf" gives their calibrated values. Every
// value depends only on its channel's coefficients and its 16-bit count, so
// its text may be formatted once and copied after that, from text tables.
struct value_formatter {
  std::vector<channel_format> formats;  // one per distinct polynomial of the plan
  std::vector<std::size_t> columns;     // the format of each plan column
  cache_memory cache;
};

// Text tables pay only when their values are reused. Filled as the rows meet
// each count, a table never costs more formats than the rows hold, and pays
// once a file has a few thousand rows; filled in advance (for threads, which
// only read it), it costs one format per count, 65536, and pays only when
// each channel has as many rows. Below this, every value is formatted as met.
bool text_tables_pay(long long rows, bool filled_in_advance);

// What one output column's values are: a polynomial, or the count itself.
struct column_value {
  std::array<double, 6> coefficients{};  // c0..c5
  bool count_text = false;               // the count as an integer, not "%lf"
};

value_formatter make_value_formatter(const std::vector<column_value>& columns);

// Maps the text tables (empty); without the memory for them, values are
// formatted every time.
void attach_text_tables(value_formatter& formatter);

// Fills part of parts of every table's fill range; the parts may be filled by
// as many threads at once. After this the tables are only read.
void fill_text_tables(value_formatter& formatter, std::size_t part, std::size_t parts);

// The most characters one column's value can take (a cached text is copied
// as one 16-byte slot).
std::size_t value_length_bound(const value_formatter& formatter, std::size_t column);

// A slot whose text is longer than its 15 bytes.
inline constexpr unsigned char too_long_for_slot = 0xFF;

// Formats raw's value into slot (rarely: once per slot).
void fill_slot(cached_text& slot, const channel_format& format, std::uint16_t raw);

// Writes the text of raw's value without a table; returns the end.
char* format_directly(const channel_format& format, char* out, std::uint16_t raw);

// The whole slot in one copy; the bytes after the text are overwritten next.
inline char* copy_slot(const cached_text& slot, char* out) {
  std::memcpy(out, &slot, sizeof slot);
  return out + slot.length;
}

// Writes the text of raw's value, from the table when its slot is filled;
// returns the end. Only reads. (Inline: it runs once per value.)
inline char* format_value(const channel_format& format, char* out, std::uint16_t raw) {
  if (format.texts == nullptr) {
    return format_directly(format, out, raw);
  }
  const cached_text& slot = format.texts[raw];
  if (slot.length == 0 || slot.length == too_long_for_slot) [[unlikely]] {
    return format_directly(format, out, raw);
  }
  return copy_slot(slot, out);
}

// The same, filling the slot when it is empty (one thread only).
inline char* format_value_filling(channel_format& format, char* out, std::uint16_t raw) {
  if (format.texts == nullptr) {
    return format_directly(format, out, raw);
  }
  cached_text& slot = format.texts[raw];
  if (slot.length == 0) [[unlikely]] {
    fill_slot(slot, format, raw);
  }
  if (slot.length == too_long_for_slot) [[unlikely]] {
    return format_directly(format, out, raw);
  }
  return copy_slot(slot, out);
}

}  // namespace kalvero
