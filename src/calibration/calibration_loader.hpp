#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "common/failure.hpp"

namespace kalvero {

// A run takes 1 to 9 subsystem names.
inline constexpr std::size_t max_subsystems = 9;

// Throws a usage failure for a count of names a run cannot take: "No
// subsystem names specified." or "Too many subsystems specified.".
void check_subsystem_count(std::size_t count);

// The loader's fixed widths: a line is read in pieces of at most this many
// characters, and a channel line's name and units fields take this many.
inline constexpr std::size_t longest_piece = 199;
inline constexpr std::size_t name_width = 14;
inline constexpr std::size_t units_width = 14;

// What the loader made of one line (or one piece of a longer line), for the
// calibration check to explain.
enum class line_kind {
  channel,         // a channel line, stored
  out_of_range,    // a channel line whose number the table cannot hold
  section_header,  // opened a requested section
  other,           // anything else (ended a section, if one was open)
  end_marker,      // NOTES: nothing after it is read
};

struct line_report {
  long long line_number = 0;  // physical line, from 1; every piece of a long line shares it
  std::string text;           // the piece as read, newline kept, up to a NUL byte
  std::string bytes_read;     // all of the piece, where a NUL byte cut text short
  bool in_section_before = false;
  line_kind kind = line_kind::other;
  // For channel lines:
  unsigned int number = 0;
  bool six_coefficient_form = false;
  bool redefined = false;
  std::string raw_name;                  // the 14 characters as scanned
  std::string raw_units;                 // as scanned, trailing white space kept
  std::string name;                      // as stored
  std::string units;                     // as stored
  std::array<double, 6> coefficients{};  // c0..c5
  std::string section;                   // for a section header: its first word
};

// Receives a report of every piece read, in file order.
using line_observer = std::function<void(const line_report&)>;

// Fills the table from the sections of the named subsystems, up to the NOTES
// marker or the end of the file, then warns of each named subsystem that has
// no section ("No section NAME in calibration file FILE."). Throws run_failure if the file cannot
// be opened or read.
void load_calibration(const std::string& file_name, const std::vector<std::string>& subsystems,
                      channel_table& table, const warning_sink& warnings,
                      const line_observer& observer = nullptr);

// The same from an open text stream; file_name is for the messages only.
void load_calibration_stream(std::FILE* file, const std::string& file_name,
                             const std::vector<std::string>& subsystems, channel_table& table,
                             const warning_sink& warnings, const line_observer& observer = nullptr);

// Whether a line matches one of the two channel line forms, as a line inside a
// requested section is tried.
bool is_channel_line(const char* line);

// The section a reading of the calibration text is in, from line to line:
// none, or that of the subsystem numbered index.
struct open_section {
  bool open = false;
  std::size_t index = 0;
};

// One line (at most 199 characters, newline kept) of the calibration text.
// section carries over from line to line; returns false at the NOTES marker.
// report, if given, receives what the line was taken for; sections_found, if
// given, is set for each subsystem whose section the line opens.
bool apply_calibration_line(const char* line, const std::vector<std::string>& subsystems,
                            open_section& section, channel_table& table,
                            const warning_sink& warnings, line_report* report = nullptr,
                            std::vector<bool>* sections_found = nullptr);

}  // namespace kalvero
