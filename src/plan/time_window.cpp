/*
 * Turns the text of a time into whole-second bounds, and those bounds into the runs of records
 * whose stamps lie between them. A text goes through parse_time_text into a time_argument,
 * make_time_window rounds two of these inwards to a time_window, and window_range lays that window
 * over the stamps a header implies. The stamps are reckoned from the start time, the interval and
 * the record count, so no record is read here. window_laps cuts one lap of rising stamps at a time
 * with clip_to_window; range_stamps, window_holds_record and the empty-window warning rest on the
 * pieces it gives.
 */
#include "plan/time_window.hpp"

#include <algorithm>
#include <utility>

#include "format/text_layout.hpp"
#include "format/time_text.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

namespace {

// The digits of text[at, at + width), or -1.
long long digits_at(const std::string& text, std::size_t at, std::size_t width) {
  // A text that ends too soon gives -1 like one with a wrong character, so callers need a single
  // test for both.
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
  // A point with no digit after it, as in "5.", is refused.
  if (at == from) {
    return false;
  }
  fraction = text.substr(from, at - from);
  // For zeros alone find_last_not_of gives npos, and npos + 1 is 0, so the whole fraction goes:
  // "5.00" is the whole second 5. With one spelling for each fraction, comparing the digits as
  // text orders them rightly: "25" comes before "3".
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return true;
}

// Seconds since 1970 with an optional sign and fraction: "1780275600", "-5", "1780275600.5".
bool parse_seconds(const std::string& text, time_argument& time) {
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
    // The increment steps over the point, so that read_fraction starts at the first digit and
    // leaves i behind the last.
    if (!read_fraction(text, ++i, fraction)) {
      return false;
    }
  }
  // Anything left over, such as a blank or a unit, makes the whole text invalid.
  if (i != text.size()) {
    return false;
  }
  time.seconds = value;
  time.fraction = fraction;
  if (negative) {
    // -12.25 is -13 + 0.75.
    time.seconds = -value - (fraction.empty() ? 0 : 1);
    // The fraction of a negative time is replaced by its complement to 1, since time_argument
    // always adds it to the seconds. For "25" the 2 becomes 9 - 2 = 7 and the last digit 10 - 5 =
    // 5, giving "75". The last digit is never 0 once trailing zeros are gone, so 10 - digit stays
    // a single digit and nothing carries.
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
  // Five characters are +HHMM and six are +HH:MM; in both the minutes are the last two, which is
  // why they are counted from the end below.
  if (zone.size() != 5 && zone.size() != 6) {
    return false;
  }
  if ((zone[0] != '+' && zone[0] != '-') || (zone.size() == 6 && zone[3] != ':')) {
    return false;
  }
  const long long hours = digits_at(zone, 1, 2);
  const long long minutes = digits_at(zone, zone.size() - 2, 2);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
    return false;
  }
  // The offset is what local time is ahead of UTC: "+02:00" gives 7200 and "-0330" gives -12600.
  // parse_iso_time subtracts it.
  offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return true;
}

// Whether text has the form of an ISO 8601 time rather than seconds.
bool in_iso_form(const std::string& text) {
  // A number of seconds can have a minus only in front, so one at index 4 tells the two forms
  // apart.
  return text.size() >= 10 && text[4] == '-';
}

