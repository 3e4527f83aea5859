#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "common/failure.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// What one output column holds, decided once from the WOD header and the
// calibration: everything after the plan reads the plan, not the calibration.
struct plan_column {
  std::uint8_t channel = 0;
  std::string name;
  std::string units;
  std::array<double, 6> coefficients{};  // c0..c5
  bool uncalibrated = false;             // the default: raw counts under Unknown%02X
};

// The columns in header order; a channel repeated in the header is repeated here.
struct column_plan {
  std::vector<plan_column> columns;
};

// The one place where "Uncalibrated channel NN" is written: once per channel,
// in header order, before any CSV text. The table is only read.
column_plan make_column_plan(const wod_header& header, const channel_table& table,
                             const warning_sink& warnings);

}  // namespace kalvero
