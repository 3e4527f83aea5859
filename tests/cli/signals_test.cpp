// A conversion cut short by a signal or the file size limit: the text written
// stays, and the blocks taken ahead of it are given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "output/block_sink.hpp"
#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::descriptor_setup;
using testing::program_result;
using testing::read_file;
using testing::run_kalvero_with;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

const std::string calibration = "RUDAKA power\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n";

// About 8 MB of CSV from 1.2 MB of records: long enough for space to be taken ahead.
std::string long_wod() {
  return wod_bytes(568000000, 568200000, 1, {0x3A, 0x01, 0x05}, testing::threaded_length_records());
}

bool on_ext4(const std::string& path) {
  struct statfs file_system {};
  return statfs(path.c_str(), &file_system) == 0 && file_system.f_type == EXT4_SUPER_MAGIC;
}

struct file_space {
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;
  std::uint64_t size_in_blocks() const { return (size + 4095) / 4096 * 4096; }
};

file_space space_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return {};
  }
  return {static_cast<std::uint64_t>(status.st_size),
          static_cast<std::uint64_t>(status.st_blocks) * 512};
}

TEST(signals, an_ending_signal_gives_back_the_space_taken_ahead) {
  temp_dir dir;
  if (!on_ext4(dir.path)) {
    GTEST_SKIP() << dir.path << " is not on ext4: no space is taken ahead there";
  }
  write_file(dir.file("RUDCOEFX"), calibration);
  const std::string wod = long_wod();
  write_file(dir.file("wd"), wod);
  descriptor_setup whole;
  const program_result reference =
      run_kalvero_with(dir.path, {"-s", "RUDAKA", "-o", "whole.csv", "wd"}, whole);
  ASSERT_EQ(reference.status, 0);
  const std::string whole_csv = read_file(dir.file("whole.csv"));
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string what = strsignal(signal_number);
    const std::string out = dir.file("out.csv");
    unlink(out.c_str());
    // The records come through a pipe that stays open: the run waits for more
    // while its space is taken ahead.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(input[0], 0);
      close(input[0]);
      close(input[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (chdir(dir.path.c_str()) != 0) {
        _exit(127);
      }
      execl(KALVERO_BINARY, KALVERO_BINARY, "-s", "RUDAKA", "-o", "out.csv", "-", nullptr);
      _exit(127);
    }
    close(input[0]);
    ASSERT_EQ(write(input[1], wod.data(), wod.size()), static_cast<ssize_t>(wod.size()));
    // Waits for the space ahead, for a minute at most (a wait, not a timing).
    file_space during;
    for (int i = 0; i < 6000; ++i) {
      during = space_of(out);
      if (during.allocated >= during.size_in_blocks() + space_ahead_step / 2) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(during.allocated, during.size_in_blocks() + space_ahead_step / 2) << what;
    kill(child, signal_number);
    int status = 0;
    waitpid(child, &status, 0);
    close(input[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << what;
    const file_space after = space_of(out);
    EXPECT_LT(after.allocated, after.size_in_blocks() + space_ahead_step / 2) << what;
    // What was written stays: the start of the whole conversion (whose line 1
    // names the input wd, not -).
    std::string kept = read_file(out);
    EXPECT_GT(kept.size(), space_ahead_after) << what;
    kept.erase(0, kept.find('\n'));
    EXPECT_TRUE(whole_csv.compare(whole_csv.find('\n'), kept.size(), kept) == 0) << what;
  }
}

TEST(signals, a_write_past_the_file_size_limit_is_a_failed_write) {
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("wd"), long_wod());
  for (const char* threads : {"--threads=1", "--threads=4"}) {
    descriptor_setup limited;
    limited.file_size_limit = 6LL << 20;
    const program_result result =
        run_kalvero_with(dir.path, {threads, "-s", "RUDAKA", "-o", "out.csv", "wd"}, limited);
    EXPECT_EQ(result.status, 1) << threads;
    EXPECT_TRUE(result.err.ends_with("Error writing output file out.csv.\n"))
        << threads << ": " << result.err;
    const file_space after = space_of(dir.file("out.csv"));
    EXPECT_LE(after.size, 6u << 20) << threads;
    EXPECT_LT(after.allocated, after.size_in_blocks() + space_ahead_step / 2) << threads;
  }
}

}  // namespace
}  // namespace kalvero
