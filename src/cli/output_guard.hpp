#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace kalvero {

// Whether an output of this file type, when it is the input or the calibration
// file, would destroy it: true for regular files and block devices.
bool output_may_destroy(mode_t mode);

// Refuses an output that is the input (input may be null) or the calibration
// file: "Output file NAME is the input file." for -o, "Standard output is the
// input file." otherwise (to_file false); likewise for the calibration file.
// Nothing is opened or written: the output is checked where it stands.
void refuse_output_over_own_files(const std::string& output_file, bool to_file,
                                  const std::string& calibration_file, std::FILE* input);

// The same for the report file: "Report file NAME is the input file.".
void refuse_report_over_own_files(const std::string& report_file,
                                  const std::string& calibration_file, std::FILE* input);

}  // namespace kalvero
