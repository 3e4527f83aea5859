#include "format/table_sample.hpp"

#include <algorithm>
#include <array>

#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

// The text tables are filled this far (a sixteenth of the counts) on either
// side of what the sample holds.
constexpr int sample_margin = 4096;

}  // namespace

sample_ranges start_sample_ranges(const value_formatter& formatter) {
  return {std::vector<int>(formatter.formats.size(), 65536),
          std::vector<int>(formatter.formats.size(), -1)};
}

bool widen_sample_ranges(sample_ranges& ranges, const value_formatter& formatter,
                         const std::vector<std::size_t>& positions, std::size_t record_size,
                         const unsigned char* bytes, std::size_t records) {
  // Counts spread over the whole range (noise, uniform test data) cover it
  // within a few records: the rest of the sample is not looked at.
  auto covered = [&ranges] {
    for (std::size_t f = 0; f < ranges.low.size(); ++f) {
      if (ranges.low[f] > sample_margin || ranges.high[f] < 65535 - sample_margin) {
        return false;
      }
    }
    return true;
  };
  // By column first, merged by format every 64 records: columns of one
  // format (the raw counts') would otherwise wait on each other's stores.
  const std::size_t columns = formatter.columns.size();
  const std::size_t* const position = positions.data();
  std::array<int, 255> low;
  std::array<int, 255> high;
  low.fill(65536);
  high.fill(-1);
  auto merge = [&] {
    for (std::size_t i = 0; i < columns; ++i) {
      const std::size_t f = formatter.columns[i];
      ranges.low[f] = std::min(ranges.low[f], low[i]);
      ranges.high[f] = std::max(ranges.high[f], high[i]);
    }
  };
  for (std::size_t r = 0; r < records; ++r) {
    const unsigned char* record = bytes + r * record_size;
    for (std::size_t i = 0; i < columns; ++i) {
      const int count = sample_at(record, position[i]);
      low[i] = std::min(low[i], count);
      high[i] = std::max(high[i], count);
    }
    if (r % 64 == 63) {
      merge();
      if (covered()) {
        return true;
      }
    }
  }
  merge();
  return covered();
}

void fill_near_sample(value_formatter& formatter, const sample_ranges& ranges) {
  for (std::size_t f = 0; f < formatter.formats.size(); ++f) {
    if (ranges.high[f] < 0) {
      continue;  // no sample: fill every slot
    }
    formatter.formats[f].fill_first =
        static_cast<std::uint16_t>(std::max(0, ranges.low[f] - sample_margin));
    formatter.formats[f].fill_last =
        static_cast<std::uint16_t>(std::min(65535, ranges.high[f] + sample_margin));
  }
}

}  // namespace kalvero
