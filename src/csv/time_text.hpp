#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace kalvero {

// "Www Mmm DD hh:mm:ss YYYY" in UTC for seconds since 1970-01-01 00:00:00 UTC,
// with English names whatever the locale or TZ.
std::string format_time_text(std::int32_t t);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, 20 characters; returns the end.
char* format_iso_time(char* out, std::int32_t t);

// A time given on the command line or to the Python module: seconds plus the
// decimal fraction 0.FRACTION (its digits, without trailing zeros; empty for a
// whole second). Compared as the instants they are.
struct time_argument {
  std::int64_t seconds = 0;
  std::string fraction;
  auto operator<=>(const time_argument&) const = default;
};

// Seconds since 1970-01-01 00:00:00 UTC with an optional sign and fraction, or
// ISO 8601: YYYY-MM-DD, then optionally T (any case) or one blank and HH:MM,
// HH:MM:SS or HH:MM:SS.fraction, then optionally Z or an offset +HH:MM or
// +HHMM (converted to UTC). False when text is none of these.
bool parse_time_argument(const std::string& text, time_argument& time);

// The whole-second bounds of a window: the first stamp at or after the
// instant, and the last at or before it.
inline std::int64_t first_stamp_from(const time_argument& time) {
  return time.seconds + (time.fraction.empty() ? 0 : 1);
}
inline std::int64_t last_stamp_until(const time_argument& time) {
  return time.seconds;
}

}  // namespace kalvero
