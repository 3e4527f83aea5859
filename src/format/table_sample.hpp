#pragma once

#include <cstddef>
#include <vector>

#include "format/value_formatter.hpp"

namespace kalvero {

// The lowest and highest count of each format in a sample of records.
struct sample_ranges {
  std::vector<int> low;
  std::vector<int> high;  // -1: no count seen
};

sample_ranges start_sample_ranges(const value_formatter& formatter);

// Widens the ranges by the counts of records; true once every range, with the
// margin fill_near_sample adds, holds every count, so that more records of
// the sample would change nothing.
// positions: where each formatter column's sample stands in a record.
bool widen_sample_ranges(sample_ranges& ranges, const value_formatter& formatter,
                         const std::vector<std::size_t>& positions, std::size_t record_size,
                         const unsigned char* bytes, std::size_t records);

// Narrows the counts that fill_text_tables fills to those near the sample's:
// telemetry drifts slowly, and filling 65536 slots a channel would cost more
// than its values. Counts outside are formatted as met, so the text is the
// same either way. A format the sample holds no count of is filled whole.
void fill_near_sample(value_formatter& formatter, const sample_ranges& ranges);

}  // namespace kalvero
