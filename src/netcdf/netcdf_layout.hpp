#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "limits/limits_file.hpp"
#include "plan/column_plan.hpp"
#include "plan/safe_names.hpp"
#include "wod/wod_input.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// What a NetCDF-4 file of the records says besides its values.
struct netcdf_facts {
  std::string title;     // "KALVERO conversion of file NAME"
  std::string source;    // the input file, or the files of a merge
  std::string history;   // the program and its version
  std::string sections;  // the subsystems given (else those that calibrate a column), as a list
};

// The facts of a run of files (one, or those merged) and subsystems.
netcdf_facts netcdf_facts_of(const std::vector<std::string>& files,
                             const std::vector<std::string>& subsystems,
                             const accepted_input& input, const column_plan& plan);

// One attribute: text, a 32- or 64-bit whole number, or float64 numbers.
struct netcdf_attribute {
  enum class kind { text, int32, int64, float64 };
  std::string key;
  kind type = kind::text;
  std::string text;
  long long whole = 0;
  std::vector<double> numbers;
};

// One variable along time: the time coordinate (64-bit seconds), or a
// column's values (float64; the 16-bit counts of a raw plan's rows), or a
// sample's min, mean or max of a column.
struct netcdf_variable {
  std::string name;
  bool is_time = false;
  bool counts = false;     // 16-bit counts, not float64
  bool shuffle = false;    // whole numbers: shuffled before deflate, their high bytes alike
  std::size_t column = 0;  // the plan's
  std::vector<netcdf_attribute> attributes;
};

// Every variable and attribute of a file, in order: time, then each
// column's (or each column's three), then the file's own.
struct netcdf_layout {
  std::vector<netcdf_variable> variables;
  std::vector<netcdf_attribute> globals;
};

// With every > 0 a file of samples; limits (or none) gives the bounds and
// persistence of each column it checks, as attributes limit_red_low,
// limit_yellow_low, limit_yellow_high, limit_red_high, limit_persistence.
netcdf_layout make_netcdf_layout(const column_plan& plan, const wod_header& header,
                                 std::int64_t every, const limits_table* limits,
                                 const netcdf_facts& facts);

// A derived channel's variable: its float64 values, from column of the
// block's values (the operators'), with long_name, units and expression.
netcdf_variable derived_netcdf_variable(const std::string& name, const std::string& units,
                                        const std::string& expression, std::size_t column);

}  // namespace kalvero
