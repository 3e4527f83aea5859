/*
 * Collects findings about a calibration file from reports of its lines, fed one at a time in file
 * order. make_calibration_check sets up the state, observe_line takes each report, and
 * finish_check adds the requested subsystems that got no section. The state carries what one line
 * cannot tell: the sections and channels so far, who holds a name, where a section ended, and how
 * far into a long line the reading is. Problems become findings rather than exceptions, so one
 * line can yield several.
 */
#include "lint/calibration_check.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "calibration/channel_table.hpp"
#include "lint/line_reading.hpp"

namespace kalvero {

namespace {

void add(calibration_check& check, long long line, std::string text) {
  check.findings.push_back({line, std::move(text)});
}

// Names and units go into the CSV as they are: CSV readers expect UTF-8.
void check_utf8(calibration_check& check, const line_report& report, const char* what,
                const std::string& text, std::size_t column_of_text) {
  // A character broken off at the end of the text is told apart from a wrong byte, since the
  // field's fixed width can cut a valid character in two; converting the file would not cure that.
  bool cut = false;
  const std::size_t at = first_non_utf8(text, cut);
  if (at == std::string::npos) {
    return;
  }
  if (cut) {
    add(check, report.line_number,
        format_message("%s \"%s\" ends in part of a character at column %zu: the field holds 14 "
                       "bytes",
                       what, shown_ascii(text).c_str(), column_of_text + at));
    return;
  }
  // The offset counts from 0 and column_of_text from 1, so their sum is a column counted from 1.
  add(check, report.line_number,
      format_message("%s \"%s\" is not UTF-8: byte 0x%02X at column %zu (convert the file, for "
                     "example with iconv -f latin1 -t utf-8)",
                     what, shown_ascii(text).c_str(), static_cast<unsigned char>(text[at]),
                     column_of_text + at));
}

const char* count_word(std::size_t count) {
  static const char* const words[] = {"zero", "one",   "two",   "three", "four", "five",
                                      "six",  "seven", "eight", "nine",  "ten"};
  return count < std::size(words) ? words[count] : "many";
}

// Units that begin with a number: the line has more numbers than its form
// takes, and the rest went into the units.
void check_number_count(calibration_check& check, const line_report& report) {
  // The leading numbers of the units are the surplus. With three coefficients and units "4.0 V",
  // extra is 1 and the finding says "four numbers", with the three that were taken as c0..c2. If
  // the units hold nothing but numbers, it adds that there are none.
  const std::vector<token> unit_words = split_words(report.raw_units, 0);
  std::size_t extra = 0;
  while (extra < unit_words.size() && is_number(unit_words[extra].text)) {
    ++extra;
  }
  if (extra == 0) {
    return;
  }
  const std::size_t taken = report.six_coefficient_form ? 6 : 3;
  const std::string line = without_line_end(report.text);
  // The coefficients are quoted as the line writes them, from the words after the name field, not
  // printed back from the parsed doubles.
  const std::vector<token> words = split_words(line, name_start(line) + name_width);
  std::string read_as;
  for (std::size_t i = 0; i < taken && i < words.size(); ++i) {
    read_as += (i > 0 ? " " : "") + words[i].text;
  }
  add(check, report.line_number,
      format_message("%s numbers%s: read as %s = %s with units \"%s\"", count_word(taken + extra),
                     extra == unit_words.size() ? " and no units" : "",
                     report.six_coefficient_form ? "c5..c0" : "c0..c2", read_as.c_str(),
                     shown(report.units).c_str()));
}

// The name must not be empty, as its last character is looked at. One control character is enough
// for a finding; the loop stops there so that a name gives at most one of this sort.
void check_name(calibration_check& check, const line_report& report) {
  const std::string& name = report.raw_name;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      add(check, report.line_number,
          format_message("name \"%s\" holds a control character", shown(name).c_str()));
      break;
    }
  }
  // "21 BATT TEMP    -40.0 ..." reads the name "BATT TEMP    -" and c0 = +40.
  const std::size_t after = name_start(report.text) + name_width;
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
  // Units shorter than the field's width cannot have been cut. A full field may be an exact fit,
  // so the line is searched behind it: blanks alone mean nothing was lost.
  if (report.raw_units.size() < name_width) {
    return;
  }
  const std::string line = without_line_end(report.text);
  const std::size_t at = line.find(report.raw_units, name_start(line) + name_width);
  if (at == std::string::npos) {
    return;
  }
  for (std::size_t i = at + report.raw_units.size(); i < line.size(); ++i) {
    if (!is_blank(line[i])) {
      add(check, report.line_number,
          format_message("units cut to 14 characters: \"%s\" (the line goes on with \"%s\")",
                         shown(report.units).c_str(), shown(line.substr(i)).c_str()));
      return;
    }
  }
}

