#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lint/calibration_check.hpp"

namespace kalvero {

// "FILE:LINE: warning: TEXT" lines for every finding.
void write_findings(std::FILE* out, const std::string& file_name, const calibration_check& check);

// What was loaded: each requested subsystem's sections and their channels.
void write_loaded_summary(std::FILE* out, const std::string& file_name,
                          const calibration_check& check,
                          const std::vector<std::string>& subsystems);

}  // namespace kalvero
