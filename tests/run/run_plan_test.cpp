// Every output of a run under the same rules: never onto a file the run
// reads or onto another output, created only when its bytes are ready (a
// failed or killed run leaves the old file), every write checked; and no
// silent all-clear.
#include "run/run_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run/pass_plan.hpp"
#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

namespace kalvero {
namespace {

using testing::descriptor_setup;
using testing::program_result;
using testing::read_file;
using testing::run_kalvero;
using testing::run_kalvero_with;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

const std::string calibration =
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "01 TEMP           0 0 0 0 0.5 -40.0 degC\n";

const std::string wod =
    wod_bytes(568000000, 568000180, 60, {0x3A, 0x01}, {{250, 100}, {500, 101}, {0, 102}, {1, 103}});

// Every file of a folder and what it holds.
std::map<std::string, std::string> folder(const std::string& path) {
  std::map<std::string, std::string> files;
  DIR* dir = opendir(path.c_str());
  for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      files[name] = read_file(path + "/" + name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return files;
}

struct fixture_dir : temp_dir {
  fixture_dir() {
    write_file(file("RUDCOEFX"), calibration);
    write_file(file("wd"), wod);
    write_file(file("d1"), wod_bytes(568000000, 568000120, 60, {0x3A, 0x01}, {{1, 100}, {2, 101}}));
    write_file(file("d2"), wod_bytes(568000120, 568000240, 60, {0x3A, 0x01}, {{3, 102}, {4, 103}}));
    write_file(file("L"), "01 - - 10.8 11.2\n");
    write_file(file("out.csv"), "old csv\n");
    write_file(file("r.html"), "old report\n");
    write_file(file("e.txt"), "old events\n");
    write_file(file("old.csv.zst"), "old frames\n");
    write_file(file("old.csv.gz"), "old members\n");
    write_file(file("old.nc"), "old columns\n");
  }
};

// Each output onto each file the run reads, and onto each other output:
// refused before anything is created, every file as it was.
TEST(run_plan, an_output_onto_an_input_or_another_output_is_refused) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-o", "wd", "wd"}, "Output file wd is the input file.\n"},
      {{"-o", "RUDCOEFX", "wd"}, "Output file RUDCOEFX is the calibration file.\n"},
      {{"--limits=L", "-o", "L", "wd"}, "Output file L is the limits file.\n"},
      {{"--summary", "-o", "wd", "wd"}, "Output file wd is the input file.\n"},
      {{"--every=60", "--limits=L", "-o", "L", "wd"}, "Output file L is the limits file.\n"},
      {{"--merge", "-o", "d2", "d1", "d2"}, "Output file d2 is the input file.\n"},
      {{"--report=wd", "wd"}, "Report file wd is the input file.\n"},
      {{"--report=RUDCOEFX", "wd"}, "Report file RUDCOEFX is the calibration file.\n"},
      {{"--limits=L", "--report=L", "wd"}, "Report file L is the limits file.\n"},
      {{"--merge", "--report=d1", "d1", "d2"}, "Report file d1 is the input file.\n"},
      {{"--limits=L", "--limits-report=wd", "wd"}, "Limits report file wd is the input file.\n"},
      {{"--limits=L", "--limits-report=RUDCOEFX", "wd"},
       "Limits report file RUDCOEFX is the calibration file.\n"},
      {{"--limits=L", "--limits-report=L", "wd"}, "Limits report file L is the limits file.\n"},
      {{"--merge", "--limits=L", "--limits-report=d2", "d1", "d2"},
       "Limits report file d2 is the input file.\n"},
      {{"-o", "out.csv", "--report=out.csv", "wd"},
       "Output file out.csv (-o) and report file out.csv (--report) are the same file.\n"},
      {{"--limits=L", "-o", "out.csv", "--limits-report=./out.csv", "wd"},
       "Output file out.csv (-o) and limits report file ./out.csv (--limits-report) are the same "
       "file.\n"},
      {{"--limits=L", "--report=r.html", "--limits-report=r.html", "wd"},
       "Report file r.html (--report) and limits report file r.html (--limits-report) are the "
       "same file.\n"},
      {{"--limits=L", "-o", "new.csv", "--limits-report=./new.csv", "wd"},
       "Output file new.csv (-o) and limits report file ./new.csv (--limits-report) are the same "
       "file.\n"},
      {{"-o", "-", "--report=-", "wd"}, "Both -o and --report write to standard output.\n"},
      {{"--summary", "--report=-", "wd"},
       "Both the output (no -o) and --report write to standard output.\n"},
      {{"--limits=L", "--limits-report=-", "-o", "-", "wd"},
       "Both -o and --limits-report write to standard output.\n"},
      // An empty name is no file, and not standard output either.
      {{"-o", "", "wd"}, "Error opening output file : No such file or directory\n"},
      {{"--summary", "-o", "", "wd"}, "Error opening output file : No such file or directory\n"},
      {{"--report=", "wd"}, "Error opening report file : No such file or directory\n"},
      {{"--limits=L", "--limits-report=", "wd"},
       "Error opening limits report file : No such file or directory\n"},
      {{"-o", "", "--report=", "wd"}, "Error opening output file : No such file or directory\n"},
  };
  for (const auto& c : cases) {
    fixture_dir dir;
    const auto before = folder(dir.path);
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result result = run_kalvero(dir.path, args);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "") << c.err;
    EXPECT_TRUE(folder(dir.path) == before) << c.err;
  }
  // Standard output, and standard error that carries the events, sent into
  // a file the run reads (the refusal itself is said on standard error).
  {
    fixture_dir dir;
    const auto before = folder(dir.path);
    descriptor_setup setup;
    setup.stdout_append = dir.file("L");
    const program_result result =
        run_kalvero_with(dir.path, {"-s", "RUDAKA", "--limits=L", "-o", "-", "wd"}, setup);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Standard output is the limits file.\n");
    EXPECT_TRUE(folder(dir.path) == before);
  }
  {
    fixture_dir dir;
    descriptor_setup setup;
    setup.stderr_append = dir.file("wd");
    const program_result result =
        run_kalvero_with(dir.path, {"-s", "RUDAKA", "--limits=L", "-o", "s.csv", "wd"}, setup);
    EXPECT_EQ(result.status, 1);
    // Not even the refusal lands there (it goes to the terminal, if any).
    EXPECT_EQ(read_file(dir.file("wd")), wod);
    EXPECT_FALSE(std::filesystem::exists(dir.file("s.csv")));
  }
}

