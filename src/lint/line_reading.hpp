#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero {

// How the calibration check reads the text of a line: its words, numbers and
// fields as the loader's scanner sees them, and how a text is shown in a
// diagnostic.

bool is_blank(char c);

struct token {
  std::size_t start;
  std::string text;
};

// The words of text from from on, with where each starts.
std::vector<token> split_words(const std::string& text, std::size_t from);

// A whole word that the scanner's %le reads as a number.
bool is_number(const std::string& word);
bool is_hex_number(const std::string& word);
bool has_decimal_comma(const std::string& word);

// Where the 14 name characters begin: past the hexadecimal number and the
// blanks after it, as the channel line's scanner reads them.
std::size_t name_start(const std::string& line);

std::string without_line_end(const std::string& text);

// Control characters shown as escapes, so that a diagnostic stays one line.
std::string shown(const std::string& text);

// Bytes beyond ASCII as escapes too, for a text that is not UTF-8.
std::string shown_ascii(const std::string& text);

// The offset of the first byte that is not part of well-formed UTF-8, or npos;
// cut: that byte starts a character that the text's end cuts short.
std::size_t first_non_utf8(std::string_view text, bool& cut);

const char* not_finite_text(double value);

}  // namespace kalvero
