/*
 * Reads a WOD file by polling while it may still be growing. take_whole_records is the repeated
 * step: it gets the header through read_growing_header if needed, works out from the file's length
 * how many whole records lie past the position, and reads them. The growing_file carries all state
 * between calls, so a return of 0 simply means asking again later. The series fields outlive a
 * change of file, while the header, position and record count start afresh with each header read.
 */
#include "follow/growing_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "wod/wod_input.hpp"

namespace kalvero {

// The source's descriptor becomes -1, so its destructor closes nothing and the file has one owner.
// The members are listed by hand, here and in the assignment: a field added to the struct must be
// added to both.
growing_file::growing_file(growing_file&& other) noexcept
    : path(std::move(other.path)),
      fd(std::exchange(other.fd, -1)),
      identity(other.identity),
      header_whole(other.header_whole),
      header(other.header),
      first_record(other.first_record),
      position(other.position),
      records(other.records),
      series_known(other.series_known),
      series(other.series),
      any_record(other.any_record),
      last_stamp(other.last_stamp),
      replaced(other.replaced) {}

growing_file& growing_file::operator=(growing_file&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd >= 0) {
      close(fd);
    }
    path = std::move(other.path);
    fd = std::exchange(other.fd, -1);
    identity = other.identity;
    header_whole = other.header_whole;
    header = other.header;
    first_record = other.first_record;
    position = other.position;
    records = other.records;
    series_known = other.series_known;
    series = other.series;
    any_record = other.any_record;
    last_stamp = other.last_stamp;
    replaced = other.replaced;
  }
  return *this;
}

growing_file::~growing_file() {
  if (fd >= 0) {
    close(fd);
  }
}

