/*
 * Decodes the WOD header byte by byte and judges whether the file is plausible. read_wod_header
 * reads the fields in file order through read_le_value, tests for a read error before it looks at
 * their values, and leaves the stream just past the channel list. The optional length check comes
 * last, as it needs the checked times and a nonzero interval.
 */
#include "wod/wod_reader.hpp"

#include <sys/stat.h>

namespace kalvero {

std::uint32_t read_le_value(std::FILE* stream, int n) {
  std::uint32_t value = 0;
  for (int i = 0; i < n; ++i) {
    const auto byte = static_cast<std::uint8_t>(std::getc(stream));
    // The bytes 39 30 in hex give 0x39 + 0x30 * 256 = 12345.
    value |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  return value;
}

namespace {

bool length_matches(std::FILE* stream, const wod_header& header, const warning_sink& warnings,
                    const std::string* file) {
  struct stat status {};
  if (fstat(fileno(stream), &status) != 0) {
    throw file != nullptr
              ? file_failure(*file, "Error checking WOD file length of file %s: ", file->c_str())
              : system_failure("Error checking WOD file length: ");
  }
  // Cannot overflow: the caller has refused a start below 568000000 and an end before the start. A
  // span of 600 s at interval 60 with 3 channels gives 10 records and 11 + 3 + 2 * 3 * 10 = 74
  // bytes.
  const std::int32_t records =
      (header.end_time - header.start_time) / static_cast<std::int32_t>(header.interval);
  // 64-bit so that a long span with many channels cannot wrap into a false match.
  const long long expected = wod_fixed_header_size + header.channel_count +
                             2LL * header.channel_count * static_cast<long long>(records);
  const long long found = status.st_size;
  if (expected != found) {
    warnings({warning_kind::length_mismatch,
              file != nullptr ? format_message("WOD length error in file %s: expected %lld, found "
                                               "%lld.\n",
                                               file->c_str(), expected, found)
                              : format_message("WOD length error: expected %lld, found %lld.\n",
                                               expected, found)});
    return false;
  }
  return true;
}

}  // namespace

bool read_wod_header(std::FILE* stream, bool check_length, wod_header& header,
                     const warning_sink& warnings, const std::string* file) {
  header.start_time = static_cast<std::int32_t>(read_le_value(stream, 4));
  header.end_time = static_cast<std::int32_t>(read_le_value(stream, 4));
  header.interval = static_cast<std::uint16_t>(read_le_value(stream, 2));
  header.channel_count = static_cast<std::uint8_t>(read_le_value(stream, 1));
  for (int i = 0; i < header.channel_count; ++i) {
    header.channels[i] = static_cast<std::uint8_t>(read_le_value(stream, 1));
  }
  // The end of the file is not an error here: an empty file reads as start time -1, which the
  // range test refuses.
  if (std::ferror(stream)) {
    throw file != nullptr ? file_failure(*file, "Error reading WOD header of file %s: ", file->c_str())
                          : system_failure("Error reading WOD header: ");
  }
  // A file with no channels has records of no bytes: nothing could ever be read.
  if (header.start_time < earliest_start_time || header.end_time < header.start_time ||
      header.channel_count == 0) {
    return false;
  }
  // Unchecked, an interval of zero passes, so users of the header must allow for it.
  if (!check_length) {
    return true;
  }
  // No span can be divided into records of zero seconds.
  if (header.interval == 0) {
    return false;
  }
  return length_matches(stream, header, warnings, file);
}

}  // namespace kalvero
