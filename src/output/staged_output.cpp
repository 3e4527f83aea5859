#include "output/staged_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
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
// Held by remember and forget. The signal handler goes without it: if it interrupted the thread
// holding the lock, it would wait forever.
std::mutex staged_files_mutex;

void remember(const std::string& path) {
  const std::lock_guard lock(staged_files_mutex);
  for (staged_file& file : staged_files) {
    // The terminating null needs room too, so at most PATH_MAX - 1 characters fit. A path that is
    // longer, or that finds all 16 slots used, is not recorded, and the destructor alone removes
    // its file.
    if (!file.used.load() && path.size() < PATH_MAX) {
      std::memcpy(file.path, path.c_str(), path.size() + 1);
      // Release pairs with the handler's acquire load: whoever sees used as true also sees the
      // complete path.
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

// A target's folder ("" for the current one, with its slash) and name.
struct target_parts {
  std::string folder;
  std::string name;
};

target_parts parts_of(const std::string& target) {
  const std::size_t slash = target.find_last_of('/');
  if (slash == std::string::npos) {
    return {"", target};
  }
  return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

// The folder as a message names it.
std::string folder_text(const target_parts& parts) {
  if (parts.folder.empty()) {
    return ".";
  }
  return parts.folder.size() == 1 ? parts.folder : parts.folder.substr(0, parts.folder.size() - 1);
}

// A target has a few temporary names, ".PART.kalvero-N" for N from 0 to
// 15, so that the next run finds a killed run's file by name, without
// reading the folder; a run holds an flock on its own file from the moment
// it makes it, so a file no run holds is of a run that is gone (on this
// machine, in another container, or on another host of a shared folder).
constexpr int temporary_slots = 16;

// What follows the name part of a temporary name: ".kalvero-" and the
// slot's digits, or the 8 hex digits of a name made when every slot is
// taken.
constexpr std::size_t temporary_suffix_room = 9 + 8;

// The name part of the target's temporary names: the name itself where the
// whole temporary name fits the folder's longest name; else as much of its
// start as fits (whole characters), "~" and 8 hex digits of the whole name,
// so that two long names that start alike keep apart. The same for every
// run, for the next one to find a killed run's file.
std::string name_part(const target_parts& parts) {
  const long longest = pathconf(parts.folder.empty() ? "." : parts.folder.c_str(), _PC_NAME_MAX);
  const std::size_t most = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
  const std::size_t room =
      std::max<std::size_t>(most, 1 + temporary_suffix_room + 10) - 1 - temporary_suffix_room;
  if (parts.name.size() <= room) {
    return parts.name;
  }
  std::uint32_t hash = 2166136261U;  // FNV-1a
  for (const char c : parts.name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
  }
  std::size_t cut = room - 9;
  while (cut > 0 && (static_cast<unsigned char>(parts.name[cut]) & 0xC0) == 0x80) {
    --cut;  // not inside a UTF-8 character
  }
  char tag[10];
  std::snprintf(tag, sizeof tag, "~%08x", static_cast<unsigned>(hash));
  return parts.name.substr(0, cut) + tag;
}

std::string slot_path(const target_parts& parts, const std::string& part, int slot) {
  return parts.folder + "." + part + ".kalvero-" + std::to_string(slot);
}

// How long a file no run holds must have been left alone before it is
// removed: the lock is taken a moment after the file is made, and a shared
// folder mounted without locks across hosts shows no other host's lock.
constexpr std::time_t left_alone_seconds = 10 * 60;

// Removes the file at path where it is a killed run's: a regular file of
// one name, no run's lock on it, not changed for ten minutes. True when it
// is gone.
bool remove_if_dead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool removed = false;
  struct stat held {};
  struct stat named {};
  // Once this run holds the lock, no other run can take the file, so the
  // name still naming it means it is that file that is removed.
  if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 &&
      std::time(nullptr) - held.st_mtime >= left_alone_seconds &&
      flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    removed = unlink(path.c_str()) == 0;
  }
  close(fd);
  return removed;
}

// Makes the output's temporary file beside its target, in the first free
// slot (a killed run's removed first), and removes the killed runs' files of
// the other slots; with every slot held by a live run, a name with 8 random
// hex digits. The file comes locked.
int create_beside(const target_parts& parts, const std::string& part, std::string& temporary) {
  int fd = -1;
  for (int slot = 0; slot < temporary_slots; ++slot) {
    const std::string path = slot_path(parts, part, slot);
    if (fd >= 0) {
      remove_if_dead(path);
      continue;
    }
    // The umask applies to the new file as to any other the run creates.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int error = errno;
    if (fd < 0 && error == EEXIST && remove_if_dead(path)) {
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      error = errno;
    }
    if (fd < 0 && error != EEXIST) {
      errno = error;
      return -1;
    }
    if (fd >= 0) {
      // A file system without locks still takes the file: it is only not
      // told from a killed run's before ten minutes have passed.
      flock(fd, LOCK_EX | LOCK_NB);
      temporary = path;
    }
  }
  if (fd >= 0) {
    return fd;
  }
  std::uint64_t seed =
      static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ULL ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08llx", static_cast<unsigned long long>(seed >> 32));
    temporary = parts.folder + "." + part + ".kalvero-" + suffix;
    fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      if (fd >= 0) {
        flock(fd, LOCK_EX | LOCK_NB);
      }
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

// "Error opening NOUN NAME: cannot write beside it in FOLDER: REASON", for
// a file that is there and is never written in place: a run that fails
// would leave it cut short.
run_failure beside_failure(const output_place& place, const target_parts& parts) {
  const int error = errno;
  const std::string noun = lower_first(place.noun);
  const std::string folder = folder_text(parts);
  errno = error;
  return file_failure(place.path,
                      "Error opening %s %s: cannot write beside it in %s: ", noun.c_str(),
                      place.path.c_str(), folder.c_str());
}

}  // namespace

staged_output::staged_output(staged_output&& other) noexcept
    : target(std::move(other.target)),
      temporary(std::move(other.temporary)),
      stream(other.stream),
      standard(other.standard),
      lock(other.lock) {
  other.stream = nullptr;
  other.temporary.clear();
  other.lock = -1;
}

staged_output& staged_output::operator=(staged_output&& other) noexcept {
  if (this != &other) {
    // Closes and removes what this object held before it takes over other's. The move constructor
    // is noexcept, so no exception can leave the object destroyed between the two steps.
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
  if (lock >= 0) {
    close(lock);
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
  const target_parts parts = parts_of(output.target);
  const std::string part = name_part(parts);
  const int fd = create_beside(parts, part, output.temporary);
  if (fd < 0) {
    output.temporary.clear();
    // A file that is there stays whole: never written in place, where a
    // failed run would leave it cut short.
    throw exists ? beside_failure(place, parts) : open_failure(place);
  }
  remember(output.temporary);
  // The lock stays with the file whatever becomes of the stream.
  output.lock = fcntl(fd, F_DUPFD_CLOEXEC, 0);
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
  // A library that locks the file it writes (HDF5) holds it from here on.
  if (output.lock >= 0) {
    close(output.lock);
    output.lock = -1;
  }
  return output.temporary.empty() ? output.target : output.temporary;
}

void commit_output(staged_output& output, const output_place& place) {
  if (output.stream == nullptr && !output.standard) {
    // Written and closed by name: only its place is left to take.
    if (!output.temporary.empty()) {
      // If the rename fails, temporary stays set, so the destructor still removes the file and the
      // old target is untouched.
      if (std::rename(output.temporary.c_str(), output.target.c_str()) != 0) {
        throw output_write_failure(place, errno);
      }
      forget(output.temporary);
      output.temporary.clear();
    }
    return;
  }
  errno = 0;
  // fflush answers for the text still buffered; ferror adds the failures of earlier writes.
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
  // The flush's error number is kept over the close's, as the earlier cause.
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
  // A write that failed earlier may have left only the stream's error flag, with errno at 0; EIO
  // then gives the message a reason.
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