// The rows, a report and a limits report whose writes fail (past the file
// size limit, as on a full disk) leave the old file, and nothing beside it.
TEST(run_plan, a_failed_report_or_limits_report_leaves_the_old_file) {
  const struct {
    std::vector<std::string> args;
    std::string err_end;
  } cases[] = {
      {{"--report=r.html", "wd"}, "Error writing report file r.html: File too large\n"},
      {{"--limits=L", "--limits-report=e.txt", "big"},
       "Error writing limits report file e.txt: File too large\n"},
      {{"-o", "out.csv", "big"}, "Error writing output file out.csv.\n"},
      {{"-o", "out.csv", "--threads=4", "big"}, "Error writing output file out.csv.\n"},
      {{"--summary", "-o", "out.csv", "big"}, "Error writing output file out.csv.\n"},
      {{"--every=1", "-o", "out.csv", "big"}, "Error writing output file out.csv.\n"},
      {{"-o", "old.csv.zst", "big"}, "Error writing output file old.csv.zst.\n"},
      {{"-o", "old.csv.gz", "--threads=4", "big"}, "Error writing output file old.csv.gz.\n"},
      {{"-o", "old.nc", "big"}, "Error writing output file old.nc: File too large\n"},
      {{"-o", "old.nc", "--every=10", "big"}, "Error writing output file old.nc: File too large\n"},
  };
  // The summary of two columns takes a few hundred bytes.
  std::vector<std::vector<std::uint16_t>> flood;
  for (int r = 0; r < 20000; ++r) {
    flood.push_back({static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(r % 2 ? 0 : 200)});
  }
  for (const auto& c : cases) {
    fixture_dir dir;
    write_file(dir.file("big"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01}, flood));
    const auto before = folder(dir.path);
    descriptor_setup limited;
    limited.file_size_limit = 100;
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result result = run_kalvero_with(dir.path, args, limited);
    EXPECT_EQ(result.status, 1) << c.err_end;
    EXPECT_TRUE(result.err.ends_with(c.err_end)) << result.err;
    EXPECT_TRUE(folder(dir.path) == before) << c.err_end;
  }
}

// A run ended by a signal while its outputs are not whole (the rows' CSV; a
// limits report, a report and a NetCDF file) leaves the old ones, and
// removes what it had begun beside them.
TEST(run_plan, a_signal_leaves_every_old_output) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> begun;  // the temporary files waited for
  } runs[] = {
      {{"-o", "out.csv"}, {".out.csv."}},
      {{"--limits=L", "--limits-report=e.txt", "--report=r.html", "-o", "old.nc"},
       {".e.txt.", ".old.nc."}},
  };
  fixture_dir dir;
  const auto before = folder(dir.path);
  const std::string records = wod_bytes(568000000, 568000000, 1, {0x3A, 0x01},
                                        std::vector<std::vector<std::uint16_t>>(5000, {1, 200}));
  for (const auto& run : runs) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      // The records come through a pipe that stays open: the run waits for more.
      std::vector<std::string> args = {"-s", "RUDAKA"};
      args.insert(args.end(), run.args.begin(), run.args.end());
      args.push_back("-");
      int input = -1;
      const pid_t child = testing::start_kalvero_on_a_pipe(dir.path, args, &input);
      ASSERT_GE(child, 0);
      ASSERT_EQ(write(input, records.data(), records.size()), static_cast<ssize_t>(records.size()));
      // Waits for every output to be begun beside its file (a wait, not a timing).
      bool begun = false;
      for (int i = 0; i < 6000 && !begun; ++i) {
        std::size_t found = 0;
        for (const std::string& prefix : run.begun) {
          for (const auto& [name, text] : folder(dir.path)) {
            if (name.starts_with(prefix)) {
              ++found;
              break;
            }
          }
        }
        begun = found == run.begun.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(begun) << run.args[1];
      kill(child, signal_number);
      int status = 0;
      waitpid(child, &status, 0);
      close(input);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
          << run.args[1] << " " << signal_number;
      EXPECT_TRUE(folder(dir.path) == before) << run.args[1] << " " << signal_number;
    }
  }
}

