#include "output/block_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

namespace kalvero {
namespace {

std::string text_of(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) {
    c = static_cast<char>('a' + random() % 26);
  }
  return text;
}

off_t size_of(std::FILE* stream) {
  struct stat status {};
  EXPECT_EQ(fstat(fileno(stream), &status), 0);
  return status.st_size;
}

std::string contents(std::FILE* stream) {
  std::string text(static_cast<std::size_t>(size_of(stream)), '\0');
  EXPECT_EQ(pread(fileno(stream), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

// Into a file, each write ends on a boundary (what is left waits for the next
// write or the flush), from wherever the file's offset starts: after text
// already there, or at its end when it is opened for appending.
TEST(block_sink, writes_to_a_file_end_on_boundaries_and_lose_nothing) {
  for (const bool append : {false, true}) {
    char name[] = "/tmp/kalvero-sink-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    const std::string before = "already here\n";
    ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    if (append) {
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);  // appending writes at the end all the same
      ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    }
    std::FILE* stream = fdopen(fd, "w");
    ASSERT_NE(stream, nullptr);
    block_sink sink = make_block_sink(stream);
    std::string expected = before;
    unsigned seed = 1;
    // Short pieces within one stretch, pieces across one boundary, across several.
    for (const std::size_t size : {std::size_t{5}, std::size_t{1000}, write_alignment - 7,
                                   std::size_t{3}, 3 * write_alignment + 11, std::size_t{1}}) {
      const std::string piece = text_of(size, seed++);
      const off_t old_size = size_of(stream);
      ASSERT_TRUE(write_block(sink, piece.data(), piece.size()));
      expected += piece;
      const off_t new_size = size_of(stream);
      if (new_size != old_size) {
        EXPECT_EQ(new_size % static_cast<off_t>(write_alignment), 0) << size;
      }
      EXPECT_LT(expected.size() - static_cast<std::size_t>(new_size), write_alignment) << size;
    }
    append_text(sink, "and the buffered tail\n");
    expected += "and the buffered tail\n";
    ASSERT_TRUE(flush_sink(sink));
    EXPECT_EQ(contents(stream), expected) << (append ? "appending" : "after text");
    std::fclose(stream);
  }
}

bool on_ext4(int fd) {
  struct statfs file_system {};
  return fstatfs(fd, &file_system) == 0 && file_system.f_type == EXT4_SUPER_MAGIC;
}

std::uint64_t allocated_bytes(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// A long text into a new file takes the file's blocks ahead of it, and what
// is left past the end goes back at the last flush, or when a sink that
// stopped early goes; a file written in place or appended to is not
// allocated ahead, and keeps every byte it had.
TEST(block_sink, space_taken_ahead_is_given_back) {
  const std::string long_text = text_of(space_ahead_after + 3 * write_alignment + 17, 3);
  const std::uint64_t page_rounded = (long_text.size() + 4095) / 4096 * 4096;
  for (const char* how : {"flushed", "left early", "in place", "appended"}) {
    const std::string_view way = how;
    char name[] = "/tmp/kalvero-sink-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    if (!on_ext4(fd)) {
      close(fd);
      GTEST_SKIP() << "/tmp is not on ext4: no space is taken ahead there";
    }
    std::string expected;
    if (way == "in place" || way == "appended") {
      expected = text_of(2 * long_text.size(), 4);
      ASSERT_EQ(write(fd, expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      if (way == "appended") {
        ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
        expected += long_text;
      } else {
        expected.replace(0, long_text.size(), long_text);
      }
    } else {
      expected = long_text;
    }
    const std::uint64_t allocated_before = allocated_bytes(fd);
    std::FILE* stream = fdopen(fd, "w");
    ASSERT_NE(stream, nullptr);
    {
      block_sink sink = make_block_sink(stream);
      for (std::size_t at = 0; at < long_text.size(); at += write_alignment + 5) {
        const std::size_t size = std::min(write_alignment + 5, long_text.size() - at);
        ASSERT_TRUE(write_block(sink, long_text.data() + at, size));
      }
      const std::uint64_t allocated_during = allocated_bytes(fd);
      if (way == "flushed" || way == "left early") {
        EXPECT_GE(allocated_during, page_rounded + space_ahead_step / 2) << way;
      } else {
        EXPECT_LT(allocated_during, allocated_before + page_rounded + space_ahead_step / 2) << way;
      }
      if (way != "left early") {
        ASSERT_TRUE(flush_sink(sink));
      } else {
        // What a failed run leaves: the text written so far, less the carried tail.
        expected.resize(static_cast<std::size_t>(size_of(stream)));
      }
    }
    EXPECT_EQ(contents(stream), expected) << way;
    const std::uint64_t kept = static_cast<std::uint64_t>(size_of(stream));
    EXPECT_LT(allocated_bytes(fd), (kept + 4095) / 4096 * 4096 + space_ahead_step / 2) << way;
    std::fclose(stream);
  }
}

// Into a pipe, a write goes out whole at once: a reader sees it without waiting.
TEST(block_sink, writes_to_a_pipe_go_out_whole) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::FILE* stream = fdopen(ends[1], "w");
  ASSERT_NE(stream, nullptr);
  block_sink sink = make_block_sink(stream);
  const std::string piece = text_of(1000, 7);
  ASSERT_TRUE(write_block(sink, piece.data(), piece.size()));
  std::string got(piece.size(), '\0');
  ASSERT_EQ(read(ends[0], got.data(), got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, piece);
  std::fclose(stream);
  close(ends[0]);
}

}  // namespace
}  // namespace kalvero
