#include "lint/line_reading.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/failure.hpp"

namespace kalvero {

bool is_blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::vector<token> split_words(const std::string& text, std::size_t from) {
  std::vector<token> words;
  std::size_t i = from;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) {
      ++i;
    }
    if (i > start) {
      words.push_back({start, text.substr(start, i - start)});
    }
  }
  return words;
}

// A whole word that the scanner's %le reads as a number.
bool is_number(const std::string& word) {
  if (word.empty() || !(std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' ||
                        word[0] == '+' || word[0] == '.')) {
    return false;
  }
  char* end = nullptr;
  std::strtod(word.c_str(), &end);
  return end != word.c_str() && *end == '\0';
}

bool is_hex_number(const std::string& word) {
  std::size_t i = word[0] == '+' || word[0] == '-' ? 1 : 0;
  if (word.size() > i + 2 && word[i] == '0' && (word[i + 1] == 'x' || word[i + 1] == 'X')) {
    i += 2;
  }
  if (i == word.size()) {
    return false;
  }
  for (; i < word.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

bool has_decimal_comma(const std::string& word) {
  const std::size_t comma = word.find(',');
  return comma != std::string::npos && comma > 0 && comma + 1 < word.size() &&
         std::isdigit(static_cast<unsigned char>(word[comma - 1])) &&
         std::isdigit(static_cast<unsigned char>(word[comma + 1]));
}

// Where the 14 name characters begin: past the hexadecimal number and the blanks
// after it, as the channel line's scanner reads them.
std::size_t name_start(const std::string& line) {
  char* end = nullptr;
  std::strtoul(line.c_str(), &end, 16);
  std::size_t i = static_cast<std::size_t>(end - line.c_str());
  while (i < line.size() && is_blank(line[i])) {
    ++i;
  }
  return i;
}

std::string without_line_end(const std::string& text) {
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// Control characters shown as escapes, so that a diagnostic stays one line.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += format_message("\\x%02X", byte);
    } else {
      out += c;
    }
  }
  return out;
}

const char* not_finite_text(double value) {
  return std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
}

// The offset of the first byte that is not part of well-formed UTF-8, or npos;
// cut: that byte starts a character that the text's end cuts short.
std::size_t first_non_utf8(std::string_view text, bool& cut) {
  cut = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned min = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2, min = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3, min = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4, min = 0x10000;
    } else {
      return i;
    }
    unsigned code = byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k == text.size()) {
        cut = true;
        return i;
      }
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return i;
      }
      code = code << 6 | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// Bytes beyond ASCII as escapes, for a text that is not UTF-8.
std::string shown_ascii(const std::string& text) {
  std::string out;
  for (const char c : shown(text)) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += format_message("\\x%02X", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kalvero
