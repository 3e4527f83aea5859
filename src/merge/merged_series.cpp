/*
 * Merges WOD files of equal channels and interval into one series ordered by time, working from
 * their start times and record counts rather than from the records themselves. The files are
 * checked and sorted first; a cursor with one position per file then yields runs of consecutive
 * records of one file and steps over records that another file repeats. Preparing the input walks
 * the series once to count rows, compare overlaps and warn of gaps, and the reading walks it again
 * through the same run logic, so both see the same records. Files are read by offset through
 * shared handles that open on first use.
 */
#include "merge/merged_series.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>

#include "common/file_handle.hpp"
#include "format/text_layout.hpp"

namespace kalvero {

namespace {

// The last stamp a time column prints as it is: 2038-01-19 03:14:07 UTC.
constexpr std::int64_t last_printable_stamp = std::numeric_limits<std::int32_t>::max();

// The record number is widened to 64 bits before it is multiplied, so a large one does not
// overflow. With a start of 1000 and an interval of 10, record 3 is stamped 1030.
std::int64_t stamp_of(const merged_series& series, std::size_t file, std::uint64_t record) {
  return series.files[file].input.header.start_time +
         static_cast<std::int64_t>(record) * series.interval;
}

std::string time_text(std::int64_t stamp, bool iso_time) {
  return time_column_text(stamp, iso_time ? time_column::iso : time_column::seconds);
}

}  // namespace

// An input file for pread, opened the first time a reader asks for it and
// closed when the last piece that reads it goes.
struct merge_open_file {
  // The other fields are mutable because the handles are shared as pointers to const and yet
  // opened through them on first use.
  std::string name;
  mutable std::once_flag opened;
  mutable int fd = -1;
  // The errno of a failed open, kept for callers that come after the one attempt.
  mutable int error = 0;
  ~merge_open_file() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

namespace {

using open_file = merge_open_file;

// How many files stay open from their header's reading: a few hundred, and
// at most a quarter of the descriptors the process may have.
std::size_t files_kept_open() {
  rlimit limit{};
  const std::size_t allowed =
      getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? static_cast<std::size_t>(limit.rlim_cur) / 4
          : 256;
  // With a limit of 1024 descriptors this gives 256, with 400 it gives 100. An unlimited or
  // unreadable limit counts as 256.
  return std::min<std::size_t>(256, allowed);
}

// Only notes the name: a file that cannot be opened is reported when descriptor_of is first called
// for it.
std::shared_ptr<const open_file> open_for_reading(const std::string& name) {
  auto file = std::make_shared<open_file>();
  file->name = name;
  return file;
}

// The descriptor of a merged file, opened on first use: "Error opening input
// file NAME: ..." when it cannot be.
int descriptor_of(const void* opened) {
  // The pointer must be to a merge_open_file. It is untyped so that this function can be set as a
  // piece's descriptor.
  const auto& file = *static_cast<const open_file*>(opened);
  // Callers that arrive together wait for one open and share its descriptor. A failure also
  // completes the call, so it is not tried again.
  std::call_once(file.opened, [&file] {
    file.fd = open(file.name.c_str(), O_RDONLY | O_CLOEXEC);
    file.error = file.fd < 0 ? errno : 0;
  });
  if (file.fd < 0) {
    // errno belongs to a thread and changes with other calls, so the stored value is put back
    // before the failure is built from it.
    errno = file.error;
    throw file_failure(file.name, "Error opening input file %s: ", file.name.c_str());
  }
  return file.fd;
}

void read_records_at(const open_file& file, const merged_series& series, std::size_t which,
                     std::uint64_t first, std::size_t count, unsigned char* bytes) {
  record_piece piece;
  piece.fd = descriptor_of(&file);
  // Records follow the fixed header and channel_count further bytes. With records of 20 bytes,
  // record 3 starts 60 bytes after those.
  piece.offset = wod_fixed_header_size + series.files[which].input.header.channel_count +
                 static_cast<std::int64_t>(first * series.record_size);
  piece.count = count;
  piece.file = &series.files[which].name;
  read_piece(piece, series.record_size, bytes);
}

// Compares the records that an overlap passes over with those kept at the
// same stamps, within the window, and warns of each stretch that differs.
// The files a walk has opened, each kept until the walk has passed it.
struct open_files {
  // Indexed like series.files, and must be given that size before get is called. open_now lists
  // the indexes in use, so that close_passed need not go through all files.
  std::vector<std::shared_ptr<const open_file>> by_file;
  std::vector<std::size_t> open_now;

