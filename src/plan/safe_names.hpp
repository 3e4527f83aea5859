#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plan/column_plan.hpp"

namespace kalvero {

// The columns' names as the NetCDF file's variables, Python's tables and the
// files that name a column by name (derived channels, states) all write them.
// A channel's name made safe for netCDF and Python: letters, digits and _,
// starting with a letter (channel_NN where nothing of the name is left).
std::string netcdf_safe_name(const std::string& name, std::uint8_t channel);

// The variables' names: each column's name made safe for netCDF and Python
// (letters, digits and _, starting with a letter) and unique among them and
// "time", with every > 0 each followed by _min, _mean and _max.
std::vector<std::string> netcdf_variable_names(const column_plan& plan, std::int64_t every);

}  // namespace kalvero