// A file whose folder takes no new file beside it (another user's folder, as
// an unprivileged run meets it) is never written in place, where a failed
// run (here past the file size limit) would leave it cut short: the run is
// refused, naming the folder and the reason, and every file stays as it was.
TEST(run_plan, a_file_whose_folder_takes_nothing_beside_it_is_never_written_in_place) {
  fixture_dir dir;
  chmod(dir.path.c_str(), 0777);
  if (const std::string obstacle = testing::unprivileged_run_obstacle(dir.path);
      !obstacle.empty()) {
    GTEST_SKIP() << obstacle;
  }
  std::vector<std::vector<std::uint16_t>> flood(5000, {1, 200});
  write_file(dir.file("big"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01}, flood));
  const std::string locked = dir.file("ro");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  for (const char* name : {"r.html", "e.txt", "out.csv", "old.csv.zst"}) {
    const std::string path = locked + "/" + name;
    write_file(path, std::string("old ") + name + "\n");
    // The run's user may write the file itself, not its folder.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), testing::unprivileged_id, testing::unprivileged_id), 0);
    }
  }
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  const auto before = folder(locked);
  const struct {
    std::string where;  // the run's folder
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {".",
       {"--report=ro/r.html", "wd"},
       "Error opening report file ro/r.html: cannot write beside it in ro: Permission denied\n"},
      {".",
       {"--limits=L", "--limits-report=ro/e.txt", "big"},
       "Error opening limits report file ro/e.txt: cannot write beside it in ro: Permission "
       "denied\n"},
      {".",
       {"--summary", "-o", "ro/out.csv", "big"},
       "Error opening output file ro/out.csv: cannot write beside it in ro: Permission denied\n"},
      {".",
       {"--every=1", "-o", "ro/out.csv", "big"},
       "Error opening output file ro/out.csv: cannot write beside it in ro: Permission denied\n"},
      {".",
       {"-o", "ro/old.csv.zst", "big"},
       "Error opening output file ro/old.csv.zst: cannot write beside it in ro: Permission "
       "denied\n"},
      {"ro",
       {"-c", "../RUDCOEFX", "--report=r.html", "../wd"},
       "Error opening report file r.html: cannot write beside it in .: Permission denied\n"},
      // A name not taken yet: what creating it in place says too.
      {".",
       {"--report=ro/new.html", "wd"},
       "Error opening report file ro/new.html: Permission denied\n"},
  };
  for (const auto& c : cases) {
    descriptor_setup unprivileged;
    unprivileged.drop_privileges = true;
    unprivileged.file_size_limit = 100;
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result result =
        run_kalvero_with(c.where == "." ? dir.path : dir.file(c.where), args, unprivileged);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(folder(locked) == before) << c.err;
  }
  chmod(locked.c_str(), 0755);
}

