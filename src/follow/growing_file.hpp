#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/failure.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// A WOD file followed by its name while a recorder appends to it. Only whole
// records are handed on: a record still being written waits until it is
// whole. The file's length says how many records there are, never the
// header's end time. A file shorter than the position read has been
// truncated: it is read again from its header. A file of another device and
// inode at the name has replaced it: the old one is read to its end, then
// the new one, which must continue the series.
struct growing_file {
  std::string path;
  int fd = -1;
  struct stat identity {};  // the device and inode of the file read
  bool header_whole = false;
  wod_header header;
  std::uint64_t first_record = 0;  // the offset of its first record
  std::uint64_t position = 0;      // of the next record to read
  std::uint64_t records = 0;       // read from this file
  // The series so far, which a replacement or a truncated file rewritten
  // must keep: the first header's channels and interval, the last stamp.
  bool series_known = false;
  wod_header series;
  bool any_record = false;
  std::int32_t last_stamp = 0;
  // The header awaited is a new file's, which must start after the last
  // stamp (a truncated file read again need not).
  bool replaced = false;

  growing_file() = default;
  growing_file(growing_file&& other) noexcept;
  growing_file& operator=(growing_file&& other) noexcept;
  growing_file(const growing_file&) = delete;
  growing_file& operator=(const growing_file&) = delete;
  ~growing_file();
};

// Opens the file at path: "Error opening input file NAME: ...". Its header
// may not be there yet.
growing_file open_growing_file(const std::string& path);

// Reads the header once it is whole (false until then): "File NAME does not
// appear to be a WOD file." when it cannot be one, and a file that does not
// continue the series ("File NAME ... does not continue the series: ...")
// is refused; both throw run_failure.
bool read_growing_header(growing_file& file);

// The next whole records, at most most of them, into bytes (most records of
// the header's size): their count, the first one's stamp in stamp. 0 when
// there is none yet. Notices a truncation (a warning) and a replacement, and
// goes on in the file read again or the new one.
std::size_t take_whole_records(growing_file& file, unsigned char* bytes, std::size_t most,
                               std::uint32_t& stamp, const warning_sink& warnings);

}  // namespace kalvero