  const std::shared_ptr<const open_file>& get(const merged_series& series, std::size_t file) {
    if (!by_file[file]) {
      // Takes the handle kept from the header's reading if there is one, otherwise a new one that
      // opens by name when first read.
      by_file[file] = series.files[file].kept ? series.files[file].kept
                                              : open_for_reading(series.files[file].name);
      open_now.push_back(file);
    }
    return by_file[file];
  }
  void close_passed(const merged_series& series, const merge_cursor& cursor) {
    std::erase_if(open_now, [&](std::size_t f) {
      const bool passed =
          cursor.next[f] == static_cast<std::uint64_t>(series.files[f].input.records);
      if (passed) {
        // Gives up this walk's share only. A piece that holds the handle keeps the file open, and
        // so does the series for a handle it kept itself.
        by_file[f].reset();
      }
      return passed;
    });
  }
};

// Reads both copies of the overlap chunk by chunk and compares the records byte for byte. The
// stretch of differing records is counted across chunks, so a chunk's end does not split a
// warning. An overlap outside the window is neither read nor reported.
void compare_duplicate(const merged_series& series, const merge_duplicate& duplicate,
                       const time_window& window, bool iso_time, const warning_sink& warnings,
                       open_files& opened) {
  const auto [from, count] =
      clip_to_window(duplicate.stamp, duplicate.count, series.interval, window);
  if (count == 0) {
    return;
  }
  const merge_file& kept = series.files[duplicate.kept];
  const merge_file& dropped = series.files[duplicate.dropped];
  const auto kept_file = opened.get(series, duplicate.kept);
  const auto dropped_file = opened.get(series, duplicate.dropped);
  // About 64 KiB at a time: 3276 records of 20 bytes. A record larger than that is still read, one
  // at a time.
  const std::size_t chunk = std::max<std::size_t>(1, (std::size_t{1} << 16) / series.record_size);
  std::vector<unsigned char> a(chunk * series.record_size);
  std::vector<unsigned char> b(chunk * series.record_size);
  std::int64_t differ_from = 0;
  std::uint64_t differing = 0;
  auto warn = [&] {
    const std::string first = time_text(differ_from, iso_time);
    if (differing == 1) {
      warnings({warning_kind::merge_overlap_differs,
                format_message("Records at %s differ in files %s and %s: the record of %s is "
                               "kept.\n",
                               first.c_str(), kept.name.c_str(), dropped.name.c_str(),
                               kept.name.c_str())});
    } else {
      // The stretch counts both its ends: 3 differing records from 100 with an interval of 10 run
      // to 120.
      const std::string last = time_text(
          differ_from + static_cast<std::int64_t>(differing - 1) * series.interval, iso_time);
      warnings(
          {warning_kind::merge_overlap_differs,
           format_message("Records from %s to %s (%llu records) differ in files %s and %s: "
                          "those of %s are kept.\n",
                          first.c_str(), last.c_str(), static_cast<unsigned long long>(differing),
                          kept.name.c_str(), dropped.name.c_str(), kept.name.c_str())});
    }
    // Lets the next differing record start a stretch of its own.
    differing = 0;
  };
  for (std::uint64_t done = 0; done < count;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - done));
    read_records_at(*kept_file, series, duplicate.kept, duplicate.kept_first + from + done, n,
                    a.data());
    read_records_at(*dropped_file, series, duplicate.dropped, duplicate.dropped_first + from + done,
                    n, b.data());
    for (std::size_t r = 0; r < n; ++r) {
      const bool same = std::memcmp(a.data() + r * series.record_size,
                                    b.data() + r * series.record_size, series.record_size) == 0;
      // Runs of differing records are consecutive stamps of both files.
      if (!same && differing == 0) {
        // from + done + r is the record's place in the whole overlap. With an overlap starting at
        // 500, an interval of 10 and a place of 4, the stretch starts at 540.
        differ_from =
            duplicate.stamp + static_cast<std::int64_t>(from + done + r) * series.interval;
      }
      if (!same) {
        ++differing;
      } else if (differing > 0) {
        warn();
      }
    }
    done += n;
  }
  // A stretch that reaches the end of the overlap has no equal record after it to close it in the
  // loop.
  if (differing > 0) {
    warn();
  }
}

}  // namespace