void check_polynomial(calibration_check& check, const line_report& report) {
  // Coefficients come first: one that is not finite would spoil the values too, and the finding
  // should name the cause. One finding per channel is enough, so both loops return at the first.
  for (int k = 0; k < 6; ++k) {
    if (!std::isfinite(report.coefficients[k])) {
      add(check, report.line_number,
          format_message("channel %02X: coefficient c%d is %s", report.number, k,
                         not_finite_text(report.coefficients[k])));
      return;
    }
  }
  // Far below the largest double, no count can give a value that is not finite.
  if (polynomial_bound(report.coefficients) < 1e300) {
    return;
  }
  // All 65536 counts are tried in rising order, so the finding names the lowest count that fails.
  // The counter is wider than 16 bits because a 16-bit one would wrap at 0xFFFF and the loop would
  // not end.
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

void check_duplicate_name(calibration_check& check, const line_report& report) {
  // The name passes to the newest channel even after a finding. If 0A, 0B and 0C share one name,
  // 0B is reported against 0A, and 0C against 0B. A channel redefined under its own name is no
  // duplicate.
  const auto holder = check.channel_named.find(report.name);
  if (holder != check.channel_named.end() && holder->second != report.number) {
    add(check, report.line_number,
        format_message("name \"%s\" is channel %02X's too (line %lld): the CSV gets two columns "
                       "of one name",
                       shown(report.name).c_str(), holder->second,
                       check.defined_at[holder->second]));
  }
  check.channel_named[report.name] = report.number;
}

void observe_channel(calibration_check& check, const line_report& report) {
  if (report.redefined) {
    // The old line and place must be read before they are overwritten further down. The replaced
    // entry stays in its section, marked with the line that replaced it.
    const long long before = check.defined_at[report.number];
    add(check, report.line_number,
        format_message("Channel %02X redefined. (defined before at line %lld)", report.number,
                       before));
    const auto [section, channel] = check.defined_in[report.number];
    checked_channel& replaced = check.sections[section].channels[channel];
    replaced.replaced_at = report.line_number;
    // The old name is released before the duplicate check: if 05 goes from "A" to "B", a later
    // channel may be called "A" without a finding. It is released only if 05 still holds it, since
    // another channel may have taken it over.
    const auto holder = check.channel_named.find(replaced.name);
    if (holder != check.channel_named.end() && holder->second == report.number) {
      check.channel_named.erase(holder);
    }
  }
  check.defined_at[report.number] = report.line_number;
  check_name(check, report);
  check_utf8(check, report, "name", report.raw_name, name_start(report.text) + 1);
  check_units(check, report);
  const std::size_t units_at =
      report.text.find(report.raw_units, name_start(report.text) + name_width);
  check_utf8(check, report, "units", report.raw_units, units_at + 1);
  check_number_count(check, report);
  check_duplicate_name(check, report);
  check_polynomial(check, report);
  // A channel line is read only inside a section, so one has been opened.
  checked_section& section = check.sections.back();
  // The place is kept as two indexes, since pointers would dangle when the vectors grow. It is
  // noted before the push, when the size is still the index that the new entry will get.
  check.defined_in[report.number] = {check.sections.size() - 1, section.channels.size()};
  section.channels.push_back(
      {report.number, report.name, report.units, report.coefficients, report.line_number, 0});
}

bool is_blank_line(const std::string& text) {
  for (const char c : text) {
    if (!is_blank(c)) {
      return false;
    }
  }
  return true;
}

// A line whose first word starts with a letter or digit may be the title of a
// section that was not requested; anything else is a comment or a slip.
bool starts_with_title_word(const std::string& text) {
  for (const char c : text) {
    if (!is_blank(c)) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0;
    }
  }
  return false;
}