namespace {

// Starts at the last byte, the most significant: 34 12 (hex) gives 0x12, then 0x12 << 8 | 0x34 =
// 0x1234. n is at most 4, the width of the result.
std::uint32_t little_endian(const unsigned char* bytes, int n) {
  std::uint32_t value = 0;
  for (int i = n - 1; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

// Reads size bytes at offset whole, going on after a short read; the bytes
// read (fewer at the file's end).
std::size_t read_at(const growing_file& file, unsigned char* bytes, std::size_t size,
                    std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(file.fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw input_read_failure(file.path, errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::uint64_t file_length(const growing_file& file) {
  // Asks the descriptor, not the name, so a file already replaced at its name still gives its own
  // length and can be read to its end.
  struct stat status {};
  if (fstat(file.fd, &status) != 0) {
    throw input_read_failure(file.path, errno);
  }
  return static_cast<std::uint64_t>(status.st_size);
}

// Why a header does not go on with the series, or empty where it does.
std::string break_in_series(const growing_file& file) {
  const wod_header& was = file.series;
  const wod_header& now = file.header;
  // The counts are compared first: std::equal then compares lists of the same length.
  if (now.channel_count != was.channel_count ||
      !std::equal(now.channels.begin(), now.channels.begin() + now.channel_count,
                  was.channels.begin())) {
    return "it holds other channels";
  }
  if (now.interval != was.interval) {
    return format_message("its interval is %u s, not %u s", unsigned{now.interval},
                          unsigned{was.interval});
  }
  return "";
}

}  // namespace

growing_file open_growing_file(const std::string& path) {
  growing_file file;
  file.path = path;
  file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) {
    throw file_failure(path, "Error opening input file %s: ", path.c_str());
  }
  // Taken from the open descriptor, so it describes the file really opened even if the name
  // changes meanwhile. On a throw, file's destructor closes the descriptor.
  if (fstat(file.fd, &file.identity) != 0) {
    throw input_read_failure(path, errno);
  }
  return file;
}

bool read_growing_header(growing_file& file) {
  unsigned char fixed[wod_fixed_header_size];
  // Nothing in file has changed yet at either early return, so the call can be repeated until the
  // header is whole.
  if (read_at(file, fixed, sizeof fixed, 0) < sizeof fixed) {
    return false;
  }
  wod_header header;
  header.start_time = static_cast<std::int32_t>(little_endian(fixed, 4));
  header.end_time = static_cast<std::int32_t>(little_endian(fixed + 4, 4));
  header.interval = static_cast<std::uint16_t>(little_endian(fixed + 8, 2));
  header.channel_count = fixed[10];
  if (read_at(file, header.channels.data(), header.channel_count, sizeof fixed) <
      header.channel_count) {
    return false;
  }
  // The end time is the recorder's to rewrite while it records: only the
  // start is checked.
  if (header.start_time < earliest_start_time) {
    run_failure failure(
        format_message("File %s does not appear to be a WOD file.\n", file.path.c_str()),
        failure_kind::not_wod);
    failure.file = file.path;
    throw failure;
  }
  if (header.channel_count == 0) {
    throw run_failure(
        format_message("File %s lists no channel: its records hold nothing to follow.\n",
                       file.path.c_str()),
        failure_kind::not_wod);
  }
  // Stored before the series check because break_in_series compares file.header with file.series.
  file.header = header;
  file.header_whole = true;
  file.first_record = sizeof fixed + header.channel_count;
  file.position = file.first_record;
  file.records = 0;
  if (!file.series_known) {
    file.series = header;
    file.series_known = true;
    return true;
  }
  std::string why = break_in_series(file);
  // Equal stamps are refused too: after a last stamp of 1000, a replacement must start at 1001 or
  // later.
  if (why.empty() && file.replaced && file.any_record && header.start_time <= file.last_stamp) {
    why = format_message("its first record, at %d, is not after the last one read, at %d",
                         header.start_time, file.last_stamp);
  }
  if (!why.empty()) {
    run_failure failure(format_message("File %s does not continue the series followed: %s.\n",
                                       file.path.c_str(), why.c_str()),
                        failure_kind::not_wod);
    failure.file = file.path;
    throw failure;
  }
  return true;
}

namespace {

// Another file at the name (not the one read): it takes the place of the one
// read, which has no more whole records. False where the name holds the same
// file, or none yet.
bool take_replacement(growing_file& file) {
  struct stat status {};
  // An inode number is unique only within its device, so both must match for it to be the same
  // file.
  if (stat(file.path.c_str(), &status) != 0 ||
      (status.st_dev == file.identity.st_dev && status.st_ino == file.identity.st_ino)) {
    return false;
  }
  const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return false;  // gone again between the look and the open: looked at the next time
  }
  // Closed only once the new file is open: a failed open leaves the old one still readable.
  close(file.fd);
  file.fd = fd;
  if (fstat(fd, &file.identity) != 0) {
    throw input_read_failure(file.path, errno);
  }
  // Makes the next pass read the new header, which also resets the position and the record count.
  file.header_whole = false;
  file.replaced = true;
  return true;
}

}  // namespace

std::size_t take_whole_records(growing_file& file, unsigned char* bytes, std::size_t most,
                               std::uint32_t& stamp, const warning_sink& warnings) {
  // At most twice: the file read, then a new one at the name.
  for (int look = 0; look < 2; ++look) {
    if (!file.header_whole && !read_growing_header(file)) {
      return 0;
    }
    const std::size_t size = record_size(file.header);
    const std::uint64_t length = file_length(file);
    if (length < file.position) {
      warnings({warning_kind::file_truncated,
                format_message("File %s was truncated: it is read again from its first record.\n",
                               file.path.c_str())});
      file.header_whole = false;
      // Lifts the start time check for the rewritten file; its channels and interval must still
      // match the series.
      file.replaced = false;
      if (!read_growing_header(file)) {
        return 0;
      }
      continue;
    }
    // The division drops a record still being written: 75 bytes past the position with records of
    // 20 give 3, and the last 15 bytes wait.
    const std::uint64_t whole = std::min<std::uint64_t>((length - file.position) / size, most);
    if (whole == 0) {
      // The name is looked at only when no whole record is left here, so the old file's records
      // all come before the new one's.
      if (look == 0 && take_replacement(file)) {
        continue;
      }
      return 0;
    }
    const std::size_t got =
        read_at(file, bytes, static_cast<std::size_t>(whole) * size, file.position) / size;
    if (got == 0) {
      return 0;  // cut between the length and the read: the next look says how
    }
    // Must come before records is raised, as records is still the index of the first record just
    // read. With 5 read before and 3 now, stamp is that of record 5 and last_stamp, taken
    // afterwards, that of record 7.
    stamp = time_stamp_of(file.header, file.records);
    file.position += got * size;
    file.records += got;
    file.any_record = true;
    file.last_stamp = static_cast<std::int32_t>(time_stamp_of(file.header, file.records - 1));
    return got;
  }
  return 0;
}

}  // namespace kalvero
