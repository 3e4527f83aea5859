/*
 * Turns the growth of a file into batches of whole records, changes of staleness and an end. After
 * open_follow_session, await_follow_header must return true before the other calls, since the
 * record size and the batch buffer come from the header. A first pass may then read what
 * records_held reports and account for it with pass_records_read; next_follow_batch reads on from
 * the position reached. The waits are bounded by the caller's limit, --idle and --stale, the
 * latter two counted from last_record, which any new record moves forward, even one outside the
 * window.
 */
#include "follow/follow_session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "wod/wod_input.hpp"

namespace kalvero {

namespace {

// Both limits are also spelled out in the usage messages below and must be changed together with
// them.
constexpr double longest_seconds = 86400;
constexpr std::uint32_t most_stale_intervals = 1000000;
// A batch's records: as many as take a quarter of a mebibyte, so that a file
// read from its start goes in large steps while new records go at once.
constexpr std::size_t batch_bytes = std::size_t{256} << 10;

using clock_type = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system's time neither brings on nor puts off an end
// or a STALE.
double seconds_since(clock_type::time_point then, clock_type::time_point now) {
  return std::chrono::duration<double>(now - then).count();
}

}  // namespace

double parse_follow_seconds(const std::string& text, const char* option) {
  // The C library's reader, as the calibration lines' numbers are read (the
  // locale stays "C"): no second one linked in for a few options.
  char* end = nullptr;
  // strtod would skip leading white space, so such text, like an empty one, is not given to it.
  // end then stays null, differs from the text's end and leads to the refusal.
  const double seconds = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                             ? 0
                             : std::strtod(text.c_str(), &end);
  // Written as !(seconds > 0) so that a NaN is refused too; an infinity fails the upper limit.
  if (end != text.c_str() + text.size() || !(seconds > 0) || seconds > longest_seconds) {
    throw run_failure(format_message("Invalid %s value %s: give a number of seconds above 0, "
                                     "at most 86400.\n",
                                     option, text.c_str()),
                      failure_kind::usage);
  }
  return seconds;
}

std::uint32_t parse_stale_intervals(const std::string& text) {
  std::uint32_t intervals = 0;
  const char* const end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, intervals);
  // from_chars takes no sign or leading space for an unsigned number, and at != end refuses
  // trailing text such as "5x".
  if (text.empty() || error != std::errc{} || at != end || intervals == 0 ||
      intervals > most_stale_intervals) {
    throw run_failure(format_message("Invalid --stale value %s: give a whole number of "
                                     "intervals from 1 to 1000000.\n",
                                     text.c_str()),
                      failure_kind::usage);
  }
  return intervals;
}

follow_session open_follow_session(const std::string& path, const follow_options& options,
                                   const time_window& window, const warning_sink& warnings) {
  follow_session session;
  session.options = options;
  session.window = window;
  session.file = open_growing_file(path);
  session.watch =
      start_file_watch(path, options.period, options.polling, options.take_signals, warnings);
  // With no record yet, --idle counts from the opening.
  session.last_record = clock_type::now();
  return session;
}

namespace {

// How long the following may wait before it must look at the clock again:
// the idle end or the staleness due, whichever comes first.
double time_left(const follow_session& session, clock_type::time_point now) {
  // Stays infinite where neither applies, which leaves the caller's own limit. Staleness counts
  // only once a record was seen and until it was reported.
  double left = std::numeric_limits<double>::infinity();
  const double since = seconds_since(session.last_record, now);
  if (session.options.idle > 0) {
    left = std::min(left, session.options.idle - since);
  }
  if (session.options.stale > 0 && !session.stale && session.file.any_record) {
    // An interval of 0 counts as one second, or staleness would be due at once.
    const double due = static_cast<double>(session.options.stale) *
                       std::max<double>(session.file.header.interval, 1);
    left = std::min(left, due - since);
  }
  return left;
}

// Waits once; the end it brings, if any.
follow_end wait_once(follow_session& session, double seconds) {
  // A change and a timed look are treated alike, as the caller reads the file again after both.
  if (wait_for_change(session.watch, seconds) == wake::signalled) {
    return follow_end::signalled;
  }
  return follow_end::none;
}

}  // namespace

// False with end still none means that the time ran out, and the caller may call again. The header
// is tried before the clock is looked at, so one already whole is taken without waiting.
bool await_follow_header(follow_session& session, double seconds, follow_end& end) {
  end = follow_end::none;
  const auto began = clock_type::now();
  while (!read_growing_header(session.file)) {
    const auto now = clock_type::now();
    if (session.options.idle > 0 &&
        seconds_since(session.last_record, now) >= session.options.idle) {
      end = follow_end::idle;
      return false;
    }
    const double waited = seconds_since(began, now);
    if (waited >= seconds) {
      return false;
    }
    end = wait_once(session, std::min(seconds - waited, time_left(session, now)));
    if (end != follow_end::none) {
      return false;
    }
  }
  // With records of 300 bytes a batch holds 262144 / 300 = 873. A record larger than the batch
  // size still gets a batch of one.
  session.batch_records = std::max<std::size_t>(1, batch_bytes / record_size(session.file.header));
  session.buffer.resize(session.batch_records * record_size(session.file.header));
  return true;
}

