#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "common/failure.hpp"

namespace kalvero {

// Fills the table from the sections of the named subsystems, up to the NOTES
// marker or the end of the file. Throws run_failure if the file cannot be
// opened or read.
void load_calibration(const std::string& file_name, const std::vector<std::string>& subsystems,
                      channel_table& table, const warning_sink& warnings);

// The same from an open text stream; file_name is for the messages only.
void load_calibration_stream(std::FILE* file, const std::string& file_name,
                             const std::vector<std::string>& subsystems, channel_table& table,
                             const warning_sink& warnings);

// One line (at most 199 characters, newline kept) of the calibration text.
// in_section carries over from line to line; returns false at the NOTES marker.
bool apply_calibration_line(const char* line, const std::vector<std::string>& subsystems,
                            bool& in_section, channel_table& table, const warning_sink& warnings);

}  // namespace kalvero
