#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "follow/file_watch.hpp"
#include "follow/growing_file.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/time_window.hpp"

namespace kalvero {

// How a growing file is followed, and when the following ends.
struct follow_options {
  double period = 1;     // seconds between looks at the file (--poll)
  bool polling = false;  // --poll: looked at, never watched with inotify
  double idle = 0;       // --idle: ends after this many seconds without a record; 0: never
  std::optional<std::int64_t> until;  // --until: ends at the first record stamped at or after it
  std::uint32_t stale = 0;   // --stale: STALE after this many intervals without a record; 0: off
  bool take_signals = true;  // SIGINT and SIGTERM end the following, not the process
};

// A number of seconds for --poll and --idle: a decimal number above 0 and at
// most a day; a usage failure "Invalid OPTION value TEXT: ..." otherwise.
double parse_follow_seconds(const std::string& text, const char* option);

// A --stale value: a whole number of intervals from 1 to 1000000.
std::uint32_t parse_stale_intervals(const std::string& text);

// Why the following ended.
enum class follow_end { none, signalled, until, idle };

// A file followed: its records as they come, a batch at a time.
struct follow_session {
  follow_options options;
  time_window window;
  growing_file file;
  file_watch watch;
  std::vector<unsigned char> buffer;  // a batch's records
  std::size_t batch_records = 0;
  std::uint64_t handed = 0;                           // records handed on, for the blocks' numbers
  std::chrono::steady_clock::time_point last_record;  // or the start
  bool stale = false;
};

// What one step of the following gives: new records (count 0: none), a
// change of staleness, or the end.
struct follow_batch {
  record_block block;
  std::optional<std::int32_t> stale_at;    // STALE: the stamp by which a record was due
  std::optional<std::int32_t> resumed_at;  // RESUMED: the first record's stamp
  follow_end end = follow_end::none;
};

// Opens the file and its watch ("Error opening input file NAME: ...").
follow_session open_follow_session(const std::string& path, const follow_options& options,
                                   const time_window& window, const warning_sink& warnings);

// Waits until the header is whole (true), at most seconds, or until the
// following ends first (end says why).
bool await_follow_header(follow_session& session, double seconds, follow_end& end);

// The whole records the file holds beyond the position now: a first pass
// of the engine may read them at once, from the descriptor with pread.
struct held_records {
  int fd = -1;
  std::int64_t offset = 0;  // of the first
  std::uint64_t count = 0;
};
held_records records_held(const follow_session& session);

// Goes on after count records read by such a pass (records_held's).
void pass_records_read(follow_session& session, std::uint64_t count);

// The next batch of new records in the window, a change of staleness or the
// end, waiting at most seconds for one (an empty batch after that).
follow_batch next_follow_batch(follow_session& session, double seconds,
                               const warning_sink& warnings);

}  // namespace kalvero