// Sets a file's (or a link's) times back by seconds.
void age(const std::string& path, std::time_t seconds) {
  const timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The temporary files a run killed outright left beside out.csv are removed
// by the next run of out.csv: only regular files of one name, at this
// program's temporary names for that target, that no run holds locked and
// that were left alone for ten minutes. Anything else stays, whatever it
// looks like.
TEST(run_plan, the_next_run_removes_a_killed_runs_temporaries_and_nothing_else) {
  enum class kind { file, folder, link, hard_link, held };
  const struct {
    std::string name;
    bool old = true;
    kind type = kind::file;
    bool removed = false;
  } cases[] = {
      {".out.csv.kalvero-0", true, kind::file, true},   // the slot the run takes
      {".out.csv.kalvero-1", true, kind::file, true},   // another slot, cleared
      {".out.csv.kalvero-15", true, kind::file, true},  // the last slot
      {".out.csv.kalvero-2", false},                    // changed a moment ago
      {".out.csv.kalvero-3", true, kind::held},         // a live run's
      {".out.csv.kalvero-4", true, kind::folder},
      {".out.csv.kalvero-5", true, kind::link},
      {".out.csv.kalvero-6", true, kind::hard_link},
      {".out.csv.kalvero-16"},
      {".out.csv.kalvero-01"},
      {".out.csv.kalvero-0123abcd"},  // made with every slot taken: never judged
      {".out.csv.kalvero-0~"},
      {".out.csv.kalvero-0.bak"},
      {".other.csv.kalvero-0"},
      {"out.csv.kalvero-0"},
      {"..out.csv.kalvero-0"},
  };
  fixture_dir dir;
  write_file(dir.file("kept"), "kept\n");
  std::vector<int> held;
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.type == kind::folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.type == kind::link) {
      ASSERT_EQ(symlink("kept", path.c_str()), 0);
    } else if (c.type == kind::hard_link) {
      ASSERT_EQ(link(dir.file("kept").c_str(), path.c_str()), 0);
    } else {
      write_file(path, "begun\n");
    }
    if (c.type == kind::held) {
      // A run in another process (here, this test's) holds its file locked.
      held.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(flock(held.back(), LOCK_EX | LOCK_NB), 0);
    }
    if (c.old) {
      age(path, 11 * 60);
    }
  }
  const program_result result =
      run_kalvero(dir.path, {"-s", "RUDAKA", "--summary", "-o", "out.csv", "wd"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(read_file(dir.file("out.csv")), "old csv\n");
  for (const auto& c : cases) {
    struct stat status {};
    const bool there = lstat(dir.file(c.name).c_str(), &status) == 0;
    EXPECT_EQ(there, !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(dir.file("kept")), "kept\n");
  for (const int fd : held) {
    close(fd);
  }
}

// A run killed outright (SIGKILL) leaves its temporary files, each within
// the longest name a folder takes, long target names too. While a run lives,
// its files are its own however old: another run of the same target takes
// another name. Once it is killed, the next run of each target removes its
// own once they are ten minutes old, and not those of another target, a
// long name that starts alike too.
TEST(run_plan, a_killed_runs_temporaries_are_removed_by_the_next_run_and_a_live_runs_kept) {
  fixture_dir dir;
  const std::size_t longest = static_cast<std::size_t>(pathconf(dir.path.c_str(), _PC_NAME_MAX));
  ASSERT_GE(longest, 250u);
  // Two long names alike but for their ends.
  const std::string events = std::string(longest - 10, 'r') + "-one.txtx";
  const std::string alike = std::string(longest - 10, 'r') + "-two.txtx";
  const std::string records = wod_bytes(568000000, 568000000, 1, {0x3A, 0x01},
                                        std::vector<std::vector<std::uint16_t>>(5000, {1, 200}));
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> targets;  // staged from the start
    std::vector<std::string> beside;   // a run of the same target while it lives
  } killed[] = {
      {{"--limits=L", "--limits-report=e.txt", "-o", "old.nc"},
       {"e.txt", "old.nc"},
       {"--limits=L", "--limits-report=e.txt", "wd"}},
      {{"--limits=L", "--limits-report=" + events, "--every=1", "-o", "out.csv"},
       {events, "out.csv"},
       {"--summary", "-o", "out.csv", "wd"}},
  };
  const auto temporaries = [&dir]() {
    std::set<std::string> names;
    for (const auto& [name, text] : folder(dir.path)) {
      if (name.find(".kalvero-") != std::string::npos) {
        names.insert(name);
      }
    }
    return names;
  };
  std::map<std::string, std::string> left;  // temporary name, its target
  for (const auto& run : killed) {
    const std::set<std::string> before = temporaries();
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    args.push_back("-");
    int input = -1;
    const pid_t child = testing::start_kalvero_on_a_pipe(dir.path, args, &input);
    ASSERT_GE(child, 0);
    ASSERT_EQ(write(input, records.data(), records.size()), static_cast<ssize_t>(records.size()));
    // Waits for the files begun beside the targets (a wait, not a timing).
    std::set<std::string> begun;
    for (int i = 0; i < 6000 && begun.size() < run.targets.size(); ++i) {
      begun.clear();
      for (const std::string& name : temporaries()) {
        if (before.count(name) == 0) {
          begun.insert(name);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(begun.size(), run.targets.size()) << run.targets[0];
    // However old, a live run's files stay: a run of the same target beside
    // it writes under another name, and leaves them.
    for (const std::string& name : begun) {
      age(dir.file(name), 11 * 60);
    }
    std::vector<std::string> beside = {"-s", "RUDAKA"};
    beside.insert(beside.end(), run.beside.begin(), run.beside.end());
    const program_result alongside = run_kalvero(dir.path, beside);
    EXPECT_NE(alongside.status, 1) << alongside.err;
    for (const std::string& name : begun) {
      EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name.substr(0, 20);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(input);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (const std::string& name : begun) {
      EXPECT_LE(name.size(), longest) << name;
      for (const std::string& target : run.targets) {
        if (name.starts_with("." + target + ".kalvero-") ||
            (target.size() > 200 && name.starts_with("." + target.substr(0, 200)))) {
          left[name] = target;
        }
      }
      EXPECT_EQ(left.count(name), 1u) << name;
    }
  }
  EXPECT_EQ(left.size(), 4u);
  // What is left of the killed runs now, and what should be once the
  // targets done have been run again.
  const auto still_left = [&]() {
    std::set<std::string> names;
    for (const std::string& name : temporaries()) {
      if (left.count(name) != 0) {
        names.insert(name);
      }
    }
    return names;
  };
  const auto left_but = [&](const std::set<std::string>& done) {
    std::set<std::string> names;
    for (const auto& [name, target] : left) {
      if (done.count(target) == 0) {
        names.insert(name);
      }
    }
    return names;
  };
  // Just changed: kept, as a run on a host whose locks this one cannot see
  // would need them (wd's TEMP reaches a red class: status 3).
  for (const auto& [name, target] : left) {
    age(dir.file(name), 0);
  }
  EXPECT_EQ(
      run_kalvero(dir.path, {"-s", "RUDAKA", "--limits=L", "--limits-report=e.txt", "wd"}).status,
      3);
  EXPECT_TRUE(still_left() == left_but({}));
  for (const auto& [name, target] : left) {
    age(dir.file(name), 11 * 60);
  }
  const struct {
    std::vector<std::string> args;
    std::string target;
    int status;
  } next[] = {
      {{"--limits=L", "--limits-report=" + alike, "wd"}, alike, 3},
      {{"--limits=L", "--limits-report=e.txt", "wd"}, "e.txt", 3},
      {{"--limits=L", "--limits-report=" + events, "wd"}, events, 3},
      {{"-o", "old.nc", "wd"}, "old.nc", 0},
      {{"--summary", "-o", "out.csv", "wd"}, "out.csv", 0},
  };
  std::set<std::string> done;
  for (const auto& n : next) {
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), n.args.begin(), n.args.end());
    const program_result result = run_kalvero(dir.path, args);
    EXPECT_EQ(result.status, n.status) << n.target.substr(0, 20) << ": " << result.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file(n.target))) << n.target.substr(0, 20);
    done.insert(n.target);
    EXPECT_TRUE(still_left() == left_but(done)) << n.target.substr(0, 20);
  }
  EXPECT_TRUE(still_left().empty());
  EXPECT_TRUE(temporaries().empty());
}

// The events on a standard output that takes nothing stop the pass: no
// other output staged beside its file is put in place cut short, whatever
// its kind, and nothing is left beside it.
TEST(run_plan, failed_events_put_no_other_output_in_place) {
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"-o", "old.csv.zst"}},
      {{"-o", "old.csv.gz", "--threads=4"}},
      {{"-o", "old.nc"}},
      {{"--every=1", "-o", "out.csv"}},
      {{"--summary", "-o", "out.csv"}},
      {{"--report=r.html"}},
  };
  for (const auto& c : cases) {
    fixture_dir dir;
    write_file(dir.file("long"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01, 0x05},
                                           testing::threaded_length_records()));
    // BATT VOLTAGE leaves its bounds every hundred records or so: events
    // enough to fill the sink's buffer long before the records end.
    write_file(dir.file("L"), "3A - - 10 20\n");
    const auto before = folder(dir.path);
    std::vector<std::string> args = {"-s", "RUDAKA", "--limits=L", "--limits-report=-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("long");
    const program_result result =
        run_kalvero(dir.path, args, {}, testing::stdout_target::full_device);
    EXPECT_EQ(result.status, 1) << c.args[1];
    EXPECT_TRUE(
        result.err.ends_with("Error writing limits report file -: No space left on device\n"))
        << c.args[1] << ": " << result.err;
    EXPECT_TRUE(folder(dir.path) == before) << c.args[1];
  }
}

