#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/failure.hpp"

namespace kalvero {

// The fixed part of a WOD file: offsets 0..10, then channel_count channel numbers.
struct wod_header {
  std::int32_t start_time = 0;
  std::int32_t end_time = 0;
  std::uint16_t interval = 0;
  std::uint8_t channel_count = 0;
  std::array<std::uint8_t, 255> channels{};
};

// The bytes of one record: a 16-bit count per channel.
inline std::size_t record_size(const wod_header& header) {
  return 2 * std::size_t{header.channel_count};
}

// The raw count at a sample position of a record, little-endian: the one
// place a record's bytes are read as counts.
inline std::uint16_t sample_at(const unsigned char* record, std::size_t position) {
  const unsigned char* sample = record + 2 * position;
  return static_cast<std::uint16_t>(sample[0] | sample[1] << 8);
}

// The time stamp of record number record (from 0): unsigned, so that it wraps
// modulo 2^32 as the stamps do; printed as signed.
inline std::uint32_t time_stamp_of(const wod_header& header, std::uint64_t record) {
  return static_cast<std::uint32_t>(header.start_time) +
         static_cast<std::uint32_t>(record) * header.interval;
}

// The printed stamps of the first and the last of records records from the
// start: what the message of a window that holds none of them names.
struct record_stamps {
  std::int32_t first = 0;
  std::int32_t last = 0;
  std::uint64_t records = 0;
};

inline record_stamps stamps_of(const wod_header& header, std::uint64_t records) {
  return {header.start_time,
          static_cast<std::int32_t>(time_stamp_of(header, records > 0 ? records - 1 : 0)), records};
}

// The earliest plausible start time, 1988-01-01 01:46:40 UTC.
inline constexpr std::int32_t earliest_start_time = 568000000;
inline constexpr long long wod_fixed_header_size = 11;

// Reads n (1, 2 or 4) bytes least significant first. A byte past the end of the
// file or after a read error counts as 0xFF; callers look at feof/ferror.
std::uint32_t read_le_value(std::FILE* stream, int n);

// Reads and checks the header at the stream's position. Returns false when the
// file is not plausibly a WOD file (a length mismatch is reported to warnings
// first); throws run_failure on a read error or a failed size query. Where
// one of many inputs is read, file names it in these messages.
bool read_wod_header(std::FILE* stream, bool check_length, wod_header& header,
                     const warning_sink& warnings, const std::string* file = nullptr);

}  // namespace kalvero
