#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "common/failure.hpp"
#include "format/value_formatter.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// One item of a --pick list: a channel, or a range of them.
struct picked_range {
  std::uint8_t first = 0;
  std::uint8_t last = 0;  // first for a single channel
};

// Which columns a conversion writes, and what their values are.
struct column_choice {
  bool pick_all = true;
  std::vector<picked_range> picked;  // as listed, when not pick_all
  bool raw = false;                  // raw counts as integers, units "counts"
};

// What one output column holds, decided once from the WOD header, the
// calibration and the choice: everything after the plan reads the plan, not
// the calibration.
struct plan_column {
  std::uint8_t channel = 0;
  std::string name;
  std::string units;
  std::array<double, 6> coefficients{};  // c0..c5 of the values written
  bool uncalibrated = false;             // the default: raw counts under Unknown%02X
  bool raw_count = false;                // the count itself as an integer, not "%lf"
  std::size_t position = 0;              // the sample's place in a record
  // The channel's own polynomial and units, kept under --raw: a limits file
  // gives its bounds in them.
  std::array<double, 6> calibration{};
  std::string calibrated_units{};
  std::string section{};  // the subsystem whose section calibrates it; empty: none
};

// Where each column's sample stands in a record, and its polynomial, in
// column order: what the consumers of records read.
struct column_sources {
  std::vector<std::size_t> positions;
  std::vector<std::array<double, 6>> coefficients;
  bool raw = false;  // raw counts, not values
};

// A column an operator appends to a block's values (pipeline/block_operators):
// made from the columns before it, not read from a record.
struct added_column {
  std::string name;
  std::string units;
};

// The columns in header order; a channel repeated in the header is repeated
// here. The operators' columns follow them, in the operators' order.
struct column_plan {
  std::vector<plan_column> columns;
  column_sources sources;  // of the columns, made with them
  std::vector<added_column> added;
};

// Warns "Uncalibrated channel NN" once per channel written, in header order,
// before any output. The table is only read. Throws a bad_argument failure
// when a listed channel is not in the file.
column_plan make_column_plan(const wod_header& header, const channel_table& table,
                             const warning_sink& warnings, const column_choice& choice = {},
                             const std::string& input_file = "");

// The list of --pick: hexadecimal channel numbers (one or two digits) and
// ranges A-B, separated by commas; false when text is not such a list.
bool parse_pick_list(const std::string& text, std::vector<picked_range>& picked);

// The same, as every front end checks a --pick: throws a usage failure
// "Invalid channel list TEXT: ..." for any other text.
std::vector<picked_range> parse_pick(const std::string& text);

// How each column's values are written, for the value formatter.
std::vector<column_value> column_values(const column_plan& plan);

inline value_formatter make_value_formatter(const column_plan& plan) {
  return make_value_formatter(column_values(plan));
}

}  // namespace kalvero
