#include "calibration/calibration_loader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

channel_form scan_channel_line(const char* line, channel_line& parsed) {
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
  char word[41];
  if (std::sscanf(line, "%40s", word) == 1) {
    for (std::size_t i = 0; i < subsystems.size(); ++i) {
      if (subsystems[i] == word) {
        in_section = true;
        section.index = i;
        if (sections_found != nullptr) {
          (*sections_found)[i] = true;
        }
        if (report != nullptr) {
          report->kind = line_kind::section_header;
          report->section = word;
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
