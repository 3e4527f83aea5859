/*
 * Maps values of a stated column to label numbers. make_state_lookup prepares the lookup once, and
 * the two loops then pass many records through it, by table where one was built and by binary
 * search otherwise. The column's ranges must be ascending and without overlap, since the table's
 * bounds and the search rest on that.
 */
#include "states/state_lookup.hpp"

#include <algorithm>

namespace kalvero {

state_lookup make_state_lookup(const stated_column& column) {
  state_lookup lookup;
  lookup.unknown = static_cast<std::uint16_t>(column.labels.size());
  lookup.ranges = column.ranges;
  if (column.ranges.empty()) {
    return lookup;
  }
  const std::int64_t low = column.ranges.front().low;
  const std::int64_t high = column.ranges.back().high;
  // The span counts both ends: 0 to 65535 is 65536 places, just within the limit.
  if (high - low + 1 <= state_table_limit) {
    lookup.base = low;
    lookup.table.assign(static_cast<std::size_t>(high - low + 1), lookup.unknown);
    for (const state_range& range : column.ranges) {
      std::fill(lookup.table.begin() + (range.low - low),
                lookup.table.begin() + (range.high - low + 1), range.label);
    }
  }
  return lookup;
}

std::uint16_t searched_state(const state_lookup& lookup, std::int64_t value) {
  // The last range that starts at or below the value.
  const auto after =
      std::upper_bound(lookup.ranges.begin(), lookup.ranges.end(), value,
                       [](std::int64_t v, const state_range& range) { return v < range.low; });
  // With ranges 0-9 and 20-29, the value 15 lands on 0-9, whose high is below it, so it is
  // unknown.
  if (after == lookup.ranges.begin() || (after - 1)->high < value) {
    return lookup.unknown;
  }
  return (after - 1)->label;
}

void states_of_counts(const state_lookup& lookup, const std::uint16_t* counts, std::size_t stride,
                      std::size_t records, std::uint16_t* states) {
  if (!lookup.table.empty()) {
    const std::uint16_t* table = lookup.table.data();
    const std::uint64_t size = lookup.table.size();
    const std::int64_t base = lookup.base;
    for (std::size_t r = 0; r < records; ++r) {
      // A count below base wraps to a huge offset, so one comparison with size catches both ends:
      // 3 with base 10 gives 2^64 - 7.
      const auto offset = static_cast<std::uint64_t>(std::int64_t{counts[r * stride]} - base);
      states[r] = offset < size ? table[offset] : lookup.unknown;
    }
    return;
  }
  for (std::size_t r = 0; r < records; ++r) {
    states[r] = searched_state(lookup, counts[r * stride]);
  }
}

void states_of_values(const state_lookup& lookup, const double* values, std::size_t stride,
                      std::size_t records, std::uint16_t* states) {
  for (std::size_t r = 0; r < records; ++r) {
    states[r] = state_of_value(lookup, values[r * stride]);
  }
}

}  // namespace kalvero
