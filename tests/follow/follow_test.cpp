// Following a growing file: a table of a writer's actions, each run against
// the program as it follows the file with inotify and by polling, and what
// the rows must then be: every record once, in order, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.hpp"
#include "follow/file_watch.hpp"
#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

extern char** environ;

namespace kalvero {
namespace {

constexpr std::int32_t start = 1780000000;
const std::string calibration =
    "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n11 BATT CURRENT   0 1 0 mA\n"
    "12 SOLAR CURRENT  0 1 0 mA\n";
const std::vector<std::uint8_t> channels = {0x10, 0x11};

// A record whose counts say which it is: id and 1000 + id.
std::string record(int id) {
  return testing::wod_bytes(
             start, start, 60, channels,
             {{static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(1000 + id)}})
      .substr(11 + channels.size());
}

std::string header(std::int32_t first, const std::vector<std::uint8_t>& listed = channels,
                   std::uint16_t interval = 60) {
  return testing::wod_bytes(first, first, interval, listed);
}

// One action of the writer.
enum class act {
  create_empty,  // the file made, empty
  write_header,  // a: the first stamp's offset from start, b: 1 for other channels
  append,        // records a to b, one write each
  burst,         // records a to b in one write
  halves,        // record a in two writes, a pause between
  truncate,      // the file cut back to its header
  rename_away,   // the file renamed (the writer's descriptor stays on it)
  remove,        // the file removed (the same)
  rewrite_end,   // the header's end time written at its place
  wait_rows,     // until the output holds a rows
  pause,         // a milliseconds
};

struct step {
  act what;
  int a = 0;
  int b = 0;
};

struct follow_case {
  const char* name;
  std::vector<step> steps;
  // The rows as "OFFSET:ID", OFFSET the stamp's from start.
  std::vector<std::string> rows;
  int status = {};
  std::string err = {};  // what standard error holds
};

std::string row_of(int offset, int id) {
  return std::to_string(start + offset) + "," + std::to_string(id) + "," +
         std::to_string(1000 + id) + "\n";
}

std::size_t rows_in(const std::string& path) {
  const std::string text = testing::read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits, generously, for the program to write n rows; the rows are checked
// afterwards, so a wait that ends empty-handed fails there.
void wait_for_rows(const std::string& path, std::size_t n) {
  for (int i = 0; i < 2000 && rows_in(path) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct writer {
  std::string path;
  int fd = -1;
  ~writer() {
    if (fd >= 0) {
      close(fd);
    }
  }
  void put(const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void create() {
    if (fd >= 0) {
      close(fd);
    }
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
  }
};

void act_out(writer& w, const step& s, const std::string& rows_file) {
  switch (s.what) {
    case act::create_empty:
      w.create();
      break;
    case act::write_header:
      w.create();
      w.put(header(start + s.a, s.b == 1 ? std::vector<std::uint8_t>{0x10, 0x12} : channels));
      break;
    case act::append:
      for (int id = s.a; id <= s.b; ++id) {
        w.put(record(id));
      }
      break;
    case act::burst: {
      std::string bytes;
      for (int id = s.a; id <= s.b; ++id) {
        bytes += record(id);
      }
      w.put(bytes);
      break;
    }
    case act::halves: {
      const std::string bytes = record(s.a);
      w.put(bytes.substr(0, 3));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      w.put(bytes.substr(3));
      break;
    }
    case act::truncate:
      ASSERT_EQ(ftruncate(w.fd, static_cast<off_t>(11 + channels.size())), 0);
      break;
    case act::rename_away:
      ASSERT_EQ(rename(w.path.c_str(), (w.path + ".old").c_str()), 0);
      break;
    case act::remove:
      ASSERT_EQ(unlink(w.path.c_str()), 0);
      break;
    case act::rewrite_end: {
      // Not through the writer's descriptor: with O_APPEND, pwrite appends.
      const std::string end = header(start + 999999).substr(4, 4);
      const int fd = open(w.path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pwrite(fd, end.data(), 4, 4), 4);
      close(fd);
      break;
    }
    case act::wait_rows:
      wait_for_rows(rows_file, static_cast<std::size_t>(s.a));
      break;
    case act::pause:
      std::this_thread::sleep_for(std::chrono::milliseconds(s.a));
      break;
  }
}

// Starts the program in dir with args after its name, standard error to
// err_file; -1 where it cannot be started.
pid_t spawn_follow(const std::string& dir, std::vector<std::string> args,
                   const std::string& err_file) {
  args.insert(args.begin(), KALVERO_BINARY);
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, KALVERO_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start the program";
    return -1;
  }
  return pid;
}

// The run's exit status once it ends (-1: killed, or by a signal). Generous:
// --idle ends the runs of these tests within seconds of their last record.
int wait_for_end(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the run did not end";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program on a file the steps write, to its end by --idle (or a
// failure), and returns its rows, standard error and status.
testing::program_result follow_with(const follow_case& c, bool polling) {
  testing::temp_dir dir;
  testing::write_file(dir.file("RUDCOEFX"), calibration);
  writer w{dir.file("pass.wod")};
  act_out(w, c.steps.front(), "");  // the file is there before the run
  const std::string rows_file = dir.file("rows.csv");
  const std::string err_file = dir.file("err.txt");
  std::vector<std::string> args = {"-s",         "EPS", "--raw",   "--csv-header=none", "--follow",
                                   "--idle=1.5", "-o",  rows_file, "pass.wod"};
  if (polling) {
    args.push_back("--poll=0.05");
  }
  testing::program_result result;
  const pid_t pid = spawn_follow(dir.path, args, err_file);
  if (pid < 0) {
    return result;
  }
  // The program has the file open before the writer goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (std::size_t i = 1; i < c.steps.size(); ++i) {
    act_out(w, c.steps[i], rows_file);
  }
  result.status = wait_for_end(pid);
  result.out = testing::read_file(rows_file);
  result.err = testing::read_file(err_file);
  return result;
}

const std::vector<follow_case> writer_cases = {
    {"records appended one by one",
     {{act::write_header}, {act::append, 0, 4}},
     {"0:0", "60:1", "120:2", "180:3", "240:4"}},
    {"records there before and in bursts",
     {{act::write_header},
      {act::burst, 0, 2},
      {act::wait_rows, 0},
      {act::burst, 3, 5},
      {act::pause, 100},
      {act::burst, 6, 6}},
     {"0:0", "60:1", "120:2", "180:3", "240:4", "300:5", "360:6"}},
    {"a record written in two parts",
     {{act::write_header}, {act::append, 0, 0}, {act::halves, 1}, {act::append, 2, 2}},
     {"0:0", "60:1", "120:2"}},
    {"the header written after the start",
     {{act::create_empty}, {act::pause, 100}, {act::write_header}, {act::append, 0, 1}},
     {"0:0", "60:1"}},
    {"truncated and written again",
     {{act::write_header},
      {act::append, 0, 3},
      {act::wait_rows, 4},
      {act::truncate},
      {act::append, 10, 11}},
     {"0:0", "60:1", "120:2", "180:3", "0:10", "60:11"},
     0,
     "File pass.wod was truncated: it is read again from its first record.\n"},
    {"renamed, appended to, and made anew",
     {{act::write_header},
      {act::append, 0, 1},
      {act::wait_rows, 2},
      {act::rename_away},
      {act::pause, 100},
      {act::append, 2, 2},
      {act::wait_rows, 3},
      {act::write_header, 600},
      {act::append, 20, 21}},
     {"0:0", "60:1", "120:2", "600:20", "660:21"}},
    {"removed and made anew",
     {{act::write_header},
      {act::append, 0, 1},
      {act::wait_rows, 2},
      {act::remove},
      {act::pause, 100},
      {act::write_header, 300},
      {act::append, 20, 20}},
     {"0:0", "60:1", "300:20"}},
    {"replaced by a file of other channels",
     {{act::write_header},
      {act::append, 0, 1},
      {act::wait_rows, 2},
      {act::rename_away},
      {act::write_header, 600, 1},
      {act::append, 20, 21}},
     {"0:0", "60:1"},
     1,
     "File pass.wod does not continue the series followed: it holds other channels.\n"},
    {"replaced by a file that starts too early",
     {{act::write_header},
      {act::append, 0, 2},
      {act::wait_rows, 3},
      {act::rename_away},
      {act::write_header, 60},
      {act::append, 20, 21}},
     {"0:0", "60:1", "120:2"},
     1,
     "File pass.wod does not continue the series followed: its first record, at 1780000060, "
     "is not after the last one read, at 1780000120.\n"},
    {"the header's end time rewritten at the end",
     {{act::write_header}, {act::append, 0, 2}, {act::rewrite_end}},
     {"0:0", "60:1", "120:2"}},
    {"the writer idle past --idle",
     {{act::write_header},
      {act::append, 0, 1},
      {act::wait_rows, 2},
      {act::pause, 3500},
      {act::append, 2, 3}},
     {"0:0", "60:1"}},
};

void run_writer_cases(bool polling) {
  for (const follow_case& c : writer_cases) {
    const testing::program_result got = follow_with(c, polling);
    std::string expected;
    for (const std::string& row : c.rows) {
      const std::size_t colon = row.find(':');
      expected += row_of(std::stoi(row.substr(0, colon)), std::stoi(row.substr(colon + 1)));
    }
    EXPECT_EQ(got.out, expected) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

TEST(follow, each_writer_action_watched_with_inotify) {
  run_writer_cases(false);
}

TEST(follow, each_writer_action_polled) {
  run_writer_cases(true);
}

// Waits, generously, until the file holds text.
void wait_for_text(const std::string& path, const std::string& text) {
  for (int i = 0; i < 2000 && testing::read_file(path).find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGINT and SIGTERM end the following as its end: the rows and the events
// written, the tallies after them, and the status of the values seen.
TEST(follow, a_signal_ends_the_run_with_its_outputs_whole) {
  struct signal_case {
    int signal_number;
    int last_count;     // of channel 10: 0.0005 V a count
    const char* value;  // its value's text
    int status;
    const char* event;  // and the bound it names
  };
  for (const signal_case& c : {signal_case{SIGINT, 20, "0.010000", 0, "YELLOW_HIGH,0.005"},
                               signal_case{SIGTERM, 60, "0.030000", 3, "RED_HIGH,0.025"}}) {
    testing::temp_dir dir;
    testing::write_file(dir.file("RUDCOEFX"), calibration);
    testing::write_file(dir.file("limits"), "10 - - 0.005 0.025\n");
    testing::write_file(dir.file("pass.wod"), header(start) + record(1));
    const pid_t pid =
        spawn_follow(dir.path,
                     {"-s", "EPS", "--raw", "--csv-header=none", "--follow", "--limits=limits",
                      "--limits-report=events.csv", "-o", "rows.csv", "pass.wod"},
                     dir.file("err.txt"));
    ASSERT_GE(pid, 0);
    wait_for_rows(dir.file("rows.csv"), 1);
    writer w{dir.file("pass.wod")};
    w.fd = open(w.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    w.put(record(c.last_count));
    wait_for_text(dir.file("events.csv"), c.event);
    kill(pid, c.signal_number);
    EXPECT_EQ(wait_for_end(pid), c.status) << c.event;
    EXPECT_EQ(testing::read_file(dir.file("rows.csv")), row_of(0, 1) + row_of(60, c.last_count));
    const std::string events = testing::read_file(dir.file("events.csv"));
    EXPECT_EQ(events.substr(0, events.find('#')),
              "time,channel,name,value,units,class,bound\n" + std::to_string(start + 60) +
                  ",16,\"BATT VOLTAGE\"," + c.value + ",\"V\"," + c.event + "\n");
    EXPECT_NE(events.find("\n# 10 BATT VOLTAGE: NORMAL 1,"), std::string::npos) << events;
    EXPECT_EQ(testing::read_file(dir.file("err.txt")), "");
  }
}

// --stale: STALE once no record came for the intervals given, RESUMED with
// the first record that comes again.
TEST(follow, stale_and_resumed_in_the_events) {
  testing::temp_dir dir;
  testing::write_file(dir.file("RUDCOEFX"), calibration);
  testing::write_file(dir.file("limits"), "10 - - 10 50\n");
  testing::write_file(dir.file("pass.wod"), header(start, channels, 1) + record(1) + record(2));
  const pid_t pid = spawn_follow(dir.path,
                                 {"-s", "EPS", "--follow", "--limits=limits", "--stale=1",
                                  "--idle=4", "--limits-report=events.csv", "pass.wod"},
                                 dir.file("err.txt"));
  ASSERT_GE(pid, 0);
  wait_for_text(dir.file("events.csv"), "STALE");
  writer w{dir.file("pass.wod")};
  w.fd = open(w.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  w.put(record(3));
  EXPECT_EQ(wait_for_end(pid), 0);
  const std::string events = testing::read_file(dir.file("events.csv"));
  // The last record read stamped start + 1: one was due by start + 2, where
  // the record that came again is stamped; then none came after it.
  const std::string due = std::to_string(start + 2);
  EXPECT_EQ(events.substr(0, events.find('#')),
            "time,channel,name,value,units,class,bound\n" + due + ",,,,,STALE,\n" + due +
                ",,,,,RESUMED,\n" + std::to_string(start + 3) + ",,,,,STALE,\n");
}

// A compressed output is a frame a batch: what is there decompresses, while
// the file is followed, to the rows so far.
TEST(follow, a_compressed_output_decompresses_as_far_as_it_goes) {
  for (const char* name : {"rows.csv.gz", "rows.csv.zst"}) {
    testing::temp_dir dir;
    testing::write_file(dir.file("RUDCOEFX"), calibration);
    testing::write_file(dir.file("pass.wod"), header(start) + record(0) + record(1));
    const pid_t pid = spawn_follow(
        dir.path, {"-s", "EPS", "--raw", "--follow", "--idle=1.5", "-o", name, "pass.wod"},
        dir.file("err.txt"));
    ASSERT_GE(pid, 0);
    const std::string tool = std::string(name).ends_with(".gz") ? "gzip -dc " : "zstd -dcq ";
    auto decompressed = [&] {
      std::string text;
      const std::unique_ptr<FILE, int (*)(FILE*)> pipe(
          popen((tool + dir.file(name) + " 2>/dev/null").c_str(), "r"), pclose);
      char buffer[4096];
      for (std::size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        text.append(buffer, n);
      }
      return text;
    };
    const std::string head =
        "\"Converted from file pass.wod by KALVERO 0.03\"\n\"Start time:\",1780000000,";
    for (int i = 0; i < 2000 && decompressed().find(row_of(60, 1)) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string so_far = decompressed();
    EXPECT_EQ(so_far.substr(0, head.size()), head) << name;
    EXPECT_TRUE(so_far.ends_with(row_of(0, 0) + row_of(60, 1))) << name << ": " << so_far;
    writer w{dir.file("pass.wod")};
    w.fd = open(w.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    w.put(record(2));
    EXPECT_EQ(wait_for_end(pid), 0);
    EXPECT_EQ(decompressed(), so_far + row_of(120, 2)) << name;
  }
}

// What a followed file holds when the run starts is written as the plain
// conversion writes it, over many batches, whatever the options.
TEST(follow, the_rows_are_the_plain_conversions) {
  testing::temp_dir dir;
  testing::write_file(dir.file("RUDCOEFX"), calibration);
  testing::write_file(dir.file("limits"), "10 - - 10 20\n");
  // 200,000 records of channels 10, 11 and 12, a second apart.
  testing::write_file(dir.file("pass.wod"), testing::wod_bytes(start, start, 1, {0x10, 0x11, 0x12},
                                                               testing::threaded_length_records()));
  const std::string last = std::to_string(start + 199999);
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--pick=12,10", "--raw"},
      {"--iso-time", "--delimiter=;", "--csv-header=names"},
      {"--begin=" + std::to_string(start + 5), "--end=" + std::to_string(start + 150000)},
      {"--limits=limits", "--limits-report=events.csv"},
  };
  for (const std::vector<std::string>& options : option_sets) {
    std::vector<std::string> plain = {"-s", "EPS", "-o", "plain.csv"};
    plain.insert(plain.end(), options.begin(), options.end());
    plain.push_back("pass.wod");
    std::vector<std::string> followed = {"-s",           "EPS",      "-o",
                                         "followed.csv", "--follow", "--until=" + last};
    followed.insert(followed.end(), options.begin(), options.end());
    followed.push_back("pass.wod");
    const std::string label = options.empty() ? "no options" : options.front();
    const testing::program_result first = testing::run_kalvero(dir.path, plain);
    const std::string plain_events = testing::read_file(dir.file("events.csv"));
    const testing::program_result second = testing::run_kalvero(dir.path, followed);
    EXPECT_EQ(second.status, first.status) << label;
    EXPECT_EQ(second.err, first.err) << label;
    EXPECT_TRUE(testing::read_file(dir.file("followed.csv")) ==
                testing::read_file(dir.file("plain.csv")))
        << label;
    EXPECT_TRUE(testing::read_file(dir.file("events.csv")) == plain_events) << label;
  }
}

// Where inotify cannot watch the file, it is looked at every period, with a
// warning; polling asked for needs none.
TEST(follow, a_file_that_cannot_be_watched_is_looked_at) {
  struct watch_case {
    const char* path;
    bool polling;
    const char* warned;
  };
  testing::temp_dir dir;
  const std::string there = dir.file("pass.wod");
  testing::write_file(there, header(start));
  for (const watch_case& c :
       {watch_case{"/nonexistent folder/pass.wod", false,
                   "File /nonexistent folder/pass.wod cannot be watched for changes (No such file "
                   "or directory): it is looked at every 0.01 s.\n"},
        watch_case{there.c_str(), true, ""}}) {
    std::string told;
    file_watch watch = start_file_watch(c.path, 0.01, c.polling, false,
                                        [&told](const warning& found) { told += found.text; });
    EXPECT_EQ(told, c.warned) << c.path;
    EXPECT_EQ(watch.inotify, -1) << c.path;
    // Back after the period, however long it was asked to wait.
    EXPECT_EQ(wait_for_change(watch, 1e9), wake::looked) << c.path;
  }
}

// The following's options share prefixes with older ones, which still name
// what they named: each abbreviation runs as its option written out.
TEST(follow, older_abbreviations_name_their_options_still) {
  testing::temp_dir dir;
  testing::write_file(dir.file("RUDCOEFX"), calibration);
  testing::write_file(dir.file("wd"), header(start) + record(0) + record(1));
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"--f=csv", "--format=csv"}, {"--fo=csv", "--format=csv"},   {"--i", "--iso-time"},
      {"--p=11", "--pick=11"},     {"--s=EPS", "--subsystem=EPS"}, {"--pr", "--progress"},
  };
  for (const auto& [short_form, long_form] : pairs) {
    const testing::program_result abbreviated =
        testing::run_kalvero(dir.path, {"-s", "EPS", short_form, "wd"});
    const testing::program_result written_out =
        testing::run_kalvero(dir.path, {"-s", "EPS", long_form, "wd"});
    EXPECT_EQ(abbreviated.status, 0) << short_form;
    EXPECT_EQ(abbreviated.out, written_out.out) << short_form;
    EXPECT_EQ(abbreviated.err.substr(0, 12), written_out.err.substr(0, 12)) << short_form;
  }
}

// What following refuses, before anything is read or written.
TEST(follow, refusals) {
  const std::string usage = usage_text;
  const std::string wod = header(start) + record(0);
  testing::run_cli_cases(
      {{"RUDCOEFX", calibration}, {"wd", wod}, {"limits", "10 0 1 2 3\n"}}, {"-s", "EPS"},
      {
          {"--until without --follow",
           {"--until=2026-06-01", "wd"},
           usage,
           "--until needs --follow.\n",
           1},
          {"--stale without --limits",
           {"--follow", "--stale=3", "wd"},
           usage,
           "--stale needs --limits: its STALE and RESUMED events go to the limit events.\n",
           1},
          {"--summary",
           {"--follow", "--summary", "wd"},
           usage,
           "--summary is written at the end of a run: it cannot be given with --follow.\n",
           1},
          {"--every",
           {"--follow", "--every=60", "wd"},
           usage,
           "--every is written at the end of a run: it cannot be given with --follow.\n",
           1},
          {"--report",
           {"--follow", "--report=r.html", "wd"},
           usage,
           "--report is written at the end of a run: it cannot be given with --follow.\n",
           1},
          {"NetCDF",
           {"--follow", "-o", "x.nc", "wd"},
           usage,
           "A NetCDF file cannot be read while it is written: give another --format with "
           "--follow.\n",
           1},
          {"standard input",
           {"--follow", "-"},
           usage,
           "--follow follows a file by its name: standard input cannot be followed.\n",
           1},
          {"--states",
           {"--follow", "--states=states", "wd"},
           usage,
           "--follow does not follow states yet: --states cannot be given with it.\n",
           1},
          {"--merge",
           {"--follow", "--merge", "wd", "wd"},
           usage,
           "--follow follows one file: --merge cannot be given with it.\n",
           1},
          {"a poll of no time",
           {"--follow", "--poll=0", "wd"},
           usage,
           "Invalid --poll value 0: give a number of seconds above 0, at most 86400.\n",
           1},
          {"a stale of a fraction",
           {"--follow", "--limits=limits", "--stale=1.5", "wd"},
           usage,
           "Invalid --stale value 1.5: give a whole number of intervals from 1 to 1000000.\n",
           1},
          {"the rows onto the input",
           {"--follow", "--idle=0.1", "-o", "wd", "wd"},
           "",
           "Output file wd is the input file.\n",
           1,
           {},
           {{"wd", wod}}},
          {"ended by --until",
           {"--follow", "--raw", "--csv-header=none", "--until=1780000000", "wd"},
           "1780000000,0,1000\n",
           "",
           0},
      });
}

}  // namespace
}  // namespace kalvero
