#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "states/states_file.hpp"

namespace kalvero {

// A stated column's label number for each value, made once: a table of the
// values from the lowest an entry names to the highest where they are few,
// else the entries' ranges, searched.
struct state_lookup {
  std::int64_t base = 0;             // the value of table[0]
  std::vector<std::uint16_t> table;  // each value's label from base on; empty: ranges
  std::vector<state_range> ranges;   // ascending
  std::uint16_t unknown = 0;         // the label number of UNKNOWN
};

// The most values a table holds (twice its bytes): every count of a channel,
// whose runs touch few of its cache lines; past it (a derived column's wide
// ranges), the ranges are searched.
inline constexpr std::int64_t state_table_limit = 65536;

state_lookup make_state_lookup(const stated_column& column);

std::uint16_t searched_state(const state_lookup& lookup, std::int64_t value);

inline std::uint16_t state_of(const state_lookup& lookup, std::int64_t value) {
  if (!lookup.table.empty()) {
    // Below base, the difference wraps past the table's size.
    const auto offset = static_cast<std::uint64_t>(value - lookup.base);
    return offset < lookup.table.size() ? lookup.table[offset] : lookup.unknown;
  }
  return searched_state(lookup, value);
}

// A derived column's value: UNKNOWN where it is not a whole number (not a
// number, infinite, a fraction) or past the whole numbers a double holds.
inline std::uint16_t state_of_value(const state_lookup& lookup, double value) {
  constexpr double largest = 9007199254740992.0;  // 2^53
  if (!(value >= -largest && value <= largest) || std::floor(value) != value) {
    return lookup.unknown;
  }
  return state_of(lookup, static_cast<std::int64_t>(value));
}

// The states of count records: states[r] of counts[r * stride].
void states_of_counts(const state_lookup& lookup, const std::uint16_t* counts, std::size_t stride,
                      std::size_t records, std::uint16_t* states);

// The same of values (a derived column's).
void states_of_values(const state_lookup& lookup, const double* values, std::size_t stride,
                      std::size_t records, std::uint16_t* states);

}  // namespace kalvero
