#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kalvero {

// Whether an output of this file type, when it is the input or the calibration
// file, would destroy it: true for regular files and block devices.
bool output_may_destroy(mode_t mode);

// Refuses an output that is the input (input may be null) or the calibration
// file: "Output file NAME is the input file." for -o, "Standard output is the
// input file." otherwise (to_file false); likewise for the calibration file.
// Nothing is opened or written: the output is checked where it stands. The
// files of a merge are inputs too.
void refuse_output_over_own_files(const std::string& output_file, bool to_file,
                                  const std::string& calibration_file, std::FILE* input,
                                  const std::vector<struct stat>& merged_inputs = {});

// The same for the report file: "Report file NAME is the input file.".
void refuse_report_over_own_files(const std::string& report_file,
                                  const std::string& calibration_file, std::FILE* input,
                                  const std::vector<struct stat>& merged_inputs = {});

}  // namespace kalvero