// The events on a standard error that takes nothing: the run fails.
TEST(run_plan, events_to_a_full_standard_error_fail_the_run) {
  fixture_dir dir;
  descriptor_setup full;
  full.stderr_full = true;
  EXPECT_EQ(run_kalvero_with(dir.path, {"-s", "RUDAKA", "--limits=L", "wd"}, full).status, 1);
  EXPECT_EQ(
      run_kalvero_with(dir.path, {"-s", "RUDAKA", "--limits=L", "-o", "x.csv", "wd"}, full).status,
      1);
  // Only warnings there, the events in a file: the run is what it is.
  EXPECT_EQ(run_kalvero_with(dir.path,
                             {"-s", "RUDAKA", "--limits=L", "--limits-report=e.txt", "wd"}, full)
                .status,
            3);
}

// A regular file that is shorter when it is read than when it was accepted
// ends every kind of run with a failure, never a partial success.
TEST(run_plan, a_file_cut_short_while_it_is_read_fails_the_run) {
#if defined(KALVERO_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime must come first: nothing else is preloaded";
#endif
  const std::vector<std::vector<std::string>> runs = {
      {"-o", "x.csv"},
      {"--threads=4", "-o", "x.csv"},
      {"--summary"},
      {"--every=60"},
      {"--limits=L"},
      {"--report=y.html"},
      {"--limits=L", "--summary"},
  };
  for (const auto& run : runs) {
    fixture_dir dir;
    write_file(dir.file("long"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01},
                                           testing::threaded_length_records()));
    descriptor_setup shrinking;
    shrinking.env = {std::string("LD_PRELOAD=") + KALVERO_FAULT_INJECTION,
                     "KALVERO_SHRINK_TO=" + std::to_string(15 + 4 * 1000 + 1)};
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), run.begin(), run.end());
    args.push_back("long");
    const program_result result = run_kalvero_with(dir.path, args, shrinking);
    EXPECT_EQ(result.status, 1) << run[0];
    EXPECT_TRUE(result.err.ends_with(
        "Error reading input file long: the file is shorter than when the run began.\n"))
        << run[0] << ": " << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("y.html")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.csv"))) << run[0];
  }
}

// What a run does not check or use is said, never passed over in silence.
TEST(run_plan, no_silent_all_clear) {
  const std::string usage = "kalvero <flags> <input_file_name>\n";
  const std::vector<testing::cli_case> cases = {
      {"a limited channel --pick leaves out",
       {"--limits=L", "--pick=3A", "wd"},
       "",
       "Channel 01 of limits file L is not among the picked columns: not checked.\n"
       "time,channel,name,value,units,class,bound\n",
       0},
      {"an empty window with a limit check alone",
       {"--limits=L", "--end=1000", "wd"},
       "",
       "time,channel,name,value,units,class,bound\nNo record of file wd is in the window from "
       "the start to 1000: its records run from 568000000 to 568000180.\n# 01 TEMP: NORMAL 0, "
       "YELLOW_LOW 0, YELLOW_HIGH 0, RED_LOW 0, "
       "RED_HIGH 0; longest out of limits: 0 records\n",
       0},
      {"an empty window with a report alone",
       {"--report=r.html", "--begin=2000-01-01", "wd"},
       "",
       "No record of file wd is in the window from 2000-01-01 to the end: its records run from "
       "1988-01-01T01:46:40Z to 1988-01-01T01:49:40Z.\n",
       0},
      {"a limits report without limits",
       {"--limits-report=e.txt", "wd"},
       usage,
       "--limits-report needs --limits: without a limits file there are no events.\n",
       1,
       {},
       {},
       {},
       true},
      {"a limits report of an empty name without limits",
       {"--limits-report=", "wd"},
       usage,
       "--limits-report needs --limits: without a limits file there are no events.\n",
       1,
       {},
       {},
       {},
       true},
      {"header lines with no rows",
       {"--summary", "--csv-header=none", "wd"},
       usage,
       "--csv-header chooses the header lines of the rows and the samples, and neither is "
       "written.\n",
       1,
       {},
       {},
       {},
       true},
  };
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}, {"L", "01 - - 10.8 11.2\n"}},
                         {"-s", "RUDAKA"}, cases);
}

// "-" is standard output for the report and the limits report as for -o;
// under --merge each message about one input names it.
TEST(run_plan, standard_output_and_the_inputs_messages) {
  fixture_dir dir;
  program_result result =
      run_kalvero(dir.path, {"-s", "RUDAKA", "--limits=L", "--limits-report=-", "wd"});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(
      result.out.starts_with("time,channel,name,value,units,class,bound\n"
                             "568000120,1,\"TEMP\",11.000000,\"degC\",YELLOW_HIGH,10.8\n"))
      << result.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("-")));
  if (std::filesystem::exists("/usr/share/javascript/dygraphs/dygraph.min.js")) {
    result = run_kalvero(dir.path, {"-s", "RUDAKA", "--report=-", "wd"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("<!DOCTYPE html>"));
  }
  std::filesystem::create_directory(dir.file("folder"));
  result = run_kalvero(dir.path, {"-s", "RUDAKA", "--merge", "d1", "folder"});
  EXPECT_EQ(result.err, "Error reading WOD header of file folder: Is a directory\n");
  write_file(dir.file("d3"), wod_bytes(568000240, 568000360, 60, {0x3A, 0x01}, {{5, 104}}));
  result = run_kalvero(dir.path, {"-s", "RUDAKA", "-l", "--merge", "d1", "d3"});
  EXPECT_EQ(result.err,
            "WOD length error in file d3: expected 21, found 17.\nFile d3 does not appear to be a "
            "WOD file.\n");
}

