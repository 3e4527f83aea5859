/*
 * Makes the inputs of the tests and runs the program on them. The byte builders turn counts into
 * the content of a WOD file, which write_file puts into a temp_dir. The two run functions that
 * wait both end in run_child: it prepares arguments and environment, forks, sets up descriptors,
 * limits and user in the child, and reads the captured output back once the child has ended.
 * start_kalvero_on_a_pipe instead returns while its child still runs. Runs with dropped privileges
 * share one set of copied binaries for the whole test process.
 */
#include "support/fixtures.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kalvero::testing {

namespace {

// Appends the low n bytes of value, lowest first, whatever the host's byte order: 0x1234 with n =
// 2 gives 34 12. n may be at most 4, as a larger shift is undefined for 32 bits.
void put_le(std::string& bytes, std::uint32_t value, int n) {
  for (int i = 0; i < n; ++i) {
    bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  }
}

}  // namespace

std::vector<std::vector<std::uint16_t>> threaded_length_records() {
  std::vector<std::vector<std::uint16_t>> records;
  for (unsigned r = 0; r < 200000; ++r) {
    // The cast keeps the low 16 bits, so the records repeat after 65,536 of them. Record 1 is
    // 7919, 1, 0xA5A4. The product stays below 2^32 for every r here.
    records.push_back({static_cast<std::uint16_t>(r * 7919), static_cast<std::uint16_t>(r),
                       static_cast<std::uint16_t>(r ^ 0xA5A5)});
  }
  return records;
}

// The header takes 11 bytes and one more for each channel, so samples start at byte 14 with three
// channels. Nothing is checked: a record whose length differs from the channel count is written as
// it stands, and the count byte keeps only the low 8 bits of the size.
std::string wod_bytes(std::int32_t start_time, std::int32_t end_time, std::uint16_t interval,
                      const std::vector<std::uint8_t>& channels,
                      const std::vector<std::vector<std::uint16_t>>& records) {
  std::string bytes;
  put_le(bytes, static_cast<std::uint32_t>(start_time), 4);
  put_le(bytes, static_cast<std::uint32_t>(end_time), 4);
  put_le(bytes, interval, 2);
  put_le(bytes, static_cast<std::uint32_t>(channels.size()), 1);
  for (std::uint8_t channel : channels) {
    put_le(bytes, channel, 1);
  }
  for (const auto& record : records) {
    for (std::uint16_t sample : record) {
      put_le(bytes, sample, 2);
    }
  }
  return bytes;
}

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kalvero-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so path can be taken from pattern only after the call.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // The overload with an error code does not throw for a failed removal, which in a destructor
  // would end the test process.
  std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  if (!file) {
    throw std::runtime_error("cannot write " + path);
  }
}

// A file that cannot be opened gives an empty text, not a failure. run_child relies on this when
// an output went elsewhere and its capture file was never made.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

namespace {

// The binaries copied where an unprivileged user may run them: the build tree
// may lie in a directory only root can enter.
struct unprivileged_binaries {
  std::string dir;
  std::vector<std::pair<std::string, std::string>> copies;  // original, copy
  ~unprivileged_binaries() {
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
  // The reference points into copies, and a later call that adds a binary may move the elements,
  // so callers must take the text at once.
  const std::string& copy_of(const std::string& binary) {
    for (const auto& [original, copy] : copies) {
      if (original == binary) {
        return copy;
      }
    }
    if (dir.empty()) {
      std::string pattern = "/tmp/kalvero-unprivileged-XXXXXX";
      // mkdtemp gives the directory mode 0700; without the chmod the other user could not enter
      // it.
      if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make a directory for the unprivileged runs");
      }
      dir = pattern;
    }
    // The number keeps binaries with the same file name from different directories apart, as in
    // 0-kalvero and 1-kalvero.
    const std::string copy = dir + "/" + std::to_string(copies.size()) + "-" +
                             std::filesystem::path(binary).filename().string();
    std::filesystem::copy_file(binary, copy);
    chmod(copy.c_str(), 0755);
    copies.emplace_back(binary, copy);
    return copies.back().second;
  }
};

unprivileged_binaries& shared_unprivileged_binaries() {
  // Destroyed when the test process exits, which removes the copies. Forked children leave through
  // _exit or exec, so they do not run this destructor while the parent still needs the directory.
  static unprivileged_binaries binaries;
  return binaries;
}

void drop_to_unprivileged_user() {
  // The user id goes last: once it is given up, the process may no longer change its groups.
  if (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0) {
    _exit(126);
  }
}

}  // namespace

