#include "calibration/calibration_loader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/file_handle.hpp"

namespace kalvero {

void check_subsystem_count(std::size_t count) {
  if (count == 0) {
    throw run_failure("No subsystem names specified.\n", failure_kind::usage);
  }
  if (count > max_subsystems) {
    throw run_failure("Too many subsystems specified.\n", failure_kind::usage);
  }
}

namespace {

struct channel_line {
  unsigned int number = 0;
  char name[name_width + 1] = {};
  double coefficients[6] = {};  // c0..c5
  char units[units_width + 1] = {};
};

enum class channel_form { none, six_coefficients, three_coefficients };

// White space as scanf skips it (the C locale's).
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

const char* skip_space(const char* at) {
  while (is_space(*at)) {
    ++at;
  }
  return at;
}

int hex_digit(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

enum class word_read { number, not_a_number, unsure };

// A coefficient as %le reads it, where it is plain decimal text ending at
// white space or the line's end: [+-]digits[.digits][e[+-]digits]. A word
// that cannot start a number fails %le as it fails here; anything else (inf,
// nan, hex, a number run into the next word, out of range) is unsure.
word_read read_coefficient(const char*& at, double& value) {
  const char* p = at;
  if (std::strchr("0123456789+-.iInN", *p) == nullptr) {
    return word_read::not_a_number;
  }
  const char* from = *p == '+' ? p + 1 : p;  // from_chars takes a minus sign only
  if (*p == '+' || *p == '-') {
    ++p;
  }
  while (is_digit(*p)) {
    ++p;
  }
  if (*p == '.') {
    ++p;
    while (is_digit(*p)) {
      ++p;
    }
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') {
      ++p;
    }
    if (!is_digit(*p)) {
      return word_read::unsure;
    }
    while (is_digit(*p)) {
      ++p;
    }
  }
  if (*p != '\0' && !is_space(*p)) {
    return word_read::unsure;
  }
  // Rounded to nearest, as strtod (which %le calls) rounds.
  const std::from_chars_result read = std::from_chars(from, p, value);
  if (read.ec != std::errc{} || read.ptr != p) {
    return word_read::unsure;
  }
  at = p;
  return word_read::number;
}

// %14[^\n] after white space: false where no character is left for it.
bool read_units(const char* at, char* units) {
  at = skip_space(at);
  std::size_t n = 0;
  while (n < units_width && at[n] != '\0' && at[n] != '\n') {
    ++n;
  }
  std::memcpy(units, at, n);
  units[n] = '\0';
  return n > 0;
}

// The two forms as the sscanf calls below read them, for the lines that
// calibration files hold: hex digits, the name's 14 characters, plain
// decimal coefficients and the units (sscanf is a third of a one-record
// run). Empty where the line is any other shape: sscanf decides it.
std::optional<channel_form> quick_scan(const char* line, channel_line& parsed) {
  const char* p = skip_space(line);
  if (hex_digit(*p) < 0) {
    // %x fails at the line's end or a character that starts no number.
    return *p == '+' || *p == '-' ? std::nullopt : std::optional(channel_form::none);
  }
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    return std::nullopt;
  }
  unsigned int number = 0;
  for (int digits = 0; hex_digit(*p) >= 0; ++p, ++digits) {
    if (digits == 8) {
      return std::nullopt;  // past 32 bits
    }
    number = number * 16 + static_cast<unsigned int>(hex_digit(*p));
  }
  p = skip_space(p);
  if (strnlen(p, name_width) < name_width) {
    return std::nullopt;
  }
  parsed.number = number;
  std::memcpy(parsed.name, p, name_width);
  p += name_width;
  double read[6];
  int count = 0;
  const char* after_three = nullptr;
  while (count < 6) {
    p = skip_space(p);
    if (*p == '\0') {
      break;
    }
    const word_read word = read_coefficient(p, read[count]);
    if (word == word_read::unsure) {
      return std::nullopt;
    }
    if (word == word_read::not_a_number) {
      break;
    }
    if (++count == 3) {
      after_three = p;
    }
  }
  double* c = parsed.coefficients;
  if (count == 6 && read_units(p, parsed.units)) {
    for (int k = 0; k < 6; ++k) {
      c[5 - k] = read[k];
    }
    return channel_form::six_coefficients;
  }
  if (count >= 3 && read_units(after_three, parsed.units)) {
    c[0] = read[0];
    c[1] = read[1];
    c[2] = read[2];
    c[3] = c[4] = c[5] = 0.0;
    return channel_form::three_coefficients;
  }
  return channel_form::none;
}

channel_form scan_channel_line(const char* line, channel_line& parsed) {
  if (const std::optional<channel_form> form = quick_scan(line, parsed)) {
    return *form;
  }
  double* c = parsed.coefficients;
  // Six coefficients are written from the fifth power down.
  if (std::sscanf(line, " %x %14c %le %le %le %le %le %le %14[^\n]", &parsed.number, parsed.name,
                  &c[5], &c[4], &c[3], &c[2], &c[1], &c[0], parsed.units) == 9) {
    return channel_form::six_coefficients;
  }
  // Three coefficients are written from the constant up.
  c[3] = c[4] = c[5] = 0.0;
  if (std::sscanf(line, " %x %14c %le %le %le %14[^\n]", &parsed.number, parsed.name, &c[0], &c[1],
                  &c[2], parsed.units) == 6) {
    return channel_form::three_coefficients;
  }
  return channel_form::none;
}

// Returns false when the number is out of the table's range and nothing was stored.
bool store_channel(const channel_line& parsed, channel_table& table, const warning_sink& warnings,
                   bool& redefined) {
  // %x accepts any unsigned value (and -1 as a large one); the table stops at 0xFF.
  if (parsed.number > 0xFF) {
    warnings({warning_kind::channel_out_of_range,
              format_message("Channel number %X out of range.\n", parsed.number)});
    return false;
  }
  channel_record& entry = table.entries[parsed.number];
  redefined = entry.defined;
  if (entry.defined) {
    warnings({warning_kind::channel_redefined,
              format_message("Channel %02X redefined.\n", parsed.number)});
  }
  std::string name(parsed.name, name_width);
  while (!name.empty() && name.back() == ' ') {
    name.pop_back();
  }
  std::string units(parsed.units);
  while (!units.empty() && std::strchr(" \t\n\v\f\r", units.back()) != nullptr) {
    units.pop_back();
  }
  entry.name = std::move(name);
  entry.units = std::move(units);
  std::copy(std::begin(parsed.coefficients), std::end(parsed.coefficients),
            entry.coefficients.begin());
  entry.defined = true;
  return true;
}

void report_channel(const channel_line& parsed, channel_form form, bool stored, bool redefined,
                    line_report& report) {
  report.kind = stored ? line_kind::channel : line_kind::out_of_range;
  report.number = parsed.number;
  report.six_coefficient_form = form == channel_form::six_coefficients;
  report.redefined = redefined;
  report.raw_name.assign(parsed.name, name_width);
  report.raw_units = parsed.units;
  std::copy(std::begin(parsed.coefficients), std::end(parsed.coefficients),
            report.coefficients.begin());
}

}  // namespace