// Two outputs joined by a symbolic link to a file not made yet are one file:
// the links are followed, each from its own folder, before the names are
// compared. Refused before anything is created.
TEST(run_plan, outputs_joined_by_a_link_to_a_new_file_are_refused) {
  const struct {
    std::vector<std::pair<std::string, std::string>> links;  // name, target ("@": the folder)
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{{"lnk", "new.csv"}},
       {"-o", "lnk", "--report=new.csv", "wd"},
       "Output file lnk (-o) and report file new.csv (--report) are the same file.\n"},
      {{{"lnk", "new.nc"}},
       {"-o", "new.nc", "--report=lnk", "wd"},
       "Output file new.nc (-o) and report file lnk (--report) are the same file.\n"},
      {{{"lnk", "lnk2"}, {"lnk2", "new.csv"}},
       {"--limits=L", "-o", "lnk", "--limits-report=new.csv", "wd"},
       "Output file lnk (-o) and limits report file new.csv (--limits-report) are the same "
       "file.\n"},
      {{{"sub/lnk", "../new.csv"}},
       {"--limits=L", "--report=sub/lnk", "--limits-report=new.csv", "wd"},
       "Report file sub/lnk (--report) and limits report file new.csv (--limits-report) are the "
       "same file.\n"},
      {{{"lnk", "@/new.csv"}, {"sub/lnk", "../lnk"}},
       {"-o", "sub/lnk", "--report=./new.csv", "wd"},
       "Output file sub/lnk (-o) and report file ./new.csv (--report) are the same file.\n"},
  };
  for (const auto& c : cases) {
    fixture_dir dir;
    std::filesystem::create_directory(dir.file("sub"));
    for (const auto& [name, target] : c.links) {
      const std::string to = target[0] == '@' ? dir.path + target.substr(1) : target;
      std::filesystem::create_symlink(to, dir.file(name));
    }
    const auto before = folder(dir.path);
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result result = run_kalvero(dir.path, args);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "") << c.err;
    EXPECT_TRUE(folder(dir.path) == before) << c.err;
    for (const auto& link : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.file(link.first))) << c.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.csv"))) << c.err;
  }
}

// Standard error, where the warnings go, appended onto a file the run reads:
// refused before the first warning (the calibration's, as it is loaded, or
// the limits file's before it is read), whichever output the run has. The
// refusal itself is all the file gains.
TEST(run_plan, standard_error_onto_a_file_the_run_reads_is_refused_before_any_warning) {
  const std::string redefining = calibration + "3A BATT VOLTAGE   0.0 0.02 0.0 V\n";
  const struct {
    std::vector<std::string> args;
    std::string standard_error;  // the file it appends to
    std::string standard_input;  // the file it reads, if any
  } cases[] = {
      {{"-c", "C2", "-o", "/dev/null", "wd"}, "wd", ""},
      {{"-c", "C2", "--limits=L", "-o", "/dev/null", "wd"}, "L", ""},
      {{"-c", "C2", "-o", "x.csv", "wd"}, "C2", ""},
      {{"-c", "C2", "--merge", "-o", "/dev/null", "d1", "d2"}, "d2", ""},
      {{"-c", "C2", "-o", "/dev/null", "-"}, "wd", "wd"},
      {{"-c", "C2", "--summary", "-o", "x.csv", "wd"}, "wd", ""},
      {{"-c", "C2", "--report=x.html", "wd"}, "wd", ""},
  };
  for (const auto& c : cases) {
    fixture_dir dir;
    write_file(dir.file("C2"), redefining);
    // Not even the refusal lands there (it goes to the terminal, if any).
    const auto expected = folder(dir.path);
    descriptor_setup setup;
    setup.stderr_append = dir.file(c.standard_error);
    if (!c.standard_input.empty()) {
      setup.stdin_file = dir.file(c.standard_input);
    }
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result result = run_kalvero_with(dir.path, args, setup);
    EXPECT_EQ(result.status, 1) << c.standard_error << " " << c.args[3];
    EXPECT_EQ(result.out, "") << c.standard_error << " " << c.args[3];
    EXPECT_TRUE(folder(dir.path) == expected)
        << c.standard_error << " " << c.args[3] << ": " << read_file(dir.file(c.standard_error));
  }
  // Into any other regular file the warnings go as usual.
  fixture_dir dir;
  write_file(dir.file("C2"), redefining);
  write_file(dir.file("log"), "kept\n");
  descriptor_setup setup;
  setup.stderr_append = dir.file("log");
  const program_result result =
      run_kalvero_with(dir.path, {"-s", "RUDAKA", "-c", "C2", "-o", "/dev/null", "wd"}, setup);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir.file("log")), "kept\nChannel 3A redefined.\n");
}

