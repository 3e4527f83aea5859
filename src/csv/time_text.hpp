#pragma once

#include <cstdint>
#include <string>

namespace kalvero {

// "Www Mmm DD hh:mm:ss YYYY" in UTC for seconds since 1970-01-01 00:00:00 UTC,
// with English names whatever the locale or TZ.
std::string format_time_text(std::int32_t t);

}  // namespace kalvero
