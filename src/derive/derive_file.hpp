#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plan/column_plan.hpp"
#include "plan/safe_names.hpp"

namespace kalvero {

// What an expression computes at a node of its tree.
enum class derive_operation : std::uint8_t {
  add,
  subtract,
  multiply,
  divide,
  power,
  negate,
  less,
  less_equal,
  greater,
  greater_equal,
  equal,
  not_equal,
  logical_and,  // 1 where both are not 0 (not a number is not 0), else 0
  logical_or,
  logical_not,
  choose,  // c ? a : b
  abs,
  sqrt,
  exp,
  ln,
  log10,
  sin,
  cos,
  tan,
  asin,
  acos,
  atan,
  atan2,
  hypot,
  pow,
  min,  // not a number where either is
  max,
  floor,
  ceil,
  round,
  clamp,  // clamp(x, low, high): x below low is low, above high is high
  bits,   // bits(x, first, count) of a whole number; not a number otherwise
  prev,   // the previous record's value of its argument
};

enum class derive_node_kind : std::uint8_t {
  number,
  channel_value,  // a channel's calibrated value
  channel_count,  // raw(X): its count
  derived,        // another derived channel's value
  seconds_since,  // dt
  operation,
};

// One node of an expression's tree; its arguments are other nodes of the set.
struct derive_node {
  derive_node_kind kind = derive_node_kind::number;
  derive_operation operation = derive_operation::add;
  double number = 0.0;
  std::uint8_t channel = 0;
  std::size_t column = 0;  // of a channel: its place in the channel names' list
  std::size_t derived = 0;
  std::vector<std::size_t> arguments;
};

struct derived_channel {
  std::string name;
  std::string units;       // empty for "-"
  std::string expression;  // as written
  long long line = 0;
  std::size_t root = 0;  // its expression's node
};

// A derive file as read: its channels in the file's order, every name
// resolved, no cycle among them.
struct derive_definitions {
  std::string file;
  std::vector<derive_node> nodes;
  std::vector<derived_channel> channels;
};

// The deepest an expression nests (parentheses, operators, calls), and the
// longest line a derive file may hold.
inline constexpr std::size_t derive_nesting_limit = 64;
inline constexpr std::size_t derive_line_limit = 4096;
// The most channels a derive file defines, as a header holds channels: each
// is a block's column of values.
inline constexpr std::size_t derive_channel_limit = 255;

// Reads the text of a derive file: lines "NAME UNITS = EXPRESSION", "#"
// starting a comment, blank lines allowed. Throws run_failure
// "FILE:LINE:COLUMN: what is wrong" for the first fault.
derive_definitions parse_derive_text(const std::string& text, const std::string& file,
                                     const std::vector<safe_channel_name>& channels);

// The same for a file; throws when it cannot be opened or read.
derive_definitions load_derive_file(const std::string& file,
                                    const std::vector<safe_channel_name>& channels);

}  // namespace kalvero