// The rows' CSV over what stands at its name: a regular file is replaced
// whole, keeping its permissions; a link leads to the file it names (made
// there when it is new) and stays a link; a file the run may not write is
// refused as opening it would be, though the folder would take a new one.
TEST(run_plan, the_rows_csv_takes_the_place_of_what_stands_at_its_name) {
  fixture_dir reference;
  const program_result plain = run_kalvero(reference.path, {"-s", "RUDAKA", "wd"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    mode_t mode;       // of out.csv before the run; 0: no such file
    std::string name;  // given to -o
  } cases[] = {
      {"a new file", {}, 0, "out.csv"},
      {"an old file kept private", {}, 0600, "out.csv"},
      {"an old file read by all", {}, 0644, "out.csv"},
      {"a link to an old file", {{"lnk", "out.csv"}}, 0640, "lnk"},
      {"a link to a new file", {{"lnk", "out.csv"}}, 0, "lnk"},
      {"links to a new file, from another folder",
       {{"sub/lnk", "../lnk2"}, {"lnk2", "out.csv"}},
       0,
       "sub/lnk"},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    write_file(dir.file("RUDCOEFX"), calibration);
    write_file(dir.file("wd"), wod);
    std::filesystem::create_directory(dir.file("sub"));
    if (c.mode != 0) {
      write_file(dir.file("out.csv"), "old csv\n");
      ASSERT_EQ(chmod(dir.file("out.csv").c_str(), c.mode), 0);
    }
    for (const auto& [name, target] : c.links) {
      std::filesystem::create_symlink(target, dir.file(name));
    }
    const program_result result = run_kalvero(dir.path, {"-s", "RUDAKA", "-o", c.name, "wd"});
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    EXPECT_EQ(read_file(dir.file("out.csv")), plain.out) << c.what;
    struct stat status {};
    ASSERT_EQ(lstat(dir.file("out.csv").c_str(), &status), 0) << c.what;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << c.what;
    if (c.mode != 0) {
      EXPECT_EQ(status.st_mode & 07777, c.mode) << c.what;
    }
    for (const auto& link : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.file(link.first))) << c.what;
    }
    // Nothing is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << c.what;
    }
  }
  // A file its owner may not write, in a folder anyone may: refused, kept.
  fixture_dir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  if (const std::string obstacle = testing::unprivileged_run_obstacle(dir.path);
      !obstacle.empty()) {
    GTEST_SKIP() << obstacle;
  }
  ASSERT_EQ(chmod(dir.file("out.csv").c_str(), 0444), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(
        chown(dir.file("out.csv").c_str(), testing::unprivileged_id, testing::unprivileged_id), 0);
  }
  const auto before = folder(dir.path);
  descriptor_setup unprivileged;
  unprivileged.drop_privileges = true;
  const program_result refused =
      run_kalvero_with(dir.path, {"-s", "RUDAKA", "-o", "out.csv", "wd"}, unprivileged);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error opening output file out.csv: Permission denied\n");
  EXPECT_TRUE(folder(dir.path) == before);
}

// Two runs writing one CSV at once: the file is one run's whole CSV, never
// a mix of the two.
TEST(run_plan, two_runs_onto_one_csv_leave_one_whole_csv) {
  fixture_dir dir;
  const auto records = testing::threaded_length_records();
  write_file(dir.file("a"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01, 0x3A}, records));
  write_file(dir.file("b"), wod_bytes(568100000, 568100000, 1, {0x01, 0x3A, 0x01}, records));
  const program_result alone_a = run_kalvero(dir.path, {"-s", "RUDAKA", "a"});
  const program_result alone_b = run_kalvero(dir.path, {"-s", "RUDAKA", "b"});
  ASSERT_EQ(alone_a.status, 0) << alone_a.err;
  ASSERT_EQ(alone_b.status, 0) << alone_b.err;
  ASSERT_NE(alone_a.out, alone_b.out);
  for (int round = 0; round < 3; ++round) {
    program_result a;
    program_result b;
    std::thread first([&] { a = run_kalvero(dir.path, {"-s", "RUDAKA", "-o", "out.csv", "a"}); });
    std::thread second([&] { b = run_kalvero(dir.path, {"-s", "RUDAKA", "-o", "out.csv", "b"}); });
    first.join();
    second.join();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    const std::string text = read_file(dir.file("out.csv"));
    EXPECT_TRUE(text == alone_a.out || text == alone_b.out)
        << "round " << round << ": " << text.size() << " bytes, of " << alone_a.out.size() << " or "
        << alone_b.out.size();
  }
}

