/*
 * Gathers warnings about a calibration file and a record of the sections and channels it defines.
 * observe_line takes the line reports in file order, because channels are filed under the latest
 * section and redefinitions refer back to earlier lines. finish_check comes after the last line
 * and adds a finding for each requested subsystem that has no section. The two write functions
 * then print the state all of these share: write_findings the warnings, write_loaded_summary the
 * channels found for the chosen subsystems.
 */
#include "calibration/calibration_check.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "calibration/channel_table.hpp"

namespace kalvero {

namespace {

constexpr std::size_t name_width = 14;
constexpr std::size_t longest_piece = 199;

// The cast is needed because isspace is undefined for negative char values, which bytes from 0x80
// up can be.
bool is_blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

struct token {
  std::size_t start;
  std::string text;
};

// Each start is an index into the whole text, not an offset from the given position. A position at
// or past the end gives no words.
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
  // The first character is tested because strtod alone would also take "inf" and "nan", which are
  // ordinary words in a name or title.
  if (word.empty() || !(std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' ||
                        word[0] == '+' || word[0] == '.')) {
    return false;
  }
  char* end = nullptr;
  std::strtod(word.c_str(), &end);
  // The whole word must be used up: "12V" stops at the V and is no number.
  return end != word.c_str() && *end == '\0';
}

// Takes an optional sign and 0x, then needs at least one hex digit. Words such as "FACE" pass too,
// so the caller looks for further signs of a channel line.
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

// Only the first comma counts, and it needs a digit on both sides: "3,25" matches, "TEMP,2" does
// not.
bool has_decimal_comma(const std::string& word) {
  const std::size_t comma = word.find(',');
  return comma != std::string::npos && comma > 0 && comma + 1 < word.size() &&
         std::isdigit(static_cast<unsigned char>(word[comma - 1])) &&
         std::isdigit(static_cast<unsigned char>(word[comma + 1]));
}

// Where the 14 name characters begin: past the hexadecimal number and the blanks
// after it, as the channel line's scanner reads them.
std::size_t name_start(const std::string& line) {
  // For "21 BATT TEMP" strtoul stops at index 2 and the blank moves the start to 3. Without a
  // number it stops at 0, and only leading blanks are skipped.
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
      // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; the unsigned copy keeps
      // them from comparing as less than 0x20.
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += format_message("\\x%02X", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Meant for values already found not finite: any positive value comes out as "inf".
const char* not_finite_text(double value) {
  return std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
}

void add(calibration_check& check, int line, std::string text) {
  check.findings.push_back({line, std::move(text)});
}

void check_name(calibration_check& check, const line_report& report) {
  const std::string& name = report.raw_name;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      add(check, report.line_number,
          format_message("name \"%s\" holds a control character", shown(name).c_str()));
      // One finding per name is enough, however many control characters it holds.
      break;
    }
  }
  // "21 BATT TEMP    -40.0 ..." reads the name "BATT TEMP    -" and c0 = +40.
  const std::size_t after = name_start(report.text) + name_width;
  // In the example above the name starts at index 3 and fills 14 characters, so after is 17: the
  // '-' at 16 is the last name character and the '4' at 17 starts the coefficient. The name must
  // not be empty here.
  const char last = name.back();
  if ((std::strchr("+-.", last) != nullptr || std::isdigit(static_cast<unsigned char>(last))) &&
      after < report.text.size() &&
      (std::isdigit(static_cast<unsigned char>(report.text[after])) || report.text[after] == '.')) {
    add(check, report.line_number,
        format_message("name \"%s\" ends in '%c' right before the coefficients: one blank short?",
                       shown(name).c_str(), last));
  }
}

void check_units(calibration_check& check, const line_report& report) {
  // Units shorter than the full 14 characters cannot have been cut.
  if (report.raw_units.size() < name_width) {
    return;
  }
  const std::string line = without_line_end(report.text);
  // Searching from behind the name field keeps a name that contains the same text from matching.
  const std::size_t at = line.find(report.raw_units, name_start(line) + name_width);
  if (at == std::string::npos) {
    return;
  }
  for (std::size_t i = at + report.raw_units.size(); i < line.size(); ++i) {
    // Blanks after the units are harmless; the first other character shows that the field ended
    // inside the text.
    if (!is_blank(line[i])) {
      add(check, report.line_number,
          format_message("units cut to 14 characters: \"%s\" (the line goes on with \"%s\")",
                         shown(report.units).c_str(), shown(line.substr(i)).c_str()));
      return;
    }
  }
}

void check_polynomial(calibration_check& check, const line_report& report) {
  for (int k = 0; k < 6; ++k) {
    if (!std::isfinite(report.coefficients[k])) {
      add(check, report.line_number,
          format_message("channel %02X: coefficient c%d is %s", report.number, k,
                         not_finite_text(report.coefficients[k])));
      return;
    }
  }
  // Finite coefficients can still overflow, so every count is tried: with c2 = 1e300 and the rest
  // 0, the value first becomes infinite at count 13408. raw is wider than 16 bits because a 16-bit
  // counter would wrap and never end the loop. The first bad count ends the check.
  for (unsigned int raw = 0; raw <= 0xFFFF; ++raw) {
    const double value = evaluate_calibration(report.coefficients, static_cast<std::uint16_t>(raw));
    if (!std::isfinite(value)) {
      add(check, report.line_number,
          format_message("channel %02X: the value is %s for count %u", report.number,
                         not_finite_text(value), raw));
      return;
    }
  }
}

void observe_channel(calibration_check& check, const line_report& report) {
  if (report.redefined) {
    // Read before defined_at is overwritten below, or the message would name the current line.
    const int before = check.defined_at[report.number];
    add(check, report.line_number,
        format_message("Channel %02X redefined. (defined before at line %d)", report.number,
                       before));
    for (checked_section& section : check.sections) {
      for (checked_channel& channel : section.channels) {
        if (channel.number == report.number && channel.replaced_at == 0) {
          channel.replaced_at = report.line_number;
        }
      }
    }
  }
  check.defined_at[report.number] = report.line_number;
  check_name(check, report);
  check_units(check, report);
  check_polynomial(check, report);
  // A channel reported before any section header is still checked, but has no section to be listed
  // under.
  if (!check.sections.empty()) {
    check.sections.back().channels.push_back(
        {report.number, report.name, report.units, report.coefficients, report.line_number, 0});
  }
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns an empty string when the line does not look like a channel line. The tests run from the
// most specific cause to the most general, so the first match is the reason given.
std::string failed_channel_line_reason(const std::string& text) {
  const std::string line = without_line_end(text);
  const std::vector<token> words = split_words(line, 0);
  if (words.size() < 2 || !is_hex_number(words[0].text)) {
    return "";
  }
  bool any_number = false;
  // Starts at the second word, since the channel number itself would often count as a number. A
  // decimal comma is reported first because it also breaks the number tests further down.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (has_decimal_comma(words[i].text)) {
      return "a decimal comma in " + words[i].text + " (numbers take a point)";
    }
    any_number = any_number || is_number(words[i].text);
  }
  if (!any_number) {
    return "";  // a section title or a comment
  }
  const std::size_t name_at = name_start(line);
  const std::size_t field_end = name_at + name_width;
  // Nothing is left after the 14 name characters, so the name field has swallowed the
  // coefficients.
  if (line.size() <= field_end) {
    return "the name is shorter than 14 characters";
  }
  const std::vector<token> rest = split_words(line, field_end);
  std::size_t numbers = 0;
  while (numbers < rest.size() && is_number(rest[numbers].text)) {
    ++numbers;
  }
  // In "21 TEMP 1.0 2.0 3.0 C" the name field covers indexes 3 to 16, so the rest is ".0 C" and
  // holds one number. The search inside the field then finds 1.0, which shows that the name was
  // too short.
  if (numbers < 3) {
    // Numbers inside the name field: the name ended early and the field took them.
    for (const token& word : split_words(line.substr(0, field_end), name_at)) {
      if (is_number(word.text)) {
        return "the name is shorter than 14 characters";
      }
    }
    // At most one word follows the numbers, as units would, so numbers are missing. Past this test
    // rest[numbers] exists and can be quoted.
    if (numbers == rest.size() || numbers + 1 == rest.size()) {
      return "too few numbers (three or six coefficients)";
    }
    return "text where a number should be: \"" + shown(rest[numbers].text) + "\"";
  }
  if (numbers == rest.size()) {
    return "no units after the coefficients";
  }
  return "it matches neither channel line form";
}

