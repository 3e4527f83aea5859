#pragma once

#include "cli/command_line.hpp"
#include "common/failure.hpp"

namespace kalvero {

// One whole conversion: calibration, input, output, header, records, close.
// Throws run_failure with the finished message on any failure.
void run_conversion(const run_settings& settings, const warning_sink& warnings);

}  // namespace kalvero
