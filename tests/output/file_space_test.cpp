#include "output/file_space.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::temp_dir;
using testing::write_file;

// The tries the block sink and the NetCDF file make: the space granted up to
// the first end, the file's size kept; a descriptor that cannot take space
// ends the tries at once with its errno, nothing reserved.
TEST(reserve_file_space, grants_the_first_end_or_stops_at_a_failure_not_of_room) {
  temp_dir dir;
  write_file(dir.file("f"), std::string(100, 'x'));
  const int fd = open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const space_reserved probe = reserve_file_space(fd, 0, {4096});
  if (probe.error == EOPNOTSUPP) {
    close(fd);
    GTEST_SKIP() << "the temporary folder's file system reserves no space ahead";
  }
  ASSERT_EQ(probe.error, 0);
  const int read_only = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  const struct {
    const char* what;
    int fd;
    std::uint64_t from;
    std::uint64_t first;
    std::uint64_t second;
    std::uint64_t end;
    int error;
  } cases[] = {
      {"from the start", fd, 0, mib, mib / 2, mib, 0},
      {"from what was reserved", fd, mib, 3 * mib, 2 * mib, 3 * mib, 0},
      {"a descriptor only read", read_only, 0, 4 * mib, 2 * mib, 0, EBADF},
      {"a pipe", ends[1], mib, 2 * mib, mib + 1, mib, ESPIPE},
  };
  for (const auto& c : cases) {
    const space_reserved taken = reserve_file_space(c.fd, c.from, {c.first, c.second});
    EXPECT_EQ(taken.end, c.end) << c.what;
    EXPECT_EQ(taken.error, c.error) << c.what;
    EXPECT_FALSE(short_of_room(taken.error)) << c.what;
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_EQ(status.st_size, 100) << c.what << ": the file's size changed";
    if (c.error == 0) {
      EXPECT_GE(static_cast<std::uint64_t>(status.st_blocks) * 512, c.end) << c.what;
    }
  }
  close(ends[0]);
  close(ends[1]);
  close(read_only);
  close(fd);
}

// Which failures are of room, to be tried again smaller or told.
TEST(short_of_room, only_a_full_disk_or_quota) {
  const struct {
    int error;
    bool of_room;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EOPNOTSUPP, false}, {EBADF, false},
               {EFBIG, false}, {EIO, false},   {0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(short_of_room(c.error), c.of_room) << c.error;
  }
}

}  // namespace
}  // namespace kalvero