// YYYY-MM-DD, optionally followed by T (any case) or a blank and HH:MM,
// HH:MM:SS or HH:MM:SS.fraction, then an optional Z or offset. A text of
// that form whose date or time of day does not exist is told so in fault.
bool parse_iso_time(const std::string& text, time_argument& time, std::string& fault) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') {
    return false;
  }
  const long long year = digits_at(text, 0, 4);
  const long long month = digits_at(text, 5, 2);
  const long long day = digits_at(text, 8, 2);
  if (year < 0 || month < 0 || day < 0) {
    return false;
  }
  long long hour = 0;
  long long minute = 0;
  long long second = 0;
  long long offset = 0;
  std::string fraction;
  std::size_t time_of_day_end = 10;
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
      at += 3;
      if (at < text.size() && text[at] == '.' && !read_fraction(text, ++at, fraction)) {
        return false;
      }
    }
    // digits_at gives -1 for a malformed field. This returns with fault still empty, so parse_time
    // answers with the general hint about the accepted forms and not with "does not exist".
    if (hour < 0 || minute < 0 || second < 0) {
      return false;
    }
    // Kept so that the message about a bad time of day quotes it with its fraction but without the
    // zone.
    time_of_day_end = at;
    if (at < text.size() && !parse_zone(text, at, offset)) {
      return false;
    }
  }
  // The form is right: now whether such a date and time exist.
  static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested first because it indexes month_days. February has 29 days in that table,
  // and the last condition takes the 29th away in common years: 1900-02-29 is refused, 2000-02-29
  // is accepted.
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] ||
      (month == 2 && day == 29 && !leap)) {
    fault = "the date " + text.substr(0, 10) + " does not exist";
    return false;
  }
  // A second of 60 and an hour of 24 are refused too. A date alone leaves all three at 0, so the
  // substr below is reached only when there is text from index 11 on.
  if (hour > 23 || minute > 59 || second > 59) {
    fault = "the time of day " + text.substr(11, time_of_day_end - 11) + " does not exist";
    return false;
  }
  time.seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // The fraction counts upwards before 1970 as well, as in parse_seconds: 1969-12-31T23:59:59.5
  // and "-0.5" both become -1 and "5", and so compare equal.
  time.fraction = fraction;
  return true;
}

// Both parsers write time only once the whole text is accepted, so a refused text leaves the
// caller's value as it was.
bool parse_time_text(const std::string& text, time_argument& time, std::string& fault) {
  if (text.empty()) {
    return false;
  }
  return in_iso_form(text) ? parse_iso_time(text, time, fault) : parse_seconds(text, time);
}

}  // namespace

bool parse_time_argument(const std::string& text, time_argument& time) {
  std::string fault;
  return parse_time_text(text, time, fault);
}

time_argument parse_time(const std::string& text) {
  time_argument time;
  std::string fault;
  if (!parse_time_text(text, time, fault)) {
    throw run_failure(
        fault.empty()
            ? format_message(
                  "Invalid time %s: give seconds since 1970 or YYYY-MM-DDTHH:MM:SS in UTC.\n",
                  text.c_str())
            : format_message("Invalid time %s: %s.\n", text.c_str(), fault.c_str()),
        failure_kind::usage);
  }
  return time;
}

time_window make_time_window(const std::optional<time_argument>& begin,
                             const std::string& begin_text, const std::optional<time_argument>& end,
                             const std::string& end_text) {
  // The exact instants are compared, before rounding. A window from 10.2 to 10.8 is therefore
  // accepted, though its bounds become 11 and 10; clip_to_window then finds no record in it.
  if (begin && end && *begin > *end) {
    throw run_failure("Invalid time window: the beginning is after the end.\n",
                      failure_kind::usage);
  }
  time_window window;
  if (begin) {
    window.begin = first_stamp_from(*begin);
    window.begin_text = begin_text;
  }
  if (end) {
    window.end = last_stamp_until(*end);
    window.end_text = end_text;
  }
  return window;
}

std::pair<std::uint64_t, std::uint64_t> clip_to_window(std::int64_t stamp, std::uint64_t count,
                                                       std::int64_t interval,
                                                       const time_window& window) {
  // With a count of 0 this value means nothing, and the test of count below discards it.
  const std::int64_t last = stamp + static_cast<std::int64_t>(count - 1) * interval;
  if (count == 0 || last < window.begin || stamp > window.end) {
    return {0, 0};
  }
  // Rounded up to the first stamp not before the window: from stamp 100 by 10, a beginning of 115
  // gives (15 + 9) / 10 = 2, the stamp 120. An interval of 0 never reaches either division,
  // because then last equals stamp and the test above has already placed it inside both bounds.
  const std::uint64_t from =
      window.begin > stamp
          ? static_cast<std::uint64_t>((window.begin - stamp + interval - 1) / interval)
          : 0;
  const std::uint64_t to =
      window.end < last ? static_cast<std::uint64_t>((window.end - stamp) / interval) : count - 1;
  // A window that falls between two stamps gives from > to: stamps 0, 10, 20 and a window from 3
  // to 7 give from 1 and to 0.
  return from > to ? std::pair<std::uint64_t, std::uint64_t>{0, 0}
                   : std::pair<std::uint64_t, std::uint64_t>{from, to - from + 1};
}

