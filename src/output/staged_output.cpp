#include "output/staged_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace kalvero {

namespace {

// The temporary files a signal that ends the process must remove: a handler
// has no other way to reach them, so this one table is shared by the
// process. The handler only reads it; a slot is filled before it is marked
// used.
struct staged_file {
  std::atomic<bool> used{false};
  char path[PATH_MAX] = {};
};
std::array<staged_file, 16> staged_files;
std::mutex staged_files_mutex;

void remember(const std::string& path) {
  const std::lock_guard lock(staged_files_mutex);
  for (staged_file& file : staged_files) {
    if (!file.used.load() && path.size() < PATH_MAX) {
      std::memcpy(file.path, path.c_str(), path.size() + 1);
      file.used.store(true, std::memory_order_release);
      return;
    }
  }
}

void forget(const std::string& path) {
  const std::lock_guard lock(staged_files_mutex);
  for (staged_file& file : staged_files) {
    if (file.used.load() && path == file.path) {
      file.used.store(false);
      return;
    }
  }
}

std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

run_failure open_failure(const output_place& place) {
  const std::string noun = lower_first(place.noun);
  return file_failure(place.path, "Error opening %s %s: ", noun.c_str(), place.path.c_str());
}

// A name beside target that no file has: ".NAME.kalvero-XXXXXXXX".
int create_beside(const std::string& target, std::string& temporary) {
  const std::size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::uint64_t seed =
      static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ULL ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08llx", static_cast<unsigned long long>(seed >> 32));
    temporary = folder + "." + name + ".kalvero-" + suffix;
    // The umask applies to the new file as to any other the run creates.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

staged_output::staged_output(staged_output&& other) noexcept
    : target(std::move(other.target)),
      temporary(std::move(other.temporary)),
      stream(other.stream),
      standard(other.standard) {
  other.stream = nullptr;
  other.temporary.clear();
}

staged_output& staged_output::operator=(staged_output&& other) noexcept {
  if (this != &other) {
    this->~staged_output();
    new (this) staged_output(std::move(other));
  }
  return *this;
}

staged_output::~staged_output() {
  if (stream != nullptr && !standard) {
    std::fclose(stream);
  }
  if (!temporary.empty()) {
    unlink(temporary.c_str());
    forget(temporary);
  }
}

staged_output stage_output(const output_place& place) {
  staged_output output;
  if (place.to_standard_error || place.standard_output()) {
    output.stream = place.to_standard_error ? stderr : stdout;
    output.standard = true;
    return output;
  }
  output.target = place.path;
  struct stat status {};
  const bool exists = stat(place.path.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    throw open_failure(place);
  }
  if (exists && !S_ISREG(status.st_mode)) {
    // A pipe, a terminal or a device takes the bytes as they come.
    output.stream = std::fopen(place.path.c_str(), "w");
    if (output.stream == nullptr) {
      throw open_failure(place);
    }
    return output;
  }
  // A link is followed: the file it names is replaced, not the link.
  struct stat link {};
  if (exists && lstat(place.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(place.path.c_str(), nullptr),
                                                           &std::free);
    if (real) {
      output.target = real.get();
    }
  }
  if (!exists) {
    // A link to no file yet: the file is made where the link leads.
    output.target = name_to_create(place.path);
  }
  const int fd = create_beside(output.target, output.temporary);
  if (fd < 0) {
    output.temporary.clear();
    // A folder this run may not write in: the file itself is written, in place.
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      output.stream = std::fopen(place.path.c_str(), "w");
      if (output.stream != nullptr) {
        return output;
      }
    }
    throw open_failure(place);
  }
  remember(output.temporary);
  if (exists) {
    // The new file takes the place of the old one: its permissions and owner too.
    [[maybe_unused]] const int owned = fchown(fd, status.st_uid, status.st_gid);
    fchmod(fd, status.st_mode & 07777);
  }
  output.stream = fdopen(fd, "w");
  if (output.stream == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    throw open_failure(place);
  }
  return output;
}

std::string staged_path(staged_output& output, const output_place& place) {
  std::FILE* const stream = output.stream;
  output.stream = nullptr;
  errno = 0;
  if (stream != nullptr && !output.standard && std::fclose(stream) != 0) {
    throw output_write_failure(place, errno);
  }
  return output.temporary.empty() ? output.target : output.temporary;
}

void commit_output(staged_output& output, const output_place& place) {
  if (output.stream == nullptr && !output.standard) {
    // Written and closed by name: only its place is left to take.
    if (!output.temporary.empty()) {
      if (std::rename(output.temporary.c_str(), output.target.c_str()) != 0) {
        throw output_write_failure(place, errno);
      }
      forget(output.temporary);
      output.temporary.clear();
    }
    return;
  }
  errno = 0;
  const bool flushed = std::fflush(output.stream) == 0 && std::ferror(output.stream) == 0;
  int error = errno;
  if (output.standard) {
    output.stream = nullptr;
    if (!flushed) {
      throw output_write_failure(place, error);
    }
    return;
  }
  std::FILE* const stream = output.stream;
  output.stream = nullptr;
  errno = 0;
  const bool closed = std::fclose(stream) == 0;
  error = error != 0 ? error : errno;
  if (!flushed || !closed) {
    throw output_write_failure(place, error);
  }
  if (!output.temporary.empty()) {
    if (std::rename(output.temporary.c_str(), output.target.c_str()) != 0) {
      throw output_write_failure(place, errno);
    }
    forget(output.temporary);
    output.temporary.clear();
  }
}

run_failure output_write_failure(const output_place& place, int error) {
  if (error == 0) {
    error = EIO;
  }
  run_failure failure(
      place.option == "-o"
          ? format_message("Error writing output file %s.\n", place.given ? place.path.c_str() : "")
      : place.to_standard_error
          ? format_message("Error writing %s to standard error: %s\n",
                           lower_first(place.noun).c_str(), std::strerror(error))
          : format_message("Error writing %s %s: %s\n", lower_first(place.noun).c_str(),
                           place.standard_output() ? "-" : place.path.c_str(),
                           std::strerror(error)),
      failure_kind::input_output);
  failure.error_number = error;
  failure.file = place.path;
  return failure;
}

void remove_staged_outputs_on_signal() {
  for (staged_file& file : staged_files) {
    if (file.used.load(std::memory_order_acquire)) {
      unlink(file.path);
    }
  }
}

}  // namespace kalvero
