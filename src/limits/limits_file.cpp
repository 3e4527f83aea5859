/*
 * Reads a limits text into a table with one slot per channel number, line by line: each line loses
 * its comment, is split into words, and then its channel, bounds, bound order and persistence are
 * checked in turn. The first fault throws with the file and line, so a caller gets a complete
 * table or none. A channel without a line keeps an empty slot.
 */
#include "limits/limits_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "common/failure.hpp"
#include "common/file_handle.hpp"

namespace kalvero {

namespace {

run_failure line_fault(const std::string& file, long long line, const std::string& what) {
  return run_failure(format_message("%s:%lld: %s\n", file.c_str(), line, what.c_str()));
}

// Two digits at most keep the result within 00 to FF, the range of the table's 256 slots. The
// digit test is needed besides strtoul, which takes a sign: "-1" would otherwise pass as a huge
// index.
bool parse_hex_channel(const std::string& word, unsigned& channel) {
  if (word.empty() || word.size() > 2) {
    return false;
  }
  char* end = nullptr;
  channel = static_cast<unsigned>(std::strtoul(word.c_str(), &end, 16));
  return *end == '\0' && word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

limits_table load_limits(const std::string& file) {
  file_handle in(std::fopen(file.c_str(), "r"));
  if (!in) {
    throw file_failure(file, "Error opening limits file %s: ", file.c_str());
  }
  limits_table table;
  table.file = file;
  std::string text;
  long long number = 0;
  // A last line without its newline is still parsed: it leaves text filled at EOF, and the next
  // round finds EOF with no text and stops.
  for (int c = 0;;) {
    text.clear();
    while ((c = std::fgetc(in.get())) != EOF && c != '\n') {
      text.push_back(static_cast<char>(c));
    }
    if (c == EOF && std::ferror(in.get())) {
      throw file_failure(file, "Error reading limits file %s: ", file.c_str());
    }
    if (c == EOF && text.empty()) {
      break;
    }
    ++number;
    // A NUL would cut every text made of the line short (a bound in the events).
    if (text.find('\0') != std::string::npos) {
      throw line_fault(file, number, "a NUL byte: the file is not text");
    }
    text.erase(std::min(text.find('#'), text.size()));
    std::istringstream words(text);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) {
      fields.push_back(word);
    }
    if (fields.empty()) {
      continue;
    }
    if (fields.size() != 5 && fields.size() != 6) {
      throw line_fault(file, number,
                       "give a channel and four bounds (red_low yellow_low yellow_high "
                       "red_high, - for one not set), then optionally a persistence");
    }
    unsigned channel = 0;
    if (!parse_hex_channel(fields[0], channel)) {
      throw line_fault(file, number,
                       fields[0] + " is not a channel number (one or two hexadecimal digits)");
    }
    if (table.channels[channel]) {
      throw line_fault(file, number,
                       format_message("channel %02X has limits at line %lld already", channel,
                                      table.channels[channel]->line));
    }
    channel_limits limits;
    limits.line = number;
    for (std::size_t b = 0; b < 4; ++b) {
      const std::string& word = fields[b + 1];
      limits.texts[b] = word;
      if (word == "-") {
        continue;
      }
      char* end = nullptr;
      // strtod sets errno but does not clear it, so an older ERANGE would refuse a good bound.
      errno = 0;
      const double value = std::strtod(word.c_str(), &end);
      if (*end != '\0' || end == word.c_str() || !std::isfinite(value) || errno == ERANGE) {
        throw line_fault(file, number, "bound " + word + " is not a number or -");
      }
      limits.bounds[b] = value;
    }
    // Set bounds keep red_low <= yellow_low <= yellow_high <= red_high.
    std::optional<double> before;
    // The last set bound is carried over unset ones: "10 - - 5" is refused because 5 is compared
    // with 10. Equal neighbours pass.
    for (const std::optional<double>& bound : limits.bounds) {
      if (bound && before && *bound < *before) {
        throw line_fault(file, number,
                         "the bounds must keep red_low <= yellow_low <= yellow_high <= red_high");
      }
      before = bound ? bound : before;
    }
    if (fields.size() == 6) {
      const std::string& word = fields[5];
      char* end = nullptr;
      const unsigned long persistence = std::strtoul(word.c_str(), &end, 10);
      // The first character must be 1 to 9, which refuses "0", "-3" and "05"; values above 1000000
      // are refused too.
      if (*end != '\0' || word[0] < '1' || word[0] > '9' || persistence > 1000000) {
        throw line_fault(file, number, "persistence " + word + " is not a whole number from 1 on");
      }
      limits.persistence = static_cast<unsigned>(persistence);
    }
    table.channels[channel] = limits;
  }
  return table;
}

}  // namespace kalvero