// A folder inside a temporary one, named as the tests name files.
struct fixture_folder {
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// An overlay mount shows a layer's file under the mount's device number: the
// guard knows it by the layer's own path too.
TEST(run_plan, an_overlay_mounts_file_is_guarded_under_its_layers_path) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting an overlay needs root";
  }
  // Under a folder whose name the mount table escapes (as \040).
  temp_dir top;
  const fixture_folder dir{top.file("two words")};
  std::filesystem::create_directory(dir.path);
  for (const char* folder_name : {"L", "U", "W", "M"}) {
    std::filesystem::create_directory(dir.file(folder_name));
  }
  write_file(dir.file("L/RUDCOEFX"), calibration);
  write_file(dir.file("L/wd"), wod);
  write_file(dir.file("L/d1"), wod);
  write_file(dir.file("L/other"), "other\n");
  const std::string options =
      "lowerdir=" + dir.file("L") + ",upperdir=" + dir.file("U") + ",workdir=" + dir.file("W");
  if (mount("overlay", dir.file("M").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "no overlay can be mounted here: " << std::strerror(errno);
  }
  struct unmounted_at_end {
    std::string point;
    ~unmounted_at_end() { umount2(point.c_str(), MNT_DETACH); }
  } mounted{dir.file("M")};
  // A file written through the mount is copied up: the upper layer holds it.
  write_file(dir.file("M/d1"), wod);
  const struct {
    std::vector<std::string> args;
    std::string standard_error;  // appended to, if set
    std::string message;
  } cases[] = {
      {{"-c", "M/RUDCOEFX", "-o", "L/wd", "M/wd"}, "", "Output file L/wd is the input file.\n"},
      {{"-c", "M/RUDCOEFX", "--summary", "-o", "L/RUDCOEFX", "M/wd"},
       "",
       "Output file L/RUDCOEFX is the calibration file.\n"},
      {{"-c", "M/RUDCOEFX", "--report=L/wd", "M/wd"}, "", "Report file L/wd is the input file.\n"},
      {{"-c", "M/RUDCOEFX", "-o", "U/d1", "M/d1"}, "", "Output file U/d1 is the input file.\n"},
      {{"-c", "M/RUDCOEFX", "-o", "/dev/null", "M/wd"},
       "L/wd",
       "Standard error is the input file.\n"},
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string> lower = folder(dir.file("L"));
    const std::map<std::string, std::string> upper = folder(dir.file("U"));
    descriptor_setup setup;
    if (!c.standard_error.empty()) {
      setup.stderr_append = dir.file(c.standard_error);
    }
    std::vector<std::string> args = {"-s", "RUDAKA"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result result = run_kalvero_with(dir.path, args, setup);
    EXPECT_EQ(result.status, 1) << c.message;
    if (c.standard_error.empty()) {
      EXPECT_EQ(result.err, c.message);
      EXPECT_TRUE(folder(dir.file("L")) == lower) << c.message;
    } else {
      // Refused, and not even its message lands there.
      EXPECT_EQ(read_file(dir.file(c.standard_error)), wod) << c.message;
    }
    EXPECT_TRUE(folder(dir.file("U")) == upper) << c.message;
  }
  // Another file of a layer is another file.
  const program_result other =
      run_kalvero(dir.path, {"-s", "RUDAKA", "-c", "M/RUDCOEFX", "-o", "L/other", "M/wd"});
  EXPECT_EQ(other.status, 0) << other.err;
  const program_result shown = run_kalvero(dir.path, {"-s", "RUDAKA", "-c", "M/RUDCOEFX", "M/wd"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(read_file(dir.file("L/other")), shown.out);
  EXPECT_EQ(read_file(dir.file("M/wd")), wod);
}

// What a usage failure of f says; empty when f throws none.
template <typename call>
std::string usage_message_of(call f) {
  try {
    f();
  } catch (const run_failure& failure) {
    return failure.kind == failure_kind::usage ? failure.what() : "not a usage failure";
  }
  return "";
}

TEST(run_plan, a_formats_suffix_names_the_format_again) {
  const struct {
    output_format format;
    const char* suffix;
  } cases[] = {
      {output_format::csv, ".csv"},
      {output_format::csv_gz, ".csv.gz"},
      {output_format::csv_zst, ".csv.zst"},
      {output_format::netcdf, ".nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(output_format_name(c.format));
    EXPECT_STREQ(output_format_suffix(c.format), c.suffix);
    run_request request;
    request.output = std::string("out/wd260601") + output_format_suffix(c.format);
    request.output_given = true;
    EXPECT_EQ(records_format(request), c.format);
    EXPECT_EQ(writes_netcdf(request), c.format == output_format::netcdf);
    request.records = records_output::none;
    EXPECT_FALSE(writes_netcdf(request));
  }
}

TEST(run_plan, the_window_of_given_times_is_their_whole_seconds) {
  constexpr std::int64_t open_begin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t open_end = std::numeric_limits<std::int64_t>::max();
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> begin, end;
    std::int64_t first, last;
  } cases[] = {
      {"7", "7", 7, 7},
      {"2.0", "2.0", 2, 2},  // a fraction of zeros is a whole second
      {"1.5", "1.5", 2, 1},  // the first stamp at or after, the last at or before
      {"-1.5", "-1.25", -1, -2},
      {"-0.5", "0.5", 0, 0},
      {none, "0.001", open_begin, 0},
      {"1970-01-01T00:00:01.5Z", none, 2, open_end},
      {"1970-01-01T01:00:00+01:00", "1970-01-01 00:00:59.999", 0, 59},
      {none, none, open_begin, open_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin.value_or("-") + " " + c.end.value_or("-"));
    const time_window window = time_window_of(c.begin, "B", c.end, "E");
    EXPECT_EQ(window.begin, c.first);
    EXPECT_EQ(window.end, c.last);
    EXPECT_EQ(window.begin_text, c.begin ? "B" : "");
    EXPECT_EQ(window.end_text, c.end ? "E" : "");
  }
  const struct {
    std::optional<std::string> begin, end;
    const char* message;
  } refused[] = {
      {"5", "4.5", "Invalid time window: the beginning is after the end.\n"},
      {"x", none, "Invalid time x: give seconds since 1970 or YYYY-MM-DDTHH:MM:SS in UTC.\n"},
      {none, "1.2.3",
       "Invalid time 1.2.3: give seconds since 1970 or YYYY-MM-DDTHH:MM:SS in UTC.\n"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(usage_message_of([&] { time_window_of(c.begin, "", c.end, ""); }), c.message);
  }
}

TEST(run_plan, a_run_is_given_one_input_or_a_merge_of_several) {
  const std::vector<std::string> none;
  const std::vector<std::string> one{"a"};
  const std::vector<std::string> two{"a", "b"};
  const struct {
    const std::vector<std::string>& files;
    bool merge;
    const char* message;
  } cases[] = {
      {none, false, "No input file specified.\n"},
      {none, true, "No input file specified.\n"},
      {one, false, ""},
      {one, true, ""},
      {two, false, "Only one input file may be specified.\n"},
      {two, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.files.size()) + (c.merge ? " merged" : ""));
    EXPECT_EQ(usage_message_of([&] { check_input_files(c.files, c.merge); }), c.message);
  }
  run_request request;
  EXPECT_EQ(usage_message_of([&] { run_outputs(request, [](const warning&) {}); }),
            "No input file specified.\n");
}

TEST(run_plan, the_merge_orders_files_by_start_then_name_then_place) {
  const struct {
    std::vector<std::int64_t> starts;
    std::vector<std::string> names;
    std::vector<std::size_t> order;
  } cases[] = {
      {{5, 3, 3, 5}, {"b", "z", "a", "a"}, {2, 1, 3, 0}},
      {{1, 1}, {"x", "x"}, {0, 1}},
      {{0, 0}, {"\xe9", "z"}, {1, 0}},  // names compared as bytes, unsigned
      {{-2, 7, -3}, {"a", "a", "b"}, {2, 0, 1}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_order(c.starts, c.names), c.order);
  }
}

}  // namespace
}  // namespace kalvero
