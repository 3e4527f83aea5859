#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// The earliest plausible start time, 1988-01-01 01:46:40 UTC.
inline constexpr std::int32_t earliest_start_time = 568000000;
inline constexpr long long wod_fixed_header_size = 11;

// Reads n (1, 2 or 4) bytes least significant first. A byte past the end of the
// file or after a read error counts as 0xFF; callers look at feof/ferror.
std::uint32_t read_le_value(std::FILE* stream, int n);

// Reads and checks the header at the stream's position. Returns false when the
// file is not plausibly a WOD file (a length mismatch is reported to warnings
// first); throws run_failure on a read error or a failed size query.
bool read_wod_header(std::FILE* stream, bool check_length, wod_header& header,
                     const warning_sink& warnings);

// Reads up to max_records whole records of record_size bytes into bytes and
// returns how many came. Fewer than max_records means the input has ended (end
// of file or a read error, told by feof/ferror); a record cut short is dropped.
std::size_t read_record_block(std::FILE* stream, std::size_t record_size, std::size_t max_records,
                              unsigned char* bytes);

// The raw counts of values little-endian 16-bit samples.
inline void decode_samples(const unsigned char* bytes, std::size_t values, std::uint16_t* samples) {
  for (std::size_t i = 0; i < values; ++i) {
    samples[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
}

}  // namespace kalvero
