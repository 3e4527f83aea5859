// Following a growing file: the time from a record's append to its row on
// standard output (watched with inotify at 200 records a second, and polled),
// a sustained 100,000 records a second of a 40-channel file with every record
// counted, and the processor time while the file does not grow. Prints the
// figures; asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Measures a separate follower process from outside. Each scenario starts the pass file afresh
// with only a header, spawns the binary on it with its standard output on a pipe, and then appends
// records or just waits. While records are appended, a reader thread drains the pipe and stamps
// the rows, and it is joined before the follower is ended. Ending it also yields its processor
// time. The scenarios run one after another in the same temporary directory, which main removes at
// the end.
extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int channel_count = 40;
constexpr std::int32_t start_time = 1780000000;

std::string header_bytes() {
  // Eleven fixed bytes, then one id byte per channel, 0x40 to 0x67: 51 bytes in all. put stores
  // the low byte first.
  std::string header(11 + channel_count, '\0');
  auto put = [&header](std::size_t at, std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      header[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
  };
  put(0, start_time, 4);
  put(4, start_time, 4);
  put(8, 1, 2);
  header[10] = static_cast<char>(channel_count);
  for (int i = 0; i < channel_count; ++i) {
    header[11 + i] = static_cast<char>(0x40 + i);
  }
  return header;
}

std::string records_bytes(std::size_t first, std::size_t count) {
  std::string bytes(count * 2 * channel_count, '\0');
  for (std::size_t r = 0; r < count; ++r) {
    for (int c = 0; c < channel_count; ++c) {
      // The value depends on the record's absolute number, so successive calls continue one
      // sequence, and it wraps at 16 bits. Record 2, channel 3 gives 14 + 393 = 407, stored as
      // 0x97 0x01.
      const auto value = static_cast<std::uint16_t>((first + r) * 7 + c * 131);
      bytes[(r * channel_count + c) * 2] = static_cast<char>(value & 0xFF);
      bytes[(r * channel_count + c) * 2 + 1] = static_cast<char>(value >> 8);
    }
  }
  return bytes;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from where it stopped; a
    // failure ends the benchmark.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    done += static_cast<std::size_t>(n);
  }
}

struct followed {
  pid_t pid = -1;
  int rows = -1;  // the read end of its standard output
};

followed start_follow(const std::string& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      KALVERO_BINARY, "-s", "BENCH", "-c", dir + "/cal", "--follow", "--csv-header=none"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(dir + "/pass.wod");
  // These pointers refer into the strings of args, so args must be complete before this loop and
  // stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the follower; the copy that adddup2 makes on
  // descriptor 1 does not carry the flag and survives.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  // Asks for a pipe of 1 MiB, so the follower is less likely to block on output while the reader
  // is briefly behind.
  fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  followed run;
  if (posix_spawn(&run.pid, KALVERO_BINARY, &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end open, read_rows would never see the end of the output
  // after the follower exits.
  close(pipe_fds[1]);
  run.rows = pipe_fds[0];
  return run;
}

// Ends the run with SIGTERM; its processor seconds.
double end_follow(followed& run) {
  kill(run.pid, SIGTERM);
  int status = 0;
  rusage usage{};
  // Reaps this child and reports its own usage, so processor time spent by the benchmark's threads
  // is not mixed in.
  wait4(run.pid, &status, 0, &usage);
  close(run.rows);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads rows until count have come, noting when each came.
std::vector<clock_type::time_point> read_rows(int fd, std::size_t count) {
  std::vector<clock_type::time_point> came;
  came.reserve(count);
  std::vector<char> buffer(1 << 20);
  while (came.size() < count) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // End of output or an error returns the rows seen so far, so the result can be shorter than
    // count; it can also be longer, when the last read brings extra lines.
    if (n <= 0) {
      break;
    }
    // One time for the whole chunk: rows that arrive in the same read count as having come
    // together.
    const auto now = clock_type::now();
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[static_cast<std::size_t>(i)] == '\n') {
        came.push_back(now);
      }
    }
  }
  return came;
}

std::string make_dir() {
  char name[] = "/tmp/kalvero-follow-bench-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string dir = name;
  std::string cal = "BENCH\n";
  for (int i = 0; i < channel_count; ++i) {
    char line[80];
    // The ids repeat those in header_bytes, and the first line of the file matches the -s argument
    // of start_follow; change them together.
    std::snprintf(line, sizeof line, "%02X CH%-12d 0.5 0.001 0.0 V\n", 0x40 + i, i);
    cal += line;
  }
  FILE* out = std::fopen((dir + "/cal").c_str(), "w");
  std::fputs(cal.c_str(), out);
  std::fclose(out);
  return dir;
}

