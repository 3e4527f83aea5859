#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kalvero::testing {

// The bytes of a WOD file: header, channel list and records of raw counts.
std::string wod_bytes(std::int32_t start_time, std::int32_t end_time, std::uint16_t interval,
                      const std::vector<std::uint8_t>& channels,
                      const std::vector<std::vector<std::uint16_t>>& records = {});

// 200,000 records of three channels' counts (over 1 MiB: long enough for a
// conversion to use threads), every count different from its neighbours'.
std::vector<std::vector<std::uint16_t>> threaded_length_records();

// A fresh directory, removed with everything in it when the value goes.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

struct program_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 if the process did not exit normally
};

enum class stdout_target { capture, closed, full_device };

// Runs the kalvero binary in dir with the given arguments (behind the command in
// KALVERO_TEST_WRAPPER, if that is set, with the test's own standard error on
// descriptor 9); extra_env entries
// ("NAME=value") are added to an environment without POSIXLY_CORRECT.
program_result run_kalvero(const std::string& dir, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env = {},
                           stdout_target target = stdout_target::capture);

// How the standard descriptors of a run are set up, beyond the default capture.
struct descriptor_setup {
  std::vector<int> closed;       // of 0, 1, 2: closed before the program starts
  std::string stdout_append;     // if set, standard output appends to this file
  std::string stderr_append;     // if set, standard error appends to this file
  bool stderr_full = false;      // standard error is /dev/full
  std::string stdin_file;        // if set, standard input reads this file
  bool stdin_from_pipe = false;  // standard input is a pipe that carries stdin_text
  std::string stdin_text;
  std::vector<std::string> env;       // added to the environment
  long long address_space_limit = 0;  // bytes (RLIMIT_AS), if set
  long long process_limit = 0;        // processes and threads of the user, if set
  long long file_size_limit = 0;      // bytes (RLIMIT_FSIZE, as ulimit -f), if set
  bool drop_privileges = false;       // run as nobody when the test runs as root
  unsigned timeout_seconds = 0;       // the run is killed after this, if set
};

// The user and group id a run with drop_privileges has; the binary it runs
// is a copy in a directory that user may enter.
inline constexpr unsigned unprivileged_id = 65534;

// Why a run with drop_privileges cannot work in dir (that user cannot enter
// it), or an empty text when it can.
std::string unprivileged_run_obstacle(const std::string& dir);
program_result run_kalvero_with(const std::string& dir, const std::vector<std::string>& args,
                                const descriptor_setup& setup);

// A run of the program in dir, with args after the program's name, that
// reads its standard input from a pipe kept open: it waits for more records
// until the pipe's write end (*input) is closed or it is signalled. Its
// standard output and error are those of the test. Returns its pid, or -1.
pid_t start_kalvero_on_a_pipe(const std::string& dir, const std::vector<std::string>& args,
                              int* input);

}  // namespace kalvero::testing
