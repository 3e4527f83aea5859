#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvero {

enum class header_lines { block, names, none };
enum class time_column { seconds, iso };

// How the text outputs are laid out: the CSV, its summary and samples, the
// limit events.
struct csv_format {
  char delimiter = ',';
  header_lines header = header_lines::block;
  time_column time = time_column::seconds;
};

// The most characters format_time_column writes.
inline constexpr std::size_t max_time_column_length = 24;

// A time stamp as the time column prints it: signed seconds, or
// YYYY-MM-DDTHH:MM:SSZ of the same signed value; returns the end.
char* format_time_column(char* out, std::int64_t t, time_column time);
std::string time_column_text(std::int64_t t, time_column time);

// A text between double quotes, a double quote inside it written twice, so
// that CSV readers see the text whole; a text without one keeps its bytes.
std::string quoted_text(std::string_view text);

// The text with each double quote written twice, without the quotes around it.
std::string doubled_quotes(std::string_view text);

}  // namespace kalvero
