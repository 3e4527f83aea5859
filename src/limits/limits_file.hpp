#pragma once

#include <array>
#include <optional>
#include <string>

namespace kalvero {

// The bounds of a limits line, in the order a line gives them.
enum limit_bound : std::size_t { red_low = 0, yellow_low = 1, yellow_high = 2, red_high = 3 };

// One channel's limits, in its engineering units: a bound not set (written
// "-") never classes a value.
struct channel_limits {
  std::array<std::optional<double>, 4> bounds;
  std::array<std::string, 4> texts;  // as written, for the events
  unsigned persistence = 1;          // values in a row before a class counts
  long long line = 0;
};

struct limits_table {
  std::string file;
  std::array<std::optional<channel_limits>, 256> channels;
};

// Reads a limits file: one line per channel, "NN RED_LOW YELLOW_LOW
// YELLOW_HIGH RED_HIGH [PERSISTENCE]", "#" starting a comment, blank lines
// allowed. Throws run_failure "FILE:LINE: what is wrong" for a faulty line,
// and when the file cannot be opened or read.
limits_table load_limits(const std::string& file);

}  // namespace kalvero
