/*
 * Tests the little-endian value reader and the WOD header reader built on the same streams. Inputs
 * come from wod_bytes and are read through memory streams where the contents alone matter, and
 * through real files where the length check needs a size to query. Warnings are gathered through
 * the callback and compared as text, while system failures are expected as run_failure exceptions.
 */
#include "wod/wod_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "common/file_handle.hpp"
#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

// The stream reads the string's own storage, so bytes must outlive it and must not be resized
// meanwhile. Callers therefore keep a named string, even when the case table already holds the
// contents.
file_handle open_bytes(std::string& bytes) {
  file_handle stream(fmemopen(bytes.data(), bytes.size(), "rb"));
  if (!stream) {
    throw std::runtime_error("fmemopen failed");
  }
  return stream;
}

TEST(read_le_value, assembles_least_significant_byte_first) {
  std::string bytes = "\x01\x02\x03\x04\xFE\xFF\x7F";
  file_handle stream = open_bytes(bytes);
  EXPECT_EQ(read_le_value(stream.get(), 4), 0x04030201u);
  EXPECT_EQ(read_le_value(stream.get(), 2), 0xFFFEu);
  EXPECT_EQ(read_le_value(stream.get(), 1), 0x7Fu);
  // The three reads take 4 + 2 + 1 = 7 bytes, exactly all there are. End of file is set only by a
  // read that goes past the last byte.
  EXPECT_FALSE(std::feof(stream.get()));
}

TEST(read_le_value, bytes_past_the_end_count_as_ff) {
  std::string bytes = "\x12";
  file_handle stream = open_bytes(bytes);
  // The one real byte is the lowest; the three missing ones fill the upper places with FF.
  EXPECT_EQ(read_le_value(stream.get(), 4), 0xFFFFFF12u);
  EXPECT_TRUE(std::feof(stream.get()));
}

struct plausibility_case {
  const char* name;
  std::string bytes;
  bool accepted;
};

TEST(read_wod_header, plausibility_without_length_check) {
  // The first two cases pin the earliest start from both sides: 568000000 passes, 567999999 does
  // not. Cutting to 6 bytes leaves the start time and the low half of the end time; cutting to 12
  // leaves the 11 fixed bytes and one of three channel numbers.
  const plausibility_case cases[] = {
      {"earliest start", wod_bytes(568000000, 568000000, 60, {1}), true},
      {"one second too early", wod_bytes(567999999, 568000000, 60, {1}), false},
      {"negative start", wod_bytes(-5, 568000000, 60, {1}), false},
      {"end before start", wod_bytes(568000100, 568000099, 60, {1}), false},
      {"largest times", wod_bytes(0x7FFFFFFF, 0x7FFFFFFF, 60, {1}), true},
      {"no channels", wod_bytes(568000000, 568000600, 60, {}), false},
      {"interval zero is fine unchecked", wod_bytes(568000000, 568000600, 0, {1}), true},
      {"empty file", "", false},
      {"cut inside the times", wod_bytes(568000000, 568000600, 60, {1}).substr(0, 6), false},
      // The missing channel numbers read as 0xFF; the times alone decide.
      {"cut inside the channel list", wod_bytes(568000000, 568000600, 60, {1, 2, 3}).substr(0, 12),
       true},
  };
  for (const plausibility_case& c : cases) {
    std::string bytes = c.bytes;
    file_handle stream = open_bytes(bytes);
    wod_header header;
    std::string warnings;
    const bool accepted =
        read_wod_header(stream.get(), false, header, [&](const warning& w) { warnings += w.text; });
    EXPECT_EQ(accepted, c.accepted) << c.name;
    // Rejections must be silent here as well: without the length check no case may produce a
    // warning.
    EXPECT_EQ(warnings, "") << c.name;
  }
}

TEST(read_wod_header, fills_every_field_and_leaves_the_stream_at_the_first_record) {
  std::string bytes = wod_bytes(568000000, 568000120, 60, {0x3A, 0x00, 0xFF}, {{7, 8, 9}});
  file_handle stream = open_bytes(bytes);
  wod_header header;
  ASSERT_TRUE(read_wod_header(stream.get(), false, header, [](const kalvero::warning&) {}));
  EXPECT_EQ(header.start_time, 568000000);
  EXPECT_EQ(header.end_time, 568000120);
  EXPECT_EQ(header.interval, 60);
  // A fatal check, because the lines below index the channels by this count.
  ASSERT_EQ(header.channel_count, 3);
  EXPECT_EQ(header.channels[0], 0x3A);
  EXPECT_EQ(header.channels[1], 0x00);
  EXPECT_EQ(header.channels[2], 0xFF);
  // The header takes 11 + 3 = 14 bytes, so reading the first sample, 7, shows that nothing beyond
  // it was consumed.
  EXPECT_EQ(read_le_value(stream.get(), 2), 7u);
}