// Reads and checks each header in the order given, comparing it with that of the first name, and
// sorts only afterwards: during the loop files.front() must still be the first file given, as the
// messages name it so. At least one name is needed. A header's own handle closes at the end of its
// turn.
merged_series open_merged_series(const std::vector<std::string>& names, bool check_length,
                                 const warning_sink& warnings) {
  if (std::find(names.begin(), names.end(), "-") != names.end()) {
    throw run_failure("A merge reads its inputs more than once: give files, not -.\n");
  }
  merged_series series;
  series.files.reserve(names.size());
  const std::size_t keep_open = files_kept_open();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const file_handle input = open_input_file(name);
    merge_file file;
    file.name = name;
    file.given = i;
    file.input = accept_wod_header(input.get(), name, check_length, warnings, true);
    fstat(fileno(input.get()), &file.status);
    const wod_header& header = file.input.header;
    // A negative count must not get further, since the merge converts counts to unsigned and would
    // take it for a huge one.
    if (file.input.records < 0) {
      throw run_failure(
          format_message("File %s cannot be merged: it is not a regular file.\n", name.c_str()),
          failure_kind::not_wod);
    }
    if (i > 0) {
      const wod_header& first = series.files.front().input.header;
      const char* first_name = names.front().c_str();
      if (header.channel_count != first.channel_count ||
          !std::equal(header.channels.begin(), header.channels.begin() + header.channel_count,
                      first.channels.begin())) {
        throw run_failure(format_message("File %s cannot be merged with file %s: its channels "
                                         "differ.\n",
                                         name.c_str(), first_name),
                          failure_kind::not_wod);
      }
      if (header.interval != first.interval) {
        throw run_failure(format_message("File %s cannot be merged with file %s: its interval is "
                                         "%u seconds, not %u.\n",
                                         name.c_str(), first_name, unsigned{header.interval},
                                         unsigned{first.interval}),
                          failure_kind::not_wod);
      }
    }
    // The merge divides by the interval and takes remainders of it, so 0 cannot be let through.
    if (header.interval == 0) {
      throw run_failure(
          format_message("File %s cannot be merged: its interval is 0 seconds.\n", name.c_str()),
          failure_kind::not_wod);
    }
    const auto records = static_cast<std::uint64_t>(file.input.records);
    // The test for records comes first because records - 1 would wrap for an empty file. With a
    // start of 2147483640 and an interval of 5, two records end at 2147483645 and pass, while a
    // third would be at 2147483650 and is refused.
    if (records > 0 &&
        header.start_time + static_cast<std::int64_t>(records - 1) * header.interval >
            last_printable_stamp) {
      throw run_failure(format_message("File %s cannot be merged: its time stamps run past "
                                       "2038-01-19 03:14:07 UTC and wrap.\n",
                                       name.c_str()),
                        failure_kind::not_wod);
    }
    if (i < keep_open) {
      // A duplicate descriptor outlives input, which closes at the end of this turn. If none can
      // be had the merge goes on, and the file is opened by name when it is needed.
      const int fd = fcntl(fileno(input.get()), F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) {
        auto kept = std::make_shared<open_file>();
        kept->name = name;
        // Uses up the once_flag with the descriptor already in place. Otherwise descriptor_of
        // would open the name again and overwrite fd, leaking the duplicate.
        std::call_once(kept->opened, [&kept, fd] { kept->fd = fd; });
        file.kept = std::move(kept);
      }
    }
    series.files.push_back(std::move(file));
  }
  // From here on a file's index is its precedence: next_merge_run needs start times in ascending
  // order, and keeps the record of the lower index where stamps are equal.
  std::stable_sort(series.files.begin(), series.files.end(),
                   [](const merge_file& a, const merge_file& b) {
                     return merge_file_before(a.input.header.start_time, a.name, a.given,
                                              b.input.header.start_time, b.name, b.given);
                   });
  series.interval = series.files.front().input.header.interval;
  series.record_size = record_size(series.files.front().input.header);
  return series;
}