namespace {

// The pieces of a window over stamps that start at start and rise by interval,
// wrapping modulo 2^32 and printed as signed: each lap of rising printed
// stamps (up to 2^31 - 1) cut to the window. records < 0: without end.
struct window_laps {
  time_window window;  // its bounds alone
  std::int64_t interval = 0;
  long long records = -1;
  int fd = -1;
  std::int64_t base = 0;
  std::size_t record_size = 0;
  std::uint64_t next = 0;    // the first record of the lap
  std::int64_t printed = 0;  // its printed stamp
  bool done = false;

  // Gives the next piece, or false at the end. Each call goes on from the lap that next and
  // printed point to, and laps that miss the window are passed over within the call.
  bool operator()(record_piece& piece) {
    // The laps' starts repeat modulo the interval: after that many laps
    // that miss the window, none will meet it.
    for (std::uint64_t missed = 0; !done && missed <= 65536; ++missed) {
      if (records >= 0 && next >= static_cast<std::uint64_t>(records)) {
        break;
      }
      std::uint64_t lap = UINT64_MAX;  // an interval of 0: one stamp for ever
      if (interval > 0) {
        // The records whose printed stamps still fit in 31 bits. From 2147483640 by 10 that is 7 /
        // 10 + 1 = 1 record; the next lap then starts at 2147483650 - 2^32 = -2147483646.
        lap = static_cast<std::uint64_t>((std::int64_t{INT32_MAX} - printed) / interval + 1);
      }
      const std::uint64_t left =
          records < 0 ? lap : std::min(lap, static_cast<std::uint64_t>(records) - next);
      const auto [from, count] = clip_to_window(printed, left, interval, window);
      // The lap's start is saved because next and printed move on before the piece is filled in.
      const std::uint64_t first = next;
      const std::int64_t first_printed = printed;
      // The lap is the last one when its stamp never changes or when the records run out inside
      // it. Records that end exactly with the lap are caught by the test at the top of the next
      // round.
      if (lap == UINT64_MAX || (records >= 0 && left < lap)) {
        done = true;
      } else {
        next += lap;
        printed += static_cast<std::int64_t>(lap) * interval - (std::int64_t{1} << 32);
      }
      if (count > 0) {
        piece = {};
        piece.fd = fd;
        piece.offset = base + static_cast<std::int64_t>((first + from) * record_size);
        piece.count = count;
        // Reckoned modulo 2^32, so a negative printed stamp keeps the bit pattern of the signed
        // value.
        piece.stamp = static_cast<std::uint32_t>(first_printed) +
                      static_cast<std::uint32_t>(from) * static_cast<std::uint32_t>(interval);
        return true;
      }
    }
    done = true;
    return false;
  }
};

}  // namespace

record_range window_range(const wod_header& header, const time_window& window, long long records,
                          int fd, std::int64_t base) {
  window_laps laps;
  laps.window.begin = window.begin;
  laps.window.end = window.end;
  laps.interval = header.interval;
  laps.records = records;
  laps.fd = fd;
  laps.base = base;
  laps.record_size = record_size(header);
  laps.printed = header.start_time;
  record_range range;
  // The lambda holds its own untouched laps and hands out a copy, so every call of pieces starts
  // from the first record whatever earlier walks have done.
  range.pieces = [laps] { return piece_source(laps); };
  // With a known number of records the pieces are walked once to add up their counts. A stream
  // skips this, as its laps have no end, and known_rows stays -1.
  if (records >= 0) {
    std::uint64_t rows = 0;
    const piece_source pieces = range.pieces();
    for (record_piece piece; pieces(piece);) {
      rows += piece.count;
    }
    range.known_rows = static_cast<long long>(rows);
  }
  return range;
}