bool is_channel_line(const char* line) {
  channel_line parsed;
  return scan_channel_line(line, parsed) != channel_form::none;
}

bool apply_calibration_line(const char* line, const std::vector<std::string>& subsystems,
                            open_section& section, channel_table& table,
                            const warning_sink& warnings, line_report* report,
                            std::vector<bool>* sections_found) {
  bool& in_section = section.open;
  if (report != nullptr) {
    report->in_section_before = in_section;
  }
  if (std::strncmp(line, "NOTES", 5) == 0) {
    if (report != nullptr) {
      report->kind = line_kind::end_marker;
    }
    return false;
  }
  if (in_section) {
    channel_line parsed;
    if (const channel_form form = scan_channel_line(line, parsed); form != channel_form::none) {
      bool redefined = false;
      const bool stored = store_channel(parsed, table, warnings, redefined);
      if (stored) {
        table.entries[parsed.number].section = subsystems[section.index];
      }
      if (report != nullptr) {
        report_channel(parsed, form, stored, redefined, *report);
        if (stored) {
          report->name = table.entries[parsed.number].name;
          report->units = table.entries[parsed.number].units;
        }
      }
      return true;
    }
  }
  // Any other line ends the section and may itself open a requested one.
  in_section = false;
  // Its first word, as %40s reads it: up to 40 characters.
  const char* first = skip_space(line);
  std::size_t length = 0;
  while (length < 40 && first[length] != '\0' && !is_space(first[length])) {
    ++length;
  }
  const std::string_view word(first, length);
  if (length > 0) {
    for (std::size_t i = 0; i < subsystems.size(); ++i) {
      if (subsystems[i] == word) {
        in_section = true;
        section.index = i;
        if (sections_found != nullptr) {
          (*sections_found)[i] = true;
        }
        if (report != nullptr) {
          report->kind = line_kind::section_header;
          report->section = std::string(word);
        }
        break;
      }
    }
  }
  return true;
}

