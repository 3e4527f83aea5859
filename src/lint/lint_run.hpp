#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/file_handle.hpp"
#include "limits/limits_file.hpp"
#include "lint/calibration_check.hpp"

namespace kalvero {

// What the calibration check is asked to look at.
struct lint_request {
  std::string calibration_file;
  std::vector<std::string> subsystems;
  std::string input_file;  // may be empty: the calibration alone
  bool check_length = false;
  std::string limits_file;  // may be empty: no limits to check
};

// What it found: in the calibration file, and of the WOD file's header and
// its uncalibrated channels.
struct lint_findings {
  calibration_check check;
  file_handle input;  // open, for the caller's checks of the output
  std::vector<std::string> input_findings;
  // Of the limits file: channels that no requested section calibrates, or
  // that the WOD file does not hold, each with its line.
  std::vector<check_finding> limits_findings;
};

// Loads the calibration as a conversion would and checks it, then the WOD
// file's header, if one is given. Throws run_failure when a file cannot be
// opened or read.
lint_findings check_calibration_files(const lint_request& request);

// Refuses the report on standard output onto a file the check reads: the
// WOD file it opened, or the calibration file.
void refuse_report_onto_files_read(const lint_request& request, const lint_findings& found);

// Writes every diagnostic ("FILE:LINE: warning: TEXT"), then what was loaded;
// returns true when nothing was found. Throws run_failure when out cannot be
// written.
bool write_lint_report(std::FILE* out, const lint_request& request, const lint_findings& found);

}  // namespace kalvero
