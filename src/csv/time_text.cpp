/*
 * Converts between seconds since 1970 and calendar text with integer arithmetic alone, so neither
 * the locale nor the time zone setting plays a part. For output, split_time cuts a stamp into a
 * day number and a second of the day, and civil_from_days turns the day into a date. For input,
 * parse_time_argument picks one of two parsers by the shape of the text; the ISO one goes back
 * through days_from_civil. Both parsers assign the result only after every check has passed, so a
 * refused text leaves the caller's time_argument unchanged.
 */
#include "csv/time_text.hpp"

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
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of its
  // year and shifts no other month.
  days += 719468;
  // Division truncates towards zero, so negative days are lowered first to round down. Day -1
  // gives era -1 and day_of_era 146096, which keeps day_of_era within 0..146096.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999, which gives year 399; without the last term it would give 400.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March on have 153 days, and this fits their 31 and 30 day pattern. Day 306
  // gives month 10, which is January, and day 306 - 306 + 1 = 1.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The inverse: a proleptic Gregorian date to days since 1970-01-01.
long long days_from_civil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

// The remainder of a negative stamp is negative, so a day is borrowed: -1 becomes day -1 and
// second 86399, that is 1969-12-31 23:59:59.
void split_time(std::int32_t t, long long& days, long long& seconds) {
  days = t / 86400;
  seconds = t % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
}

// Fills from the right with leading zeros and writes exactly width characters. value must not be
// negative, and digits beyond width are dropped.
char* write_digits(char* out, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// The digits of text[at, at + width), or -1.
long long digits_at(const std::string& text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) {
    return -1;
  }
  long long value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The digits of a fraction from at (one at least), without its trailing zeros.
bool read_fraction(const std::string& text, std::size_t& at, std::string& fraction) {
  const std::size_t from = at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
  }
  if (at == from) {
    return false;
  }
  fraction = text.substr(from, at - from);
  // For zeros only, find_last_not_of returns npos, and npos + 1 is 0, so everything is erased:
  // "500" becomes "5" and "000" becomes empty. Equal instants thus have equal fractions, and
  // comparing the strings orders them as numbers.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return true;
}

// Seconds since 1970 with an optional sign and fraction: "1780275600", "-5", "1780275600.5".
bool parse_seconds(const std::string& text, time_argument& time) {
  // Reads text[0], so text must not be empty. The sign is kept apart from value because "-0.5" has
  // a value of 0 and would lose it.
  const bool negative = text[0] == '-';
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  const std::size_t digits_from = i;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (i - digits_from == 18) {
      return false;  // 18 digits hold every time of interest and cannot overflow
    }
    value = value * 10 + (text[i] - '0');
  }
  if (i == digits_from) {
    return false;
  }
  std::string fraction;
  if (i < text.size() && text[i] == '.') {
    if (!read_fraction(text, ++i, fraction)) {
      return false;
    }
  }
  if (i != text.size()) {
    return false;
  }
  time.seconds = value;
  time.fraction = fraction;
  if (negative) {
    // -12.25 is -13 + 0.75.
    time.seconds = -value - (fraction.empty() ? 0 : 1);
    // Subtracts the fraction from 1 digit by digit: the last digit from 10, the others from 9, so
    // "25" becomes "75". The last digit is never 0, as trailing zeros are gone, so 10 - digit
    // stays a single digit.
    for (std::size_t d = 0; d < fraction.size(); ++d) {
      const int digit = fraction[d] - '0';
      time.fraction[d] =
          static_cast<char>('0' + (d + 1 == fraction.size() ? 10 - digit : 9 - digit));
    }
  }
  return true;
}

// The seconds east of UTC of "Z", "+HH:MM", "+HHMM" (or "-"), any case; false
// for anything else.
bool parse_zone(const std::string& text, std::size_t at, long long& offset) {
  const std::string zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = 0;
    return true;
  }
  if (zone.size() != 5 && zone.size() != 6) {
    return false;
  }
  if ((zone[0] != '+' && zone[0] != '-') || (zone.size() == 6 && zone[3] != ':')) {
    return false;
  }
  const long long hours = digits_at(zone, 1, 2);
  // Counted from the end, the minutes are found with or without the colon.
  const long long minutes = digits_at(zone, zone.size() - 2, 2);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
    return false;
  }
  offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return true;
}

// YYYY-MM-DD, optionally followed by T (any case) or a blank and HH:MM,
// HH:MM:SS or HH:MM:SS.fraction, then an optional Z or offset.
bool parse_iso_time(const std::string& text, time_argument& time) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') {
    return false;
  }
  const long long year = digits_at(text, 0, 4);
  const long long month = digits_at(text, 5, 2);
  const long long day = digits_at(text, 8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) {
    return false;
  }
  static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table gives February 29 days, so the 29th needs the leap year test as well: 2000 has one,
  // 1900 does not.
  if (day > month_days[month - 1] || (month == 2 && day == 29 && !leap)) {
    return false;
  }
  long long hour = 0;
  long long minute = 0;
  long long second = 0;
  long long offset = 0;
  std::string fraction;
  if (text.size() > 10) {
    const char separator = text[10];
    if ((separator != 'T' && separator != 't' && separator != ' ') || text.size() < 16 ||
        text[13] != ':') {
      return false;
    }
    hour = digits_at(text, 11, 2);
    minute = digits_at(text, 14, 2);
    std::size_t at = 16;
    if (at < text.size() && text[at] == ':') {
      second = digits_at(text, at + 1, 2);
      // Skips the colon and two digits even if they are absent; second is then -1 and the range
      // check below refuses the text.
      at += 3;
      if (at < text.size() && text[at] == '.' && !read_fraction(text, ++at, fraction)) {
        return false;
      }
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
      return false;
    }
    if (at < text.size() && !parse_zone(text, at, offset)) {
      return false;
    }
  }
  // Local time is ahead of UTC by offset, so it is subtracted: 1970-01-01T02:00+02:00 gives 7200 -
  // 7200 = 0. Offsets are whole minutes and leave the fraction alone.
  time.seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  time.fraction = fraction;
  return true;
}

}  // namespace

// Writes no terminating zero; the caller must use the returned end.
char* format_iso_time(char* out, std::int32_t t) {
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

bool parse_time_argument(const std::string& text, time_argument& time) {
  if (text.empty()) {
    return false;
  }
  // A number of seconds can have a minus only in front, so one at index 4 marks a date. A shorter
  // text such as "2026-01" goes to parse_seconds, which stops at the minus and refuses it.
  return text.size() >= 10 && text[4] == '-' ? parse_iso_time(text, time)
                                             : parse_seconds(text, time);
}

// The weekday index adds 4 for the Thursday of day 0, and 7 to keep the remainder of earlier days
// from being negative: day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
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
