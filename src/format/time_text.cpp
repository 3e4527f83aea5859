/*
 * Turns signed seconds since 1970 into UTC text by integer arithmetic. Both formatters split a
 * stamp into whole days and the second of the day, then turn the days into a date; days_from_civil
 * goes the other way. The ISO text gets no terminating null.
 */
#include "format/time_text.hpp"

#include <cstdio>
#include <cstring>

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
  // Day 0 becomes day 719468 counted from March 1st of year 0; years that start in March have
  // their leap day last.
  days += 719468;
  // Division truncates toward zero, so negative days are shifted first: -1 gives era -1, not 0.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Leap days passed are taken out before dividing; the last term keeps day 146096, the era's
  // final one, in year 399 instead of 400.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  // Months count from March as 0: for 1970-01-01 shifted_month is 10, giving month 1, and the year
  // goes up by one.
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

long long days_from_civil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

namespace {

void split_time(std::int64_t t, long long& days, long long& seconds) {
  days = t / 86400;
  seconds = t % 86400;
  // A stamp of -1 splits into day 0 and second -1, moved here to day -1 and second 86399:
  // 1969-12-31T23:59:59Z.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
}

// Fills from the right with leading zeros; value must not be negative, and digits beyond width are
// dropped.
char* write_digits(char* out, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

char* format_iso_time(char* out, std::int64_t t) {
  long long days = 0;
  long long seconds = 0;
  split_time(t, days, seconds);
  const civil_date date = civil_from_days(days);
  out = write_digits(out, date.year, 4);
  *out++ = '-';
  out = write_digits(out, date.month, 2);
  *out++ = '-';
  out = write_digits(out, date.day, 2);
  *out++ = 'T';
  out = write_digits(out, seconds / 3600, 2);
  *out++ = ':';
  out = write_digits(out, seconds / 60 % 60, 2);
  *out++ = ':';
  out = write_digits(out, seconds % 60, 2);
  *out++ = 'Z';
  return out;
}

std::string format_time_text(std::int32_t t) {
  long long days = 0;
  long long seconds = 0;
  split_time(t, days, seconds);
  const civil_date date = civil_from_days(days);
  // 1970-01-01 was a Thursday.
  const long long weekday = ((days % 7) + 7 + 4) % 7;
  char text[96];  // 24 characters; room for any value the compiler cannot rule out
  std::snprintf(text, sizeof text, "%s %s %02u %02lld:%02lld:%02lld %04lld", day_names[weekday],
                month_names[date.month - 1], date.day, seconds / 3600, seconds / 60 % 60,
                seconds % 60, date.year);
  return text;
}

}  // namespace kalvero