std::string unprivileged_run_obstacle(const std::string& dir) {
  if (geteuid() != 0) {
    return "";
  }
  // Dropping root cannot be undone, so a child tries the access and reports through its exit
  // status. A drop that fails exits with 126 and also counts as an obstacle.
  const pid_t child = fork();
  if (child < 0) {
    return "fork failed";
  }
  if (child == 0) {
    drop_to_unprivileged_user();
    _exit(access(dir.c_str(), R_OK | W_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return "";
  }
  return "the unprivileged user cannot enter " + dir + " (set TMPDIR to a directory it can)";
}

namespace {

program_result run_child(const std::string& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, stdout_target target,
                         const descriptor_setup& setup) {
  const temp_dir capture;
  const std::string out_path = capture.file("stdout");
  const std::string err_path = capture.file("stderr");
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "POSIXLY_CORRECT=", 16) != 0) {
      env_text.emplace_back(*entry);
    }
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  env_text.insert(env_text.end(), setup.env.begin(), setup.env.end());
  // These pointers lead into the strings of env_text, which must not change from here until the
  // exec.
  std::vector<char*> env;
  for (std::string& entry : env_text) {
    env.push_back(entry.data());
  }
  env.push_back(nullptr);
  // KALVERO_TEST_WRAPPER (for example a valgrind command line) runs in front of the binary.
  std::vector<std::string> argv_text;
  if (const char* wrapper = std::getenv("KALVERO_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) {
      argv_text.push_back(word);
    }
  }
  // kalvero itself is static: what is preloaded or wrapped must reach a shared
  // C library's malloc, so those runs take its twin on the shared C library.
  const bool preloads = std::any_of(env_text.begin(), env_text.end(), [](const std::string& e) {
    return e.starts_with("LD_PRELOAD=");
  });
  argv_text.emplace_back(preloads || !argv_text.empty() ? KALVERO_SHARED_LIBC_BINARY
                                                        : KALVERO_BINARY);
  if (setup.drop_privileges && geteuid() == 0) {
    // The binary is still the last word here, with or without a wrapper before it; the program's
    // arguments must be added afterwards.
    argv_text.back() = shared_unprivileged_binaries().copy_of(argv_text.back());
  }
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  int input_pipe[2] = {-1, -1};
  if (setup.stdin_from_pipe && pipe(input_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    if (setup.stdin_from_pipe) {
      dup2(input_pipe[0], 0);
      close(input_pipe[0]);
      // If the child kept this write end open, its standard input would never reach an end.
      close(input_pipe[1]);
    }
    // The wrapper (valgrind) reports on descriptor 9, the test's own standard
    // error, so that it runs even when the case closes descriptor 2.
    dup2(2, 9);
    const int err_fd = setup.stderr_full ? open("/dev/full", O_WRONLY)
                       : !setup.stderr_append.empty()
                           ? open(setup.stderr_append.c_str(), O_WRONLY | O_APPEND)
                           : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err_fd, 2);
    if (!setup.stdin_file.empty()) {
      dup2(open(setup.stdin_file.c_str(), O_RDONLY), 0);
    }
    if (target == stdout_target::closed) {
      close(1);
    } else if (!setup.stdout_append.empty()) {
      dup2(open(setup.stdout_append.c_str(), O_WRONLY | O_APPEND), 1);
    } else {
      const int out_fd = target == stdout_target::full_device
                             ? open("/dev/full", O_WRONLY)
                             : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out_fd, 1);
    }
    // Comes after the opens, so relative paths in setup are resolved in the test's own directory
    // and not in dir.
    if (chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    if (setup.address_space_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(setup.address_space_limit),
                         static_cast<rlim_t>(setup.address_space_limit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (setup.process_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(setup.process_limit),
                         static_cast<rlim_t>(setup.process_limit)};
      setrlimit(RLIMIT_NPROC, &limit);
    }
    if (setup.file_size_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(setup.file_size_limit),
                         static_cast<rlim_t>(setup.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The capture directory is open to its owner only, so its files have to be opened before this.
    // The program then writes through the inherited descriptors.
    if (setup.drop_privileges && geteuid() == 0) {
      drop_to_unprivileged_user();
    }
    if (setup.timeout_seconds > 0) {
      alarm(setup.timeout_seconds);  // kept across exec: a hang ends in SIGALRM
    }
    // Last before the exec: a descriptor closed earlier would have its number reused by one of the
    // opens above.
    for (const int fd : setup.closed) {
      close(fd);
    }
    execvpe(argv[0], argv.data(), env.data());
    _exit(127);
  }
  if (setup.stdin_from_pipe) {
    close(input_pipe[0]);
    // A run that stops reading early must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // A write may take only part of the text, hence the loop. The child's output goes to files,
    // not pipes, so it cannot block on output while this side is still writing.
    for (std::size_t done = 0; done < setup.stdin_text.size();) {
      const ssize_t written =
          write(input_pipe[1], setup.stdin_text.data() + done, setup.stdin_text.size() - done);
      if (written <= 0) {
        break;
      }
      done += static_cast<std::size_t>(written);
    }
    close(input_pipe[1]);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  program_result result;
  // A run ended by a signal, such as the SIGALRM of a timeout, gives -1.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.out = target == stdout_target::capture ? read_file(out_path) : "";
  result.err = read_file(err_path);
  return result;
}

}  // namespace

program_result run_kalvero(const std::string& dir, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env, stdout_target target) {
  return run_child(dir, args, extra_env, target, {});
}

program_result run_kalvero_with(const std::string& dir, const std::vector<std::string>& args,
                                const descriptor_setup& setup) {
  return run_child(dir, args, {}, stdout_target::capture, setup);
}

// Runs the binary directly, without the wrapper, in the test's environment. The caller has to
// close *input and wait for the child; *input is set only on success.
pid_t start_kalvero_on_a_pipe(const std::string& dir, const std::vector<std::string>& args,
                              int* input) {
  int ends[2];
  if (pipe(ends) != 0) {
    return -1;
  }
  std::vector<std::string> words = {KALVERO_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[0], 0);
    close(ends[0]);
    close(ends[1]);
    if (chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    execv(KALVERO_BINARY, argv.data());
    _exit(127);
  }
  close(ends[0]);
  if (child < 0) {
    close(ends[1]);
    return -1;
  }
  *input = ends[1];
  return child;
}

}  // namespace kalvero::testing
