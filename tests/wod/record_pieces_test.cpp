#include "wod/record_pieces.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::temp_dir;
using testing::write_file;

constexpr std::size_t record = 6;

// A file of bytes that differ at every offset, so that a piece read from the
// wrong place is seen.
std::string numbered_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 + 3);
  }
  return bytes;
}

// Pieces of a file of 10 records and a half: wholly inside, at its end, past
// it, and of none.
TEST(pread_piece, reads_what_the_file_holds_of_a_piece) {
  temp_dir dir;
  const std::string content = numbered_bytes(10 * record + record / 2);
  write_file(dir.file("f"), content);
  const int fd = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const struct {
    std::int64_t offset;
    std::uint64_t count;
  } cases[] = {
      {0, 10},           // every whole record
      {2 * record, 3},   // from within
      {4, 2},            // at an offset between records
      {7 * record, 5},   // past the end: 3 records and a half
      {10 * record, 1},  // the half record alone
      {11 * record, 2},  // wholly past the end
      {3 * record, 0},   // none
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.offset) + "+" + std::to_string(c.count);
    record_piece piece;
    piece.fd = fd;
    piece.offset = c.offset;
    piece.count = c.count;
    std::vector<unsigned char> bytes(c.count * record + 1, 0xEE);
    int error = -1;
    const std::size_t got = pread_piece(piece, record, bytes.data(), error);
    const std::size_t start = std::min<std::size_t>(c.offset, content.size());
    const std::size_t held = std::min(c.count * record, content.size() - start);
    EXPECT_EQ(got, held) << label;
    EXPECT_EQ(error, 0) << label;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got)),
              content.substr(start, held))
        << label;
    EXPECT_EQ(bytes[c.count * record], 0xEE) << label << ": written past the piece";
  }
  close(fd);
}

// A descriptor that cannot be read at an offset, or is not open: the read's
// errno, and nothing read.
TEST(pread_piece, a_failed_read_gives_its_errno) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "abcdefghijkl", 12), 12);
  temp_dir dir;
  write_file(dir.file("f"), numbered_bytes(4 * record));
  const int closed = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  close(closed);
  const struct {
    const char* what;
    int fd;
    int error;
  } cases[] = {
      {"a pipe", ends[0], ESPIPE},
      {"a closed descriptor", closed, EBADF},
  };
  for (const auto& c : cases) {
    record_piece piece;
    piece.fd = c.fd;
    piece.count = 2;
    std::vector<unsigned char> bytes(2 * record);
    int error = 0;
    EXPECT_EQ(pread_piece(piece, record, bytes.data(), error), 0u) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  close(ends[0]);
  close(ends[1]);
}

// read_piece: a piece read whole, or a read failure naming the file, with the
// read's errno, or EIO where the file ends first.
TEST(read_piece, a_piece_not_read_whole_is_a_read_failure_of_its_file) {
  temp_dir dir;
  const std::string content = numbered_bytes(4 * record);
  write_file(dir.file("f"), content);
  const int fd = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string name = "input.wod";
  const struct {
    const char* what;
    int fd;
    std::uint64_t count;
    int error;  // 0: read whole
  } cases[] = {
      {"whole", fd, 4, 0},
      {"past the end", fd, 5, EIO},
      {"a pipe", ends[0], 1, ESPIPE},
  };
  for (const auto& c : cases) {
    record_piece piece;
    piece.fd = c.fd;
    piece.count = c.count;
    piece.file = &name;
    std::vector<unsigned char> bytes(c.count * record);
    if (c.error == 0) {
      read_piece(piece, record, bytes.data());
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content) << c.what;
      continue;
    }
    try {
      read_piece(piece, record, bytes.data());
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const run_failure& failure) {
      EXPECT_STREQ(failure.what(), "Error reading input file input.wod.\n") << c.what;
      EXPECT_EQ(failure.error_number, c.error) << c.what;
      EXPECT_EQ(failure.file, name) << c.what;
    }
  }
  close(fd);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace kalvero
