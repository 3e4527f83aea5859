// A conversion cut short by a signal or the file size limit: a CSV named by
// -o is left as it was (here: not made at all); one written in place, on a
// standard output that is a regular file, keeps the text written and gives
// back the blocks taken ahead of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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
    // while its space is taken ahead. The CSV goes to standard output, a
    // regular file written in place.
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
      const int csv = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(csv, 1);
      if (chdir(dir.path.c_str()) != 0) {
        _exit(127);
      }
      execl(KALVERO_BINARY, KALVERO_BINARY, "-s", "RUDAKA", "-", nullptr);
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
  const std::string out = dir.file("out.csv");
  for (const bool named : {true, false}) {
    for (const char* threads : {"--threads=1", "--threads=4"}) {
      const std::string what = std::string(named ? "-o out.csv " : "standard output ") + threads;
      unlink(out.c_str());
      int error_pipe[2];
      ASSERT_EQ(pipe(error_pipe), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        dup2(error_pipe[1], 2);
        close(error_pipe[0]);
        close(error_pipe[1]);
        if (!named) {
          dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        }
        const struct rlimit limit { 6u << 20, 6u << 20 };
        setrlimit(RLIMIT_FSIZE, &limit);
        if (chdir(dir.path.c_str()) != 0) {
          _exit(127);
        }
        if (named) {
          execl(KALVERO_BINARY, KALVERO_BINARY, threads, "-s", "RUDAKA", "-o", "out.csv", "wd",
                nullptr);
        } else {
          execl(KALVERO_BINARY, KALVERO_BINARY, threads, "-s", "RUDAKA", "wd", nullptr);
        }
        _exit(127);
      }
      close(error_pipe[1]);
      std::string err;
      char chunk[4096];
      for (ssize_t got; (got = read(error_pipe[0], chunk, sizeof chunk)) > 0;) {
        err.append(chunk, static_cast<std::size_t>(got));
      }
      close(error_pipe[0]);
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << what;
      EXPECT_TRUE(err.ends_with(named ? "Error writing output file out.csv.\n"
                                      : "Error writing output file .\n"))
          << what << ": " << err;
      if (named) {
        // Nothing is put in place, and nothing is left beside it.
        EXPECT_FALSE(std::filesystem::exists(out)) << what;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
          EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << what;
        }
        continue;
      }
      const file_space after = space_of(out);
      EXPECT_GT(after.size, 0u) << what;
      EXPECT_LE(after.size, 6u << 20) << what;
      EXPECT_LT(after.allocated, after.size_in_blocks() + space_ahead_step / 2) << what;
    }
  }
}

}  // namespace
}  // namespace kalvero