void observe_line(calibration_check& check, const line_report& report) {
  const bool piece = report.text.size() == longest_piece && report.text.back() != '\n';
  // A long line arrives as several reports with the same line number; remembering that number
  // limits this to one finding per line.
  if (piece && check.long_line_reported != report.line_number) {
    check.long_line_reported = report.line_number;
    add(check, report.line_number, "line longer than 199 characters: read in pieces of 199");
  }
  switch (report.kind) {
    case line_kind::section_header:
      check.sections.push_back({report.section, report.line_number, {}});
      break;
    case line_kind::channel:
      observe_channel(check, report);
      break;
    case line_kind::out_of_range:
      add(check, report.line_number,
          format_message("Channel number %X out of range.", report.number));
      break;
    case line_kind::other: {
      // Only a line that ends a section is examined, so titles and comments elsewhere raise
      // nothing. The message relies on such a report coming after a section header, since it reads
      // sections.back().
      if (report.in_section_before) {
        const std::string reason = failed_channel_line_reason(report.text);
        if (!reason.empty()) {
          add(check, report.line_number,
              format_message("line ends section %s but looks like a channel line: %s",
                             check.sections.back().subsystem.c_str(), reason.c_str()));
        }
      }
      break;
    }
    case line_kind::end_marker:
      break;
  }
  if (report.kind == line_kind::other || report.kind == line_kind::section_header) {
    char word[41];
    // The width 40 leaves room for the final 0 in word. A blank line yields no word and is not
    // kept. finish_check searches these words for names that differ only in case.
    if (std::sscanf(report.text.c_str(), "%40s", word) == 1) {
      check.first_words.emplace_back(word);
    }
  }
}