record_stamps range_stamps(const record_range& range, std::uint16_t interval) {
  record_stamps stamps;
  // A record_range without pieces gives the default stamps; calling an empty std::function would
  // throw.
  if (!range.pieces) {
    return stamps;
  }
  const piece_source pieces = range.pieces();
  // A count of UINT64_MAX is what window_laps gives for an interval of 0 without a known end. It
  // has no last record, so the walk stops there.
  for (record_piece piece; pieces(piece) && piece.count != UINT64_MAX;) {
    const std::uint32_t last = piece.stamp + static_cast<std::uint32_t>(piece.count - 1) * interval;
    if (stamps.records == 0) {
      stamps.first = static_cast<std::int32_t>(piece.stamp);
    }
    stamps.last = static_cast<std::int32_t>(last);
    stamps.records += piece.count;
  }
  return stamps;
}

bool window_holds_record(const wod_header& header, const time_window& window,
                         std::uint64_t records) {
  record_piece piece;
  // One piece is enough for a yes. The count is capped at INT64_MAX because a larger one would
  // turn negative and be taken for a stream.
  return records > 0 &&
         window_range(header, window,
                      static_cast<long long>(std::min<std::uint64_t>(records, INT64_MAX)))
             .pieces()(piece);
}

namespace {

// The first and last stamps as the time column prints them.
std::pair<std::string, std::string> stamps_text(const record_stamps& stamps, bool iso_time) {
  const time_column time = iso_time ? time_column::iso : time_column::seconds;
  return {time_column_text(stamps.first, time), time_column_text(stamps.last, time)};
}

// A bound is shown as the user wrote it, else as its number of seconds where only the number was
// set, else by the word in open where that side has no limit.
std::string bound_text(const std::string& text, std::int64_t value, const char* open) {
  if (!text.empty()) {
    return text;
  }
  if (value == std::numeric_limits<std::int64_t>::min() ||
      value == std::numeric_limits<std::int64_t>::max()) {
    return open;
  }
  return std::to_string(value);
}

}  // namespace

void warn_of_empty_window(const std::string& input_file, const wod_header& header,
                          const time_window& window, const record_stamps& stamps, bool iso_time,
                          const warning_sink& warnings,
                          const std::vector<std::string>& merged_files, long long rows_in_window) {
  // A CSV of header lines alone looks like a file with no records: say so.
  const std::uint64_t records = stamps.records;
  // The records' times in the form the bounds were given in.
  const bool iso = iso_time || in_iso_form(window.begin_text) || in_iso_form(window.end_text);
  // For several merged files the caller's rows_in_window decides, since one header's start and
  // interval cannot describe them all; its default of -1 counts as no row. Otherwise the stamps
  // are worked out again from the header.
  if (!window.limited() ||
      (merged_files.size() > 1 ? rows_in_window > 0
                               : window_holds_record(header, window, records))) {
    return;
  }
  const bool many = merged_files.size() > 1;
  const std::string named = input_text(input_file, merged_files);
  const std::string from = bound_text(window.begin_text, window.begin, "the start");
  const std::string to = bound_text(window.end_text, window.end, "the end");
  // Without records there is no first or last stamp to print, so this case has a message of its
  // own.
  if (records == 0) {
    warnings({warning_kind::empty_window,
              format_message("No record of %s is in the window from %s to %s: %s.\n", named.c_str(),
                             from.c_str(), to.c_str(),
                             many ? "the files hold no record" : "the file holds no record")});
    return;
  }
  const auto [first, last] = stamps_text(stamps, iso);
  warnings({warning_kind::empty_window,
            format_message("No record of %s is in the window from %s to %s: %s records run from "
                           "%s to %s.\n",
                           named.c_str(), from.c_str(), to.c_str(), many ? "their" : "its",
                           first.c_str(), last.c_str())});
}

}  // namespace kalvero