// A requested section ended by a blank line, a comment or a broken channel
// line: channel lines that follow are not read, and the first is reported.
void follow_section_end(calibration_check& check, const line_report& report,
                        bool looks_like_channel) {
  if (report.kind == line_kind::section_header) {
    check.section_ended_at = 0;
    return;
  }
  if (report.kind != line_kind::other) {
    return;
  }
  // This line ended the section. Its number is kept unless a title seems to start here, because
  // channel lines under another title are skipped rightly. 0 means that there is nothing to watch
  // for.
  if (report.in_section_before) {
    check.section_ended_at = 0;
    if (looks_like_channel || is_blank_line(report.text) || !starts_with_title_word(report.text)) {
      check.section_ended_at = report.line_number;
      check.ended_section = check.sections.back().subsystem;
    }
    return;
  }
  if (check.section_ended_at == 0) {
    return;
  }
  if (is_channel_line(report.text.c_str()) || !failed_channel_line_reason(report.text).empty()) {
    add(check, report.line_number,
        format_message("channel line not read: section %s ended at line %lld",
                       check.ended_section.c_str(), check.section_ended_at));
    check.section_ended_at = 0;
  } else if (!is_blank_line(report.text) && starts_with_title_word(report.text)) {
    check.section_ended_at = 0;  // another section's title
  }
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed: tolower is undefined for a negative char, which bytes above 0x7F can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// An empty result means that the line does not look like a channel line; any other text is the
// first reason found, so the order of the tests decides what the user reads. To look like one, a
// line needs a hexadecimal first word and, behind it, a number or a decimal comma.
std::string failed_channel_line_reason(const std::string& text) {
  const std::string line = without_line_end(text);
  const std::vector<token> words = split_words(line, 0);
  if (words.size() < 2 || !is_hex_number(words[0].text)) {
    return "";
  }
  bool any_number = false;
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
  // The blanks before a name are skipped: a blank name takes what follows.
  std::size_t number_end = 0;
  while (number_end < line.size() && !is_blank(line[number_end])) {
    ++number_end;
  }
  // A gap of more than 14 blanks after the channel number has room for a whole blank name.
  if (name_at - number_end > name_width) {
    return "the name is blank (the 14 characters after the blanks, \"" +
           shown(line.substr(name_at, name_width)) + "\", are taken as the name)";
  }
  if (line.size() <= field_end) {
    return "the name is shorter than 14 characters";
  }
  const std::vector<token> rest = split_words(line, field_end);
  std::size_t numbers = 0;
  while (numbers < rest.size() && is_number(rest[numbers].text)) {
    ++numbers;
  }
  // In "21 BATT 1.0 2.0 3.0 V" the 14 characters from "BATT" on run into "3.0", leaving fewer than
  // three numbers behind the field. The numbers found inside the field show that the short name is
  // at fault, not the coefficients.
  if (numbers < 3) {
    // Numbers inside the name field: the name ended early and the field took them.
    for (const token& word : split_words(line.substr(0, field_end), name_at)) {
      if (is_number(word.text)) {
        return "the name is shorter than 14 characters";
      }
    }
    // Numbers up to the end, or up to one last word that can be the units, mean that coefficients
    // are missing. More words than that point to text among the numbers, and the first such word
    // is quoted.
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

calibration_check make_calibration_check(const std::vector<std::string>& subsystems) {
  calibration_check check;
  check.subsystems = subsystems;
  // One hint per subsystem at the same index, empty until a line that differs in case is seen; the
  // two vectors must keep the same length.
  check.case_hints.resize(subsystems.size());
  return check;
}

void observe_line(calibration_check& check, const line_report& report) {
  // A piece of 199 characters without its newline is a long line only when
  // the line goes on: a last line of exactly 199 characters is read whole.
  if (report.line_number == check.piece_line && check.long_line_reported != report.line_number) {
    // For a line of 450 characters the first piece is noted below, the second brings this finding
    // and the third is silent. It is inserted where the findings stood before the first piece, so
    // it precedes those that the pieces caused.
    check.long_line_reported = report.line_number;
    check.findings.insert(
        check.findings.begin() + static_cast<std::ptrdiff_t>(check.piece_findings),
        {report.line_number, "line longer than 199 characters: read in pieces of 199"});
  }
  const std::string& piece = report.bytes_read.empty() ? report.text : report.bytes_read;
  // This test must follow the one above, or a first piece would at once count as its own
  // continuation. Another full piece of the same line leaves the noted position alone.
  if (piece.size() == longest_piece && piece.back() != '\n' &&
      report.line_number != check.piece_line) {
    check.piece_line = report.line_number;
    check.piece_findings = check.findings.size();
  }
  // The loader reads a line only up to a NUL byte: the rest is dropped unread.
  if (!report.bytes_read.empty()) {
    add(check, report.line_number,
        format_message("NUL byte at column %zu: the line is read only up to it, as \"%s\"",
                       check.piece_column + report.text.size() + 1,
                       shown(without_line_end(report.text)).c_str()));
  }
  // Counts the bytes of the line before the next piece, and must change after the NUL finding has
  // used it: a NUL behind 3 characters of a second piece is at column 199 + 3 + 1 = 203.
  check.piece_column =
      !piece.empty() && piece.back() == '\n' ? 0 : check.piece_column + piece.size();
  bool looks_like_channel = false;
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
      // Outside a section a broken channel line is not reported here; follow_section_end decides
      // whether it belongs to a section that ended early.
      if (report.in_section_before) {
        const std::string reason = failed_channel_line_reason(report.text);
        looks_like_channel = !reason.empty();
        if (looks_like_channel) {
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
  follow_section_end(check, report, looks_like_channel);
  if (report.kind == line_kind::other) {
    char word[41];
    // The width of 40 leaves room for the terminating NUL in word. A blank line converts nothing,
    // so word is not read then. The first spelling found is kept.
    if (std::sscanf(report.text.c_str(), "%40s", word) == 1) {
      for (std::size_t i = 0; i < check.subsystems.size(); ++i) {
        if (check.case_hints[i].empty() && same_ignoring_case(word, check.subsystems[i])) {
          check.case_hints[i] = word;
        }
      }
    }
  }
}

void finish_check(calibration_check& check, const std::vector<std::string>& subsystems) {
  for (const std::string& subsystem : subsystems) {
    bool found = false;
    for (const checked_section& section : check.sections) {
      found = found || section.subsystem == subsystem;
    }
    if (found) {
      continue;
    }
    std::string text = "no section for subsystem " + subsystem;
    for (std::size_t i = 0; i < check.subsystems.size(); ++i) {
      if (check.subsystems[i] == subsystem && !check.case_hints[i].empty()) {
        text += " (a line starts with " + check.case_hints[i] +
                "; names are compared case-sensitively)";
        break;
      }
    }
    add(check, 0, text);
  }
}

}  // namespace kalvero