held_records records_held(const follow_session& session) {
  const growing_file& file = session.file;
  struct stat status {};
  if (fstat(file.fd, &status) != 0) {
    throw input_read_failure(file.path, errno);
  }
  const auto length = static_cast<std::uint64_t>(status.st_size);
  held_records held;
  held.fd = file.fd;
  held.offset = static_cast<std::int64_t>(file.position);
  // The division leaves out a record still being written: 800 bytes past the position at 300 a
  // record give 2. A file now shorter than the position gives 0 instead of wrapping round.
  held.count = length > file.position ? (length - file.position) / record_size(file.header) : 0;
  return held;
}

void pass_records_read(follow_session& session, std::uint64_t count) {
  growing_file& file = session.file;
  // Without records the idle clock must not restart, and records - 1 below could wrap round.
  if (count == 0) {
    return;
  }
  file.position += count * record_size(file.header);
  file.records += count;
  file.any_record = true;
  // Uses the count already raised above: the last record read has index records - 1.
  file.last_stamp = static_cast<std::int32_t>(time_stamp_of(file.header, file.records - 1));
  session.handed += count;
  session.last_record = clock_type::now();
}

// The block points into session.buffer, so it holds only until the next call, which reads over it.
follow_batch next_follow_batch(follow_session& session, double seconds,
                               const warning_sink& warnings) {
  follow_batch batch;
  const auto began = clock_type::now();
  for (;;) {
    // Copied before the read, which may move on to a new file at the same name. An inotify watch
    // stays with the old inode, so a changed device or inode number needs a new watch.
    const struct stat before = session.file.identity;
    std::uint32_t stamp = 0;
    const std::size_t got = take_whole_records(session.file, session.buffer.data(),
                                               session.batch_records, stamp, warnings);
    if (session.file.identity.st_ino != before.st_ino ||
        session.file.identity.st_dev != before.st_dev) {
      watch_file_again(session.watch);
    }
    const auto now = clock_type::now();
    if (got > 0) {
      session.last_record = now;
      const std::uint16_t interval = session.file.header.interval;
      if (session.stale) {
        session.stale = false;
        batch.resumed_at = static_cast<std::int32_t>(stamp);
      }
      std::uint64_t count = got;
      const auto first = static_cast<std::int32_t>(stamp);
      // The records up to the first at or after --until; it ends the following.
      if (session.options.until) {
        const std::int64_t until = *session.options.until;
        const std::int64_t last = first + static_cast<std::int64_t>(got - 1) * interval;
        if (last >= until) {
          // Those stamped up to it are written, as --end would take them.
          count = first > until   ? 0
                  : interval == 0 ? got
                                  : static_cast<std::uint64_t>((until - first) / interval) + 1;
          count = std::min<std::uint64_t>(count, got);
          batch.end = follow_end::until;
        }
      }
      // Records before the window are stepped over by moving the pointer and the stamp together: a
      // skip of 2 at interval 10 turns stamp 100 into 120. Only kept records add to handed.
      const auto [skip, kept] = clip_to_window(first, count, interval, session.window);
      const std::size_t size = record_size(session.file.header);
      batch.block.records = session.buffer.data() + skip * size;
      batch.block.count = static_cast<std::size_t>(kept);
      batch.block.first = session.handed;
      batch.block.stamp = stamp + static_cast<std::uint32_t>(skip) * interval;
      session.handed += kept;
      // A batch wholly outside the window with nothing else to tell is dropped, and the next read
      // follows without a wait.
      if (kept > 0 || batch.resumed_at || batch.end != follow_end::none) {
        return batch;
      }
      continue;
    }
    const double since = seconds_since(session.last_record, now);
    // Reached only when the read found nothing. Idle is tested before staleness, so where both are
    // due the following ends without a STALE.
    if (session.options.idle > 0 && since >= session.options.idle) {
      batch.end = follow_end::idle;
      return batch;
    }
    if (session.options.stale > 0 && !session.stale && session.file.any_record &&
        since >= static_cast<double>(session.options.stale) *
                     std::max<double>(session.file.header.interval, 1)) {
      // Set so that a silence is reported once; the next record clears it and gives RESUMED.
      session.stale = true;
      // With a last stamp of 1000, --stale 3 and interval 10, the event is stamped 1030.
      batch.stale_at = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(session.file.last_stamp) +
          session.options.stale * std::uint32_t{session.file.header.interval});
      return batch;
    }
    const double waited = seconds_since(began, now);
    if (waited >= seconds) {
      return batch;
    }
    // Idle and staleness were found not yet due above, so the time left is positive, and the wait
    // ends in time for whichever comes first.
    batch.end = wait_once(session, std::min(seconds - waited, time_left(session, now)));
    if (batch.end != follow_end::none) {
      return batch;
    }
  }
}

}  // namespace kalvero
