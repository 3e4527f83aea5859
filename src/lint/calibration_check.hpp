#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calibration/calibration_loader.hpp"

namespace kalvero {

// One thing a user should look at before trusting a conversion.
struct check_finding {
  long long line = 0;  // physical line of the calibration file; 0: the file as a whole
  std::string text;
};

struct checked_channel {
  unsigned int number = 0;
  std::string name;
  std::string units;
  std::array<double, 6> coefficients{};  // c0..c5
  long long line = 0;
  long long replaced_at = 0;  // line of a later definition, or 0
};

struct checked_section {
  std::string subsystem;
  long long line = 0;
  std::vector<checked_channel> channels;
};

// What the calibration check learns from the loader's line reports. It keeps
// what it reports and a fixed amount besides, whatever the file's length.
struct calibration_check {
  std::vector<std::string> subsystems;  // the requested ones, for the case hints
  std::vector<check_finding> findings;
  std::vector<checked_section> sections;    // requested ones, in file order
  std::array<long long, 256> defined_at{};  // line of each channel's current definition
  // Where each channel's current definition stands in sections.
  std::array<std::pair<std::size_t, std::size_t>, 256> defined_in{};
  // The channel that currently holds each name, of those defined.
  std::unordered_map<std::string, unsigned int> channel_named;
  std::vector<std::string> case_hints;  // per subsystem: a first word equal but for case
  // A line that may be the first piece of a longer one: where its finding goes.
  long long piece_line = 0;
  std::size_t piece_findings = 0;
  long long long_line_reported = 0;
  std::size_t piece_column = 0;  // columns of the line before this piece
  // A requested section that a blank line, a comment or a broken channel line
  // ended; channel lines after it are not read.
  long long section_ended_at = 0;
  std::string ended_section;
};

calibration_check make_calibration_check(const std::vector<std::string>& subsystems);

// Feeds one report of the loader (a line or a piece of one) to the check.
void observe_line(calibration_check& check, const line_report& report);

// After the load: the requested subsystems that no section answered.
void finish_check(calibration_check& check, const std::vector<std::string>& subsystems);

// Why a line that ended a section looks like a channel line that failed to
// match, or an empty text when it does not look like one.
std::string failed_channel_line_reason(const std::string& line);

}  // namespace kalvero