merge_cursor start_merge(const merged_series& series) {
  return {std::vector<std::uint64_t>(series.files.size(), 0)};
}

// Picks the file with the earliest next stamp, finds how far it can run, then moves the others
// past the records that the run covers. Take an interval of 10, file A with stamps 0 to 40 and
// file B with 30 to 60. The first call gives A's 5 records and skips B's first 2 as duplicates;
// the second gives B's last 2 from stamp 50. It returns false, with run unchanged, once no file
// has records left.
bool next_merge_run(const merged_series& series, merge_cursor& cursor, merge_run& run,
                    const std::function<void(const merge_duplicate&)>& on_duplicate) {
  const std::size_t files = series.files.size();
  const std::int64_t interval = series.interval;
  auto left = [&](std::size_t f) {
    return static_cast<std::uint64_t>(series.files[f].input.records) - cursor.next[f];
  };
  // A file's records start at its start time, and the files are in order of
  // it: the files from one that starts after a stamp hold nothing before it.
  auto starts_after = [&](std::size_t f, std::int64_t stamp) {
    return series.files[f].input.header.start_time > stamp;
  };
  // Passes the used-up files at the front for good. One that is used up behind an open file stays
  // in range, which is why the loops below test left as well.
  while (cursor.first_open < files && left(cursor.first_open) == 0) {
    ++cursor.first_open;
  }
  // The earliest next stamp; at a tie, the file first in the series' order.
  std::size_t winner = files;
  std::int64_t earliest = 0;
  for (std::size_t f = cursor.first_open; f < files; ++f) {
    // The start times ascend, so neither this file nor a later one can have a stamp before
    // earliest.
    if (winner != files && starts_after(f, earliest)) {
      break;
    }
    if (left(f) > 0) {
      const std::int64_t stamp = stamp_of(series, f, cursor.next[f]);
      // The strict comparison leaves a tie with the lower index.
      if (winner == files || stamp < earliest) {
        winner = f;
        earliest = stamp;
      }
    }
  }
  if (winner == files) {
    return false;
  }
  // The run goes on until a record of another file comes between its
  // records, or stands at one of its stamps with precedence; a later file at
  // its stamps only repeats it.
  std::uint64_t count = left(winner);
  // Starts before the winner too, as a file of lower index can have a later next stamp that cuts
  // the run. last is worked out anew on each turn because count may have shrunk.
  for (std::size_t g = cursor.first_open; g < files; ++g) {
    const std::int64_t last = earliest + static_cast<std::int64_t>(count - 1) * interval;
    if (starts_after(g, last)) {
      break;
    }
    if (g == winner || left(g) == 0) {
      continue;
    }
    const std::int64_t stamp = stamp_of(series, g, cursor.next[g]);
    if (g > winner && (stamp - earliest) % interval == 0) {
      continue;
    }
    // Counts the winner's records before stamp, rounding up. With an interval of 10 and earliest
    // at 0, a stamp of 25 leaves 3 records (0, 10, 20); so does a stamp of 30 in a file of lower
    // index, whose record takes the place of the winner's. The count stays at least 1, since a
    // stamp that gets here is later than earliest.
    count = std::min<std::uint64_t>(
        count, static_cast<std::uint64_t>((stamp - earliest + interval - 1) / interval));
  }
  run = {winner, cursor.next[winner], count, earliest};
  cursor.next[winner] += count;
  const std::int64_t last = earliest + static_cast<std::int64_t>(count - 1) * interval;
  // Files below the winner need no look: each has cut the run to end before its own next stamp, if
  // it has one.
  for (std::size_t g = winner + 1; g < files && !starts_after(g, last); ++g) {
    if (left(g) == 0) {
      continue;
    }
    const std::int64_t stamp = stamp_of(series, g, cursor.next[g]);
    if (stamp > last || (stamp - earliest) % interval != 0) {
      continue;
    }
    // The + 1 counts the record at last itself. With last at 40, a stamp of 30 and an interval of
    // 10, 2 records are repeated, or fewer if the file ends sooner.
    const std::uint64_t repeated =
        std::min<std::uint64_t>(left(g), static_cast<std::uint64_t>((last - stamp) / interval) + 1);
    if (on_duplicate) {
      on_duplicate({winner, run.first + static_cast<std::uint64_t>((stamp - earliest) / interval),
                    g, cursor.next[g], repeated, stamp});
    }
    // This step is what drops the repeated records, and it is taken whether or not anyone listens
    // for duplicates.
    cursor.next[g] += repeated;
  }
  return true;
}

