#pragma once

#include <cstdio>

#include "cli/command_line.hpp"
#include "common/failure.hpp"
#include "run/run_plan.hpp"

namespace kalvero {

// The calibration check of the command line: its report goes to out
// (standard output, never -o), refused onto the files it reads. Returns true
// when nothing was found.
bool run_lint(const run_settings& settings, std::FILE* out);

// What the command line asks of the run plan.
run_request conversion_request(const run_settings& settings);

// Standard error, where the warnings go, onto a file the run reads (a
// regular file or a block device): "Standard error is the WHAT.", before
// the first warning (the calibration's, as it is loaded) could change it;
// the message itself then goes to the terminal, if any, not into the file.
void refuse_warnings_onto_inputs(const run_settings& settings);

// One whole run of the command line's request (run_checked_outputs: the
// request was checked as its arguments were parsed), a NetCDF file made by
// make_netcdf. Throws run_failure with the finished message on any
// failure. Returns the exit status: 0, or 3 when a checked limit reached a
// red class.
int run_conversion(const run_settings& settings, const warning_sink& warnings,
                   netcdf_maker make_netcdf = nullptr);

}  // namespace kalvero