int open_pass(const std::string& dir) {
  // Truncating drops the previous scenario's records. A failed open shows up as a failed write of
  // the header, which ends the benchmark.
  const int fd = open((dir + "/pass.wod").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  write_all(fd, header_bytes());
  return fd;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) {
    return 0;
  }
  // The rank is rounded down: for 1,000 values, 0.99 * 999 = 989.01 takes index 989, and the
  // median index 499.
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A record every 5 ms; the time from each append to its row.
void latency(const std::string& dir, const char* how, const std::vector<std::string>& extra,
             std::size_t records) {
  const int fd = open_pass(dir);
  followed run = start_follow(dir, extra);
  // Gives the follower time to start, so that its launch is not counted in the first latencies.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<clock_type::time_point> appended(records);
  std::vector<clock_type::time_point> came;
  // The thread fills came by reference; it must not be touched here until the join.
  std::thread reader([&] { came = read_rows(run.rows, records); });
  auto next = clock_type::now();
  for (std::size_t r = 0; r < records; ++r) {
    // Sleeping until an absolute time keeps the rate steady, as a slow write does not push back
    // the later appends.
    std::this_thread::sleep_until(next);
    const std::string bytes = records_bytes(r, 1);
    // Taken after the record is built and just before the write, so the write itself is part of
    // the latency.
    appended[r] = clock_type::now();
    write_all(fd, bytes);
    next += std::chrono::milliseconds(5);
  }
  reader.join();
  end_follow(run);
  close(fd);
  std::vector<double> ms;
  // Row r is matched to append r by position alone, which relies on the follower printing no CSV
  // header. The minimum covers an output that ended early or brought extra lines.
  for (std::size_t r = 0; r < std::min(came.size(), records); ++r) {
    ms.push_back(std::chrono::duration<double, std::milli>(came[r] - appended[r]).count());
  }
  std::printf("  %-34s %zu records, %zu rows: median %.3f ms, 99th percentile %.3f ms\n", how,
              records, came.size(), percentile(ms, 0.5), percentile(ms, 0.99));
}

// Bursts of 1,000 records every 10 ms: 100,000 a second.
void sustained(const std::string& dir, double seconds) {
  const int fd = open_pass(dir);
  followed run = start_follow(dir, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Three seconds make 300 bursts, 300,000 records; each burst is 80,000 bytes.
  const auto bursts = static_cast<std::size_t>(seconds * 100);
  const std::size_t records = bursts * 1000;
  std::vector<clock_type::time_point> came;
  std::thread reader([&] { came = read_rows(run.rows, records); });
  const auto began = clock_type::now();
  auto next = began;
  for (std::size_t b = 0; b < bursts; ++b) {
    std::this_thread::sleep_until(next);
    write_all(fd, records_bytes(b * 1000, 1000));
    next += std::chrono::milliseconds(10);
  }
  reader.join();
  // Taken after the join, so the time for the last rows to arrive is included.
  const double wall = std::chrono::duration<double>(clock_type::now() - began).count();
  const double cpu = end_follow(run);
  close(fd);
  std::printf(
      "  %-34s %zu records appended, %zu rows (%s), %.2f s, processor %.2f s: %.2f cores busy\n",
      "100,000 records/s, 40 channels", records, came.size(),
      came.size() == records ? "none lost" : "RECORDS LOST", wall, cpu, cpu / wall);
}

// The file does not grow: the processor time of the wait.
void idle(const std::string& dir, const char* how, const std::vector<std::string>& extra,
          double seconds) {
  const int fd = open_pass(dir);
  followed run = start_follow(dir, extra);
  // Only the header is in the file, so no rows are expected and no reader thread is needed.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The usage covers the follower's whole life, its start included, so a longer wait makes that
  // share smaller.
  const double cpu = end_follow(run);
  close(fd);
  std::printf("  %-34s %.1f s: processor %.4f s, %.3f %% of a core\n", how, seconds, cpu,
              100 * cpu / seconds);
}

}  // namespace

int main() {
  const std::string dir = make_dir();
  std::printf("Following a growing file (%s)\n", KALVERO_BINARY);
  latency(dir, "inotify, 200 records/s", {}, 1000);
  latency(dir, "polled every 0.25 s, 200 records/s", {"--poll=0.25"}, 1000);
  sustained(dir, 3);
  idle(dir, "idle, inotify", {}, 5);
  idle(dir, "idle, polled every 1 s", {"--poll=1"}, 5);
  std::remove((dir + "/pass.wod").c_str());
  std::remove((dir + "/cal").c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir.c_str());
  return 0;
}
