// A conversion cut short by a signal or the file size limit: a CSV named by
// -o is left as it was (here: not made at all); one written in place, on a
// standard output that is a regular file, keeps the text written and gives
// back the blocks taken ahead of it.
#include <dirent.h>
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
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
// A NetCDF file as ncdump prints it, without the first line (the file's name).
std::string netcdf_text(const std::string& path) {
  std::string text;
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen(("ncdump '" + path + "' | tail -n +2").c_str(), "r"), pclose);
  char chunk[4096];
  for (std::size_t got; pipe && (got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) {
    text.append(chunk, got);
  }
  return text;
}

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

// The names in a folder.
std::set<std::string> names_in(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.insert(name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return names;
}

struct closed_pipe_result {
  int status = -1;        // exit status, or -1 if ended by a signal
  int signal_number = 0;  // the signal that ended it
  std::string err;        // standard error, where it is not the pipe
};

// Runs kalvero in dir with standard output (descriptor 1) or standard error
// (2) a pipe whose reading end is closed before it starts, as after `| head`
// has read its lines, and with SIGPIPE as a shell leaves it (whatever this
// process does with it).
closed_pipe_result run_into_closed_pipe(const std::string& dir,
                                        const std::vector<std::string>& args, int descriptor) {
  int into[2];
  int err[2];
  if (pipe(into) != 0 || pipe(err) != 0) {
    return {};
  }
  close(into[0]);
  const pid_t child = fork();
  if (child < 0) {
    return {};
  }
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(descriptor == 1 ? into[1] : null, 1);
    dup2(descriptor == 2 ? into[1] : err[1], 2);
    close(into[1]);
    close(err[0]);
    close(err[1]);
    if (chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    std::vector<std::string> text = {KALVERO_BINARY};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : text) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    execv(KALVERO_BINARY, argv.data());
    _exit(127);
  }
  close(into[1]);
  close(err[1]);
  closed_pipe_result result;
  char chunk[4096];
  for (ssize_t got; (got = read(err[0], chunk, sizeof chunk)) > 0;) {
    result.err.append(chunk, static_cast<std::size_t>(got));
  }
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// A pipe no one reads any more: a write into it fails with EPIPE and is
// reported as any failed write, status 1, the files begun beside the
// outputs removed; a progress line that cannot be written is let go and the
// run ends whole. Never a silent death by SIGPIPE (status 141).
TEST(signals, a_pipe_no_one_reads_is_a_failed_write) {
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("wd"), long_wod());
  write_file(dir.file("L"), "3A - - 10 20\n");
  write_file(dir.file("out.nc"), "old columns\n");
  // The whole outputs the runs that go on must leave.
  descriptor_setup plain;
  ASSERT_EQ(run_kalvero_with(dir.path, {"-s", "RUDAKA", "-o", "whole.nc", "wd"}, plain).status, 0);
  ASSERT_EQ(
      run_kalvero_with(dir.path, {"-s", "RUDAKA", "--every=60", "-o", "whole.csv", "wd"}, plain)
          .status,
      0);
  const std::string whole_nc = read_file(dir.file("whole.nc"));
  const std::string whole_csv = read_file(dir.file("whole.csv"));
  const struct {
    std::vector<std::string> args;
    int descriptor;  // the closed pipe's
    int status;
    std::string err_end;         // where standard error is not the pipe
    std::string output;          // a file the run puts in place
    const std::string* content;  // and what it holds; null: left as it was
  } cases[] = {
      {{"wd"}, 1, 1, "Error writing output file .\n", "", nullptr},
      {{"-o", "-", "wd"}, 1, 1, "Error writing output file -.\n", "", nullptr},
      {{"--summary", "wd"}, 1, 1, "Error writing output file .\n", "", nullptr},
      {{"--every=60", "--threads=4", "wd"}, 1, 1, "Error writing output file .\n", "", nullptr},
      {{"--limits=L", "--limits-report=-", "-o", "out.nc", "wd"},
       1,
       1,
       "Error writing limits report file -: Broken pipe\n",
       "out.nc",
       nullptr},
      {{"--limits=L", "-o", "out.nc", "wd"}, 2, 1, "", "out.nc", nullptr},
      {{"--progress", "-o", "out.nc", "wd"}, 2, 0, "", "out.nc", &whole_nc},
      {{"--progress", "--threads=4", "--every=60", "-o", "s.csv", "wd"},
       2,
       0,
       "",
       "s.csv",
       &whole_csv},
  };
  for (const auto& c : cases) {
    write_file(dir.file("out.nc"), "old columns\n");
    unlink(dir.file("s.csv").c_str());
    const auto before = names_in(dir.path);
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string what = std::to_string(c.descriptor) + ">|";
    for (const std::string& arg : c.args) {
      what += " " + arg;
    }
    const closed_pipe_result result = run_into_closed_pipe(dir.path, args, c.descriptor);
    EXPECT_EQ(result.signal_number, 0) << what << ": " << strsignal(result.signal_number);
    EXPECT_EQ(result.status, c.status) << what << ": " << result.err;
    EXPECT_TRUE(result.err.ends_with(c.err_end)) << what << ": " << result.err;
    std::set<std::string> expected = before;
    if (c.content == &whole_nc) {
      // What the file holds: two runs may lay out a NetCDF file's bytes apart.
      const std::string held = netcdf_text(dir.file("whole.nc"));
      EXPECT_NE(held.find("BATT_VOLTAGE"), std::string::npos) << what;
      EXPECT_EQ(netcdf_text(dir.file(c.output)), held) << what;
      expected.insert(c.output);
    } else if (c.content != nullptr) {
      EXPECT_TRUE(read_file(dir.file(c.output)) == *c.content) << what;
      expected.insert(c.output);
    } else if (!c.output.empty()) {
      EXPECT_EQ(read_file(dir.file(c.output)), "old columns\n") << what;
    }
    EXPECT_TRUE(names_in(dir.path) == expected) << what;
  }
}

}  // namespace
}  // namespace kalvero