void finish_check(calibration_check& check, const std::vector<std::string>& subsystems) {
  for (const std::string& subsystem : subsystems) {
    bool found = false;
    for (const checked_section& section : check.sections) {
      // An exact match is enough, even if the section has no channels.
      found = found || section.subsystem == subsystem;
    }
    if (found) {
      continue;
    }
    std::string text = "no section for subsystem " + subsystem;
    for (const std::string& word : check.first_words) {
      if (same_ignoring_case(word, subsystem)) {
        text += " (a line starts with " + word + "; names are compared case-sensitively)";
        break;
      }
    }
    add(check, 0, text);
  }
}

void write_findings(std::FILE* out, const std::string& file_name, const calibration_check& check) {
  for (const check_finding& finding : check.findings) {
    if (finding.line > 0) {
      std::fprintf(out, "%s:%d: warning: %s\n", file_name.c_str(), finding.line,
                   finding.text.c_str());
    } else {
      std::fprintf(out, "%s: warning: %s\n", file_name.c_str(), finding.text.c_str());
    }
  }
}

void write_loaded_summary(std::FILE* out, const std::string& file_name,
                          const calibration_check& check,
                          const std::vector<std::string>& subsystems) {
  // Follows the order of the requested names. A subsystem with several sections gets one heading
  // for each, and replaced channels stay listed with the line that replaced them.
  for (const std::string& subsystem : subsystems) {
    bool found = false;
    for (const checked_section& section : check.sections) {
      if (section.subsystem != subsystem) {
        continue;
      }
      found = true;
      std::fprintf(out, "subsystem %s: section at %s:%d, %zu channel%s\n", subsystem.c_str(),
                   file_name.c_str(), section.line, section.channels.size(),
                   section.channels.size() == 1 ? "" : "s");
      for (const checked_channel& channel : section.channels) {
        const auto& c = channel.coefficients;
        // 17 significant digits are enough to read back exactly the same double.
        std::fprintf(out,
                     "  channel %02X line %d: name \"%s\" units \"%s\" "
                     "c0..c5 %.17g %.17g %.17g %.17g %.17g %.17g",
                     channel.number, channel.line, shown(channel.name).c_str(),
                     shown(channel.units).c_str(), c[0], c[1], c[2], c[3], c[4], c[5]);
        if (channel.replaced_at > 0) {
          std::fprintf(out, " (replaced at line %d)", channel.replaced_at);
        }
        std::fputc('\n', out);
      }
    }
    if (!found) {
      std::fprintf(out, "subsystem %s: no section\n", subsystem.c_str());
    }
  }
}

}  // namespace kalvero
