#include "csv/time_text.hpp"

#include <cstdio>

namespace kalvero {

namespace {

constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct civil_date {
  long long year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years from March 1st).
civil_date civil_from_days(long long days) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string format_time_text(std::int32_t t) {
  long long days = t / 86400;
  long long seconds = t % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  const civil_date date = civil_from_days(days);
  // 1970-01-01 was a Thursday.
  const long long weekday = ((days % 7) + 7 + 4) % 7;
  char text[32];
  std::snprintf(text, sizeof text, "%s %s %02u %02lld:%02lld:%02lld %04lld", day_names[weekday],
                month_names[date.month - 1], date.day, seconds / 3600, seconds / 60 % 60,
                seconds % 60, date.year);
  return text;
}

}  // namespace kalvero
