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

// A channel as a file that names columns may name it: by its name made safe
// as the netCDF variables of a plan of every channel name it, and by its
// number (@NN names the first column of channel NN).
struct safe_channel_name {
  std::string name;
  std::uint8_t channel = 0;
};
std::vector<safe_channel_name> safe_channel_names(const column_plan& every_channel);

// The edits (a character put in, left out or changed) that turn a into b:
// how near a name is to a known one, for a message that names the nearest.
std::size_t name_distance(const std::string& a, const std::string& b);

}  // namespace kalvero
