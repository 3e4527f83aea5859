/*
 * Writes time stamps as signed seconds or ISO text and doubles the double quotes in texts, so that
 * output columns can hold both.
 */
#include "format/text_layout.hpp"

#include <charconv>

#include "format/time_text.hpp"

namespace kalvero {

char* format_time_column(char* out, std::int64_t t, time_column time) {
  if (time == time_column::iso) {
    return format_iso_time(out, t);
  }
  // The longest number, the lowest 64-bit value, takes 20 characters, so the conversion cannot run
  // out of room.
  return std::to_chars(out, out + max_time_column_length, t).ptr;
}

std::string time_column_text(std::int64_t t, time_column time) {
  char text[max_time_column_length];
  // No null ends the text, so the returned end bounds the string.
  return std::string(text, format_time_column(text, t, time));
}

std::string doubled_quotes(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size());
  for (const char c : text) {
    doubled.push_back(c);
    if (c == '"') {
      doubled.push_back('"');
    }
  }
  return doubled;
}

std::string quoted_text(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char c : text) {
    quoted.push_back(c);
    if (c == '"') {
      quoted.push_back('"');
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace kalvero
