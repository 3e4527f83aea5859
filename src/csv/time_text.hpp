#pragma once

#include <cstdint>
#include <string>

namespace kalvero {

// "Www Mmm DD hh:mm:ss YYYY" in UTC for seconds since 1970-01-01 00:00:00 UTC,
// with English names whatever the locale or TZ.
std::string format_time_text(std::int32_t t);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, 20 characters; returns the end.
char* format_iso_time(char* out, std::int32_t t);

// A time given on the command line: signed decimal seconds since 1970-01-01
// 00:00:00 UTC, or YYYY-MM-DDTHH:MM:SS in UTC with a T or one blank between
// date and time and an optional Z. False when text is neither.
bool parse_time_argument(const std::string& text, std::int64_t& seconds);

}  // namespace kalvero
