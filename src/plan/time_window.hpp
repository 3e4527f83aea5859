#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "wod/record_pieces.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// The start of the interval of every seconds that holds a printed stamp.
inline std::int64_t sample_interval_start(std::int32_t stamp, std::int64_t every) {
  const std::int64_t t = stamp;
  return (t >= 0 ? t / every : -((-t + every - 1) / every)) * every;
}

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

// The same, as every front end checks a --begin or --end: throws a usage
// failure "Invalid time TEXT: ..." for any other text.
time_argument parse_time(const std::string& text);

// The whole-second bounds of a window: the first stamp at or after the
// instant, and the last at or before it.
inline std::int64_t first_stamp_from(const time_argument& time) {
  return time.seconds + (time.fraction.empty() ? 0 : 1);
}
inline std::int64_t last_stamp_until(const time_argument& time) {
  return time.seconds;
}

// The records written: those whose printed time stamp t has begin <= t <= end.
struct time_window {
  std::int64_t begin = std::numeric_limits<std::int64_t>::min();
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
  std::string begin_text{};  // as given, for the message of a window with no record
  std::string end_text{};
  bool limited() const {
    return begin != std::numeric_limits<std::int64_t>::min() ||
           end != std::numeric_limits<std::int64_t>::max();
  }
};

// The records of a run of count stamps from stamp, rising by interval, that
// the window holds: its first one's offset in the run, and how many (0:
// none). The stamps must not pass 2^63 - 1.
std::pair<std::uint64_t, std::uint64_t> clip_to_window(std::int64_t stamp, std::uint64_t count,
                                                       std::int64_t interval,
                                                       const time_window& window);

// The window of a --begin and an --end (either may be absent), as given.
// Throws a usage failure when the beginning is after the end.
time_window make_time_window(const std::optional<time_argument>& begin,
                             const std::string& begin_text, const std::optional<time_argument>& end,
                             const std::string& end_text);

// Which records a run reads, decided once from the header, the window and
// the number of records: the window's records as pieces, runs of records
// whose stamps follow by the interval, in record order. Whatever reads them
// sees the window's records alone.
struct record_range {
  // How many records the pieces hold, where that is known before they are
  // read (a regular file, a merged series); -1 for a stream.
  long long known_rows = -1;
  // Each call starts the pieces afresh.
  std::function<piece_source()> pieces;
};

// The window's records of one input: records whole records (-1: a stream,
// whose pieces run on to its end) from byte base of descriptor fd. Where the
// stamps wrap past 2^31 - 1, each stretch of rising printed stamps is cut to
// the window apart.
record_range window_range(const wod_header& header, const time_window& window, long long records,
                          int fd = -1, std::int64_t base = 0);

// The printed stamps of the first and the last of the range's own records
// (all of them read, and no record besides).
record_stamps range_stamps(const record_range& range, std::uint16_t interval);

// Whether any of the first records records of the input is in the window.
bool window_holds_record(const wod_header& header, const time_window& window,
                         std::uint64_t records);

// "No record of file NAME is in the window from BEGIN to END: ...", where the
// window holds none of the input's records (its first and last stamps printed
// as the time column prints them); nothing otherwise.
// For a merged series (merged_files not empty) the files are named and the
// window's rows are rows_in_window.
void warn_of_empty_window(const std::string& input_file, const wod_header& header,
                          const time_window& window, const record_stamps& stamps, bool iso_time,
                          const warning_sink& warnings,
                          const std::vector<std::string>& merged_files = {},
                          long long rows_in_window = -1);

}  // namespace kalvero