struct length_case {
  const char* name;
  std::int32_t start, end;
  std::uint16_t interval;
  std::size_t channels;
  long long extra_bytes;  // relative to 11 + N + 2 N Q
  bool accepted;
  const char* warning;
};

TEST(read_wod_header, length_check) {
  // Q truncates: 599 s at 60 s gives 9 records.
  const length_case cases[] = {
      {"exact", 568000000, 568000599, 60, 2, 0, true, ""},
      {"one byte long", 568000000, 568000599, 60, 2, 1, false,
       "WOD length error: expected 49, found 50.\n"},
      {"one byte short", 568000000, 568000599, 60, 2, -1, false,
       "WOD length error: expected 49, found 48.\n"},
      {"no span", 568000000, 568000000, 60, 3, 0, true, ""},
      {"interval zero", 568000000, 568000600, 0, 1, 0, false, ""},
  };
  temp_dir dir;
  for (const length_case& c : cases) {
    const std::vector<std::uint8_t> channels(c.channels, 5);
    // Mirrors the truncating division, and avoids dividing by zero for the case with interval 0,
    // whose file is then 11 + 1 = 12 bytes long.
    const std::int32_t q = c.interval == 0 ? 0 : (c.end - c.start) / c.interval;
    std::string bytes = wod_bytes(c.start, c.end, c.interval, channels);
    // For the first case 599 / 60 = 9, so the size is 11 + 2 + 2 * 2 * 9 = 49, the number the two
    // warnings expect.
    const long long size = 11 + c.channels + 2 * c.channels * q + c.extra_bytes;
    // Zero bytes stand in for the records, since only the length matters; an extra_bytes of -1
    // leaves the last sample incomplete.
    bytes.resize(static_cast<std::size_t>(size), '\0');
    write_file(dir.file("wod"), bytes);
    file_handle stream(std::fopen(dir.file("wod").c_str(), "rb"));
    wod_header header;
    std::string warnings;
    EXPECT_EQ(
        read_wod_header(stream.get(), true, header, [&](const warning& w) { warnings += w.text; }),
        c.accepted)
        << c.name;
    // Interval zero is rejected without a warning, unlike a wrong length.
    EXPECT_EQ(warnings, c.warning) << c.name;
  }
}

TEST(read_wod_header, expected_length_does_not_wrap_in_32_bits) {
  // 255 channels over 68 years at one second: the expected size needs 64 bits.
  temp_dir dir;
  std::vector<std::uint8_t> channels(255, 1);
  write_file(dir.file("wod"), wod_bytes(568000000, 0x7FFFFFFF, 1, channels));
  file_handle stream(std::fopen(dir.file("wod").c_str(), "rb"));
  wod_header header;
  std::string warnings;
  EXPECT_FALSE(
      read_wod_header(stream.get(), true, header, [&](const warning& w) { warnings += w.text; }));
  const long long q = 0x7FFFFFFFLL - 568000000;
  // The header alone is 11 + 255 = 266 bytes, and each record adds 2 * 255 = 510. With q =
  // 1579483647 the expected size is 805536660236, far above what 32 bits hold.
  EXPECT_EQ(warnings,
            "WOD length error: expected " + std::to_string(266 + 510 * q) + ", found 266.\n");
}

TEST(read_wod_header, failures_carry_the_system_text) {
  temp_dir dir;
  // A directory opens for reading but cannot be read.
  file_handle directory(std::fopen(dir.path.c_str(), "rb"));
  ASSERT_TRUE(directory);
  wod_header header;
  try {
    read_wod_header(directory.get(), false, header, [](const kalvero::warning&) {});
    // Reached only if nothing was thrown; FAIL returns from the test, so the memory stream part
    // below is then not run.
    FAIL() << "no failure";
  } catch (const run_failure& failure) {
    EXPECT_STREQ(failure.what(), "Error reading WOD header: Is a directory\n");
  }
  // A memory stream has no descriptor to query.
  std::string bytes = wod_bytes(568000000, 568000060, 60, {1});
  file_handle memory = open_bytes(bytes);
  try {
    // Passes true, as the descriptor is needed only for the length check; the header itself is
    // valid, so the failure comes from that step.
    read_wod_header(memory.get(), true, header, [](const kalvero::warning&) {});
    FAIL() << "no failure";
  } catch (const run_failure& failure) {
    EXPECT_STREQ(failure.what(), "Error checking WOD file length: Bad file descriptor\n");
  }
}

}  // namespace
}  // namespace kalvero