void load_calibration(const std::string& file_name, const std::vector<std::string>& subsystems,
                      channel_table& table, const warning_sink& warnings,
                      const line_observer& observer) {
  file_handle file(std::fopen(file_name.c_str(), "r"));
  if (!file) {
    throw file_failure(file_name, "Error opening calibration file %s: ", file_name.c_str());
  }
  load_calibration_stream(file.get(), file_name, subsystems, table, warnings, observer);
}

namespace {

// A requested name the file has no section for: its channels come out in raw
// counts, and only this says why. Once per name, in the order given.
void warn_of_missing_sections(const std::string& file_name,
                              const std::vector<std::string>& subsystems,
                              const std::vector<bool>& found, const warning_sink& warnings) {
  for (std::size_t i = 0; i < subsystems.size(); ++i) {
    if (found[i] ||
        std::find(subsystems.begin(), subsystems.begin() + static_cast<std::ptrdiff_t>(i),
                  subsystems[i]) != subsystems.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    warnings(
        {warning_kind::missing_section, format_message("No section %s in calibration file %s.\n",
                                                       subsystems[i].c_str(), file_name.c_str())});
  }
}

// Reads up to the NOTES marker or the end of the file; false on a read error.
void read_calibration_lines(std::FILE* file, const std::vector<std::string>& subsystems,
                            channel_table& table, const warning_sink& warnings,
                            const line_observer& observer, std::vector<bool>& found) {
  open_section in_section;
  char line[longest_piece + 1];
  long long line_number = 1;
  for (;;) {
    if (observer) {
      // Filled beforehand, so that the end of what was read shows past a NUL byte.
      std::memset(line, '\n', sizeof line);
    }
    if (std::fgets(line, sizeof line, file) == nullptr) {
      return;
    }
    if (!observer) {
      if (!apply_calibration_line(line, subsystems, in_section, table, warnings, nullptr, &found)) {
        return;
      }
      continue;
    }
    line_report report;
    report.line_number = line_number;
    report.text = line;
    // fgets ends what it read with the last NUL in the buffer: the filling is no NUL.
    std::size_t read = sizeof line - 1;
    while (line[read] != '\0') {
      --read;
    }
    if (read > report.text.size()) {
      report.bytes_read.assign(line, read);
    }
    const bool go_on =
        apply_calibration_line(line, subsystems, in_section, table, warnings, &report, &found);
    observer(report);
    if (!go_on) {
      return;
    }
    // A piece without its newline is continued by the next read, on the same line.
    if (read > 0 && line[read - 1] == '\n') {
      ++line_number;
    }
  }
}

}  // namespace

void load_calibration_stream(std::FILE* file, const std::string& file_name,
                             const std::vector<std::string>& subsystems, channel_table& table,
                             const warning_sink& warnings, const line_observer& observer) {
  std::vector<bool> found(subsystems.size(), false);
  read_calibration_lines(file, subsystems, table, warnings, observer, found);
  if (std::ferror(file)) {
    throw file_failure(file_name, "Error reading calibration file %s: ", file_name.c_str());
  }
  warn_of_missing_sections(file_name, subsystems, found, warnings);
}

}  // namespace kalvero
