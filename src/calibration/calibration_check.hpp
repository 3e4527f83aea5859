#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"

namespace kalvero {

// One thing a user should look at before trusting a conversion.
struct check_finding {
  int line = 0;  // physical line of the calibration file; 0: the file as a whole
  std::string text;
};

struct checked_channel {
  unsigned int number = 0;
  std::string name;
  std::string units;
  std::array<double, 6> coefficients{};  // c0..c5
  int line = 0;
  int replaced_at = 0;  // line of a later definition, or 0
};

struct checked_section {
  std::string subsystem;
  int line = 0;
  std::vector<checked_channel> channels;
};

// What the calibration check learns from the loader's line reports.
struct calibration_check {
  std::vector<check_finding> findings;
  std::vector<checked_section> sections;  // in file order
  std::array<int, 256> defined_at{};      // line of each channel's current definition
  std::vector<std::string> first_words;   // of the lines that are not channel lines
  int long_line_reported = 0;
};

// Feeds one report of the loader (a line or a piece of one) to the check.
void observe_line(calibration_check& check, const line_report& report);

// After the load: the requested subsystems that no section answered.
void finish_check(calibration_check& check, const std::vector<std::string>& subsystems);

// Why a line that ended a section looks like a channel line that failed to
// match, or an empty text when it does not look like one.
std::string failed_channel_line_reason(const std::string& line);

// "FILE:LINE: warning: TEXT" lines for every finding.
void write_findings(std::FILE* out, const std::string& file_name, const calibration_check& check);

// What was loaded: each requested subsystem's sections and their channels.
void write_loaded_summary(std::FILE* out, const std::string& file_name,
                          const calibration_check& check,
                          const std::vector<std::string>& subsystems);

}  // namespace kalvero