namespace {

// The runs of the series that the window holds, cut to it.
bool next_run_in_window(const merged_series& series, merge_cursor& cursor,
                        const time_window& window, merge_run& run,
                        const std::function<void(const merge_duplicate&)>& on_duplicate) {
  // Runs wholly outside the window are stepped over, though their duplicates are still passed to
  // on_duplicate.
  while (next_merge_run(series, cursor, run, on_duplicate)) {
    const auto [from, count] = clip_to_window(run.stamp, run.count, series.interval, window);
    if (count > 0) {
      // from is the number of records cut at the front, so the first record and the stamp move on
      // together.
      run.first += from;
      run.stamp += static_cast<std::int64_t>(from) * series.interval;
      run.count = count;
      return true;
    }
  }
  return false;
}

// The engine's pieces: each file opened when its first run comes, and
// closed once the series has passed its last record and no piece reads it.
piece_source series_pieces(std::shared_ptr<const merged_series> series, const time_window& window) {
  struct walk {
    std::shared_ptr<const merged_series> series;
    time_window window;
    merge_cursor cursor;
    open_files opened;
  };
  // Held by a shared pointer, so copies of the returned source go on with one walk instead of each
  // starting its own.
  auto state = std::make_shared<walk>();
  state->series = std::move(series);
  state->window = window;
  state->cursor = start_merge(*state->series);
  state->opened.by_file.resize(state->series->files.size());
  return [state](record_piece& piece) {
    const merged_series& s = *state->series;
    merge_run run;
    // No callback for duplicates: prepare_merged_input has already compared the overlaps and
    // warned of them.
    if (!next_run_in_window(s, state->cursor, state->window, run, nullptr)) {
      // Also gives up files that the walk never saw passed. The cursor is at its end, so a further
      // call returns false again and does not touch the emptied list.
      state->opened = {};
      return false;
    }
    const merge_file& file = s.files[run.file];
    // Must come before close_passed below: the cursor already stands after this run, so a file
    // whose last run this is would be given up before the piece had a share in it.
    piece.keep = state->opened.get(s, run.file);
    // No descriptor yet: the piece carries the function that opens the file, so making pieces
    // opens nothing.
    piece.fd = -1;
    piece.descriptor = &descriptor_of;
    piece.offset = wod_fixed_header_size + file.input.header.channel_count +
                   static_cast<std::int64_t>(run.first * s.record_size);
    piece.count = run.count;
    piece.stamp = static_cast<std::uint32_t>(run.stamp);
    piece.file = &file.name;
    // The piece keeps its file open until its blocks are read.
    state->opened.close_passed(s, state->cursor);
    return true;
  };
}

}  // namespace

