#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/failure.hpp"
#include "plan/time_window.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

// One file of a merge, as its header and length describe it; closed until
// its records are read.
struct merge_open_file;  // an open descriptor, closed when the last holder goes

struct merge_file {
  std::string name;
  accepted_input input;   // its header, whole records, first and last stamps
  std::size_t given = 0;  // its place among the names as given
  struct stat status {};  // what it is, for the output's guard
  // Kept open from the header's reading for the first files (a few hundred
  // at most, within the process's limit); the others are opened again.
  std::shared_ptr<const merge_open_file> kept;
};

// Whether a merge's file comes before another: by its header's start, then
// name, then place given.
inline bool merge_file_before(std::int64_t start, const std::string& name, std::size_t given,
                              std::int64_t other_start, const std::string& other_name,
                              std::size_t other_given) {
  return std::tie(start, name, given) < std::tie(other_start, other_name, other_given);
}

// Files of the same channels and interval, in time order: by their first
// stamp, then by name, then as given. At a stamp that several files hold,
// the record of the first of them in this order is the one kept.
struct merged_series {
  std::vector<merge_file> files;
  std::uint16_t interval = 0;
  std::size_t record_size = 0;
};

// Opens each file in turn, accepts its header (-l checks each length) and
// closes it again. Throws run_failure naming the first file that cannot be
// merged with the first one given: other channels or another interval, an
// interval of 0, or stamps that run past 2038-01-19 03:14:07 UTC and wrap;
// and "A merge reads its inputs more than once: give files, not -." for a
// name "-".
merged_series open_merged_series(const std::vector<std::string>& names, bool check_length,
                                 const warning_sink& warnings);

// A run of one file's records whose stamps follow by the interval, as the
// merged series holds them.
struct merge_run {
  std::size_t file = 0;
  std::uint64_t first = 0;  // its first record's number in the file
  std::uint64_t count = 0;
  std::int64_t stamp = 0;  // of its first record
};

// Records passed over because a file before them holds the same stamps.
struct merge_duplicate {
  std::size_t kept = 0;  // the file whose records are kept, and the first of them
  std::uint64_t kept_first = 0;
  std::size_t dropped = 0;
  std::uint64_t dropped_first = 0;
  std::uint64_t count = 0;
  std::int64_t stamp = 0;  // of the first of them
};

// Where a walk through the series stands: each file's next record.
struct merge_cursor {
  std::vector<std::uint64_t> next;
  std::size_t first_open = 0;  // files before it have no record left
};
merge_cursor start_merge(const merged_series& series);

// The next run in time order (false after the last), with the records it
// makes duplicates of passed to on_duplicate (may be empty). Reads nothing.
bool next_merge_run(const merged_series& series, merge_cursor& cursor, merge_run& run,
                    const std::function<void(const merge_duplicate&)>& on_duplicate);

// What a run reads of a merged series: its input (the header of the first
// file with the earliest start and the latest end, the records kept, their
// first and last stamps, the files' names) and the window's records as
// pieces. Compares the records of each overlap in the window and warns of
// those that differ, and of each gap in it longer than the interval, with
// times as the time column prints them.
struct merged_input {
  accepted_input input;
  record_range range;
  // For each file that holds a record of the window, how many of the
  // window's records are read once its last one is: in ascending order.
  std::vector<std::uint64_t> file_ends;
};
merged_input prepare_merged_input(std::shared_ptr<const merged_series> series,
                                  const time_window& window, bool iso_time,
                                  const warning_sink& warnings);

}  // namespace kalvero
