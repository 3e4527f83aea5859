#pragma once

#include <cstdint>
#include <string>

namespace kalvero {

// "Www Mmm DD hh:mm:ss YYYY" in UTC for seconds since 1970-01-01 00:00:00 UTC,
// with English names whatever the locale or TZ.
std::string format_time_text(std::int32_t t);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, 20 characters for the years 1000 to 9999
// (a stamp, or an interval's start before it); returns the end.
char* format_iso_time(char* out, std::int64_t t);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
long long days_from_civil(long long year, unsigned month, unsigned day);

}  // namespace kalvero