// Describes the merged series as a single input: a header spanning all files, the record totals,
// and a source of pieces for the window. Its walk covers the whole series, because records outside
// the window still count in input.records, while the overlaps are compared and the gaps reported
// only where they touch the window.
merged_input prepare_merged_input(std::shared_ptr<const merged_series> series,
                                  const time_window& window, bool iso_time,
                                  const warning_sink& warnings) {
  const merged_series& s = *series;
  // Records a second apart on two clocks interleave: each stamp is kept, and
  // the series steps by the offset and its complement instead of the interval.
  const merge_file& reference = s.files.front();
  for (const merge_file& file : s.files) {
    // Brings the difference of the start times into 0 to interval - 1: starts 23 seconds apart
    // with an interval of 10 are 3 seconds out of phase.
    const std::int64_t offset =
        ((file.input.header.start_time - reference.input.header.start_time) % s.interval +
         s.interval) %
        s.interval;
    if (offset != 0) {
      warnings({warning_kind::merge_out_of_phase,
                format_message("The stamps of file %s are %lld seconds out of phase with those of "
                               "file %s (every %u seconds): their records interleave.\n",
                               file.name.c_str(), static_cast<long long>(offset),
                               reference.name.c_str(), unsigned{s.interval})});
    }
  }
  merged_input merged;
  accepted_input& input = merged.input;
  input.header = s.files.front().input.header;
  for (const merge_file& file : s.files) {
    // Only the times are combined; the other header fields stay those of the first file in series
    // order.
    input.header.start_time = std::min(input.header.start_time, file.input.header.start_time);
    input.header.end_time = std::max(input.header.end_time, file.input.header.end_time);
    input.merged_files.push_back(file.name);
  }
  // One walk: the records kept, in the window and in all, the overlaps
  // compared and the gaps found.
  std::uint64_t total = 0;
  std::uint64_t in_window = 0;
  bool any = false;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::size_t last_file = 0;
  merge_cursor cursor = start_merge(s);
  merge_run run;
  open_files opened;
  opened.by_file.resize(s.files.size());
  // For each file, the number of rows in the window up to the end of its latest run there; 0 means
  // that it gives none.
  std::vector<std::uint64_t> ends(s.files.size(), 0);
  const std::function<void(const merge_duplicate&)> compare = [&](const merge_duplicate& d) {
    compare_duplicate(s, d, window, iso_time, warnings, opened);
  };
  while (next_merge_run(s, cursor, run, compare)) {
    opened.close_passed(s, cursor);
    const std::int64_t run_last = run.stamp + static_cast<std::int64_t>(run.count - 1) * s.interval;
    // Stamps within a run are one interval apart, so gaps can only lie between runs. With an
    // interval of 10, going from 40 to 50 is no gap, but from 40 to 70 is one of 30 seconds. The
    // window tests leave out gaps that lie wholly before or after it.
    if (any && run.stamp - last > s.interval && run.stamp > window.begin && last < window.end) {
      const std::string from = time_text(last, iso_time);
      const std::string to = time_text(run.stamp, iso_time);
      warnings({warning_kind::merge_gap,
                format_message("Gap in the records from %s to %s (%lld seconds) between files %s "
                               "and %s.\n",
                               from.c_str(), to.c_str(), static_cast<long long>(run.stamp - last),
                               s.files[last_file].name.c_str(), s.files[run.file].name.c_str())});
    }
    if (!any) {
      first = run.stamp;
    }
    any = true;
    last = run_last;
    last_file = run.file;
    total += run.count;
    const std::uint64_t kept = clip_to_window(run.stamp, run.count, s.interval, window).second;
    in_window += kept;
    if (kept > 0) {
      // Overwritten by each later run of the same file, so the last one stands: A with 5 rows and
      // then B with 2 give 5 and 7.
      ends[run.file] = in_window;
    }
  }
  input.records = static_cast<long long>(total);
  // The upper end fits 32 bits because open_merged_series refuses files whose stamps run past
  // last_printable_stamp. If no file has records, both stamps are 0.
  input.stamps = {static_cast<std::int32_t>(first), static_cast<std::int32_t>(last), total};
  merged.range.known_rows = static_cast<long long>(in_window);
  for (const std::uint64_t end : ends) {
    if (end > 0) {
      merged.file_ends.push_back(end);
    }
  }
  // ends is in file order, which need not be the order in which files finish: a short file
  // interleaved with a long one may end at row 4 and the long one at 7, giving 7, 4 before the
  // sort.
  std::sort(merged.file_ends.begin(), merged.file_ends.end());
  // Each call starts a new walk from the first record. The captured pointer keeps the series alive
  // for as long as the range can be read.
  merged.range.pieces = [series, window] { return series_pieces(series, window); };
  return merged;
}

}  // namespace kalvero
