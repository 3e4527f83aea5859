#pragma once

#include <cstdio>

#include "cli/command_line.hpp"
#include "common/failure.hpp"

namespace kalvero {

// The calibration check of the command line: its report goes to out
// (standard output, never -o), refused onto the files it reads. Returns true
// when nothing was found.
bool run_lint(const run_settings& settings, std::FILE* out);

// One whole conversion: calibration, input (- is standard input), output (-o;
// - or none is standard output), header, records, close. The output is
// created or truncated only once the input is accepted and every option
// resolved against it. Throws run_failure with the finished message on any
// failure.
// Returns the exit status: 0, or 3 when a checked limit reached a red class.
int run_conversion(const run_settings& settings, const warning_sink& warnings);

}  // namespace kalvero
