#include "output/output_guard.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "common/failure.hpp"

namespace kalvero {

bool output_may_destroy(mode_t mode) {
  // Truncating or writing a regular file or a block device overwrites its data;
  // a terminal, /dev/null or a pipe holds nothing that could be lost.
  return S_ISREG(mode) || S_ISBLK(mode);
}

bool same_file(const struct stat& a, const struct stat& b) {
  if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
    return a.st_rdev == b.st_rdev;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool output_status(const output_place& output, struct stat& status) {
  if (output.to_standard_error) {
    return fstat(STDERR_FILENO, &status) == 0;
  }
  if (output.standard_output()) {
    return fstat(STDOUT_FILENO, &status) == 0;
  }
  return stat(output.path.c_str(), &status) == 0;
}

std::string name_to_create(const std::string& path) {
  std::string name = path;
  struct stat status {};
  char target[PATH_MAX];
  // As many links as the system follows before it gives up (ELOOP).
  for (int hop = 0; hop < 40 && lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
       ++hop) {
    const ssize_t size = readlink(name.c_str(), target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) {
      break;
    }
    const std::string next(target, static_cast<std::size_t>(size));
    const std::size_t slash = name.find_last_of('/');
    name = next[0] == '/' || slash == std::string::npos ? next : name.substr(0, slash + 1) + next;
  }
  return name;
}

namespace {

// The magic number of an overlay file system (linux/magic.h).
constexpr long overlay_magic = 0x794c7630;

// The octal escapes of /proc/self/mountinfo ("\040" for a space) undone,
// and, in a list of layers, "\:" as a colon and a bare ':' between them.
std::vector<std::string> unescaped(const std::string& text, bool layers) {
  std::vector<std::string> parts(1);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\' && at + 3 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '3' &&
        text[at + 2] >= '0' && text[at + 2] <= '7' && text[at + 3] >= '0' && text[at + 3] <= '7') {
      parts.back() += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 +
                                        (text[at + 3] - '0'));
      at += 3;
    } else if (c == '\\' && layers && at + 1 < text.size()) {
      parts.back() += text[++at];
    } else if (c == ':' && layers) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Each mount as /proc/self/mountinfo lists it, in its order.
void read_mounts(mount_table& table) {
  table.read = true;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, word;
    fields >> id >> parent >> device >> root >> point >> options;
    while (fields >> word && word != "-") {
    }
    std::string type, source, super_options;
    fields >> type >> source >> super_options;
    mount_entry entry;
    entry.root = unescaped(root, false).front();
    entry.point = unescaped(point, false).front();
    entry.overlay = type == "overlay";
    std::vector<std::string> lower;
    std::istringstream list(entry.overlay ? super_options : "");
    for (std::string option; std::getline(list, option, ',');) {
      const std::size_t equals = option.find('=');
      const std::string key = option.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
      if (key == "upperdir") {
        entry.layers.insert(entry.layers.begin(), unescaped(value, false).front());
      } else if (key == "lowerdir" || key == "lowerdir+") {
        for (const std::string& layer : unescaped(value, true)) {
          if (!layer.empty()) {
            lower.push_back(layer);
          }
        }
      }
    }
    entry.layers.insert(entry.layers.end(), lower.begin(), lower.end());
    table.mounts.push_back(std::move(entry));
  }
}

// The layers of the overlay mount that holds real (a path without links):
// the upper one first, then the lower ones in order; none where the mount
// that holds it is no overlay. rest: real's path inside every layer.
const std::vector<std::string>* overlay_layers(const mount_table& table, const std::string& real,
                                               std::string& rest) {
  const mount_entry* best = nullptr;
  for (const mount_entry& entry : table.mounts) {
    const std::string& point = entry.point;
    const bool holds = point == "/" || real == point ||
                       (real.size() > point.size() && real.compare(0, point.size(), point) == 0 &&
                        real[point.size()] == '/');
    // The longest mount point that holds it; of mounts on one point, the last.
    if (holds && (best == nullptr || point.size() >= best->point.size())) {
      best = &entry;
    }
  }
  if (best == nullptr || !best->overlay) {
    return nullptr;
  }
  rest = (best->root == "/" ? "" : best->root) +
         (best->point == "/" ? real : real.substr(best->point.size()));
  return &best->layers;
}

bool same_times(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void guard_file(std::vector<guarded_file>& files, mount_table& mounts, const std::string& path,
                const struct stat& status, const std::string& what) {
  files.push_back({status, what});
  struct statfs system {};
  if (!S_ISREG(status.st_mode) || statfs(path.c_str(), &system) != 0 ||
      system.f_type != overlay_magic) {
    return;
  }
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) {
    return;
  }
  if (!mounts.read) {
    read_mounts(mounts);
  }
  std::string rest;
  const std::vector<std::string>* const layers = overlay_layers(mounts, real.get(), rest);
  if (layers == nullptr) {
    return;
  }
  for (const std::string& layer : *layers) {
    struct stat held {};
    if (lstat((layer + rest).c_str(), &held) != 0) {
      continue;  // not in this layer: in one below it
    }
    // The topmost layer that has the name holds the file the mount shows,
    // with its size and times; anything else there is not that file.
    if (S_ISREG(held.st_mode) && held.st_size == status.st_size &&
        same_times(held.st_mtim, status.st_mtim) && same_times(held.st_ctim, status.st_ctim)) {
      files.push_back({held, what});
    }
    return;
  }
}

void refuse_unnamed_output(const output_place& output) {
  if (output.given && !output.to_standard_error && output.path.empty()) {
    // No file has an empty name: it is no more standard output than a missing one.
    std::string noun = output.noun;
    if (!noun.empty()) {
      noun[0] = static_cast<char>(noun[0] - 'A' + 'a');
    }
    errno = ENOENT;
    throw file_failure("", "Error opening %s : ", noun.c_str());
  }
}

void refuse_netcdf_onto_special_file(const output_place& place) {
  struct stat status {};
  if (stat(place.path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
      !S_ISDIR(status.st_mode)) {
    throw run_failure(
        format_message("A NetCDF file cannot be written to %s: it is not a "
                       "regular file.\n",
                       place.path.c_str()));
  }
}

void refuse_output_onto(const output_place& output, const std::vector<guarded_file>& files) {
  struct stat status {};
  if (!output_status(output, status) || !output_may_destroy(status.st_mode)) {
    return;
  }
  for (const guarded_file& file : files) {
    if (same_file(status, file.status)) {
      // Writing into a file this run still reads destroys it (and, onto the
      // input, would read its own text back as records).
      if (output.to_standard_error) {
        throw run_failure(format_message("Standard error is the %s.\n", file.what.c_str()));
      }
      if (output.standard_output()) {
        throw run_failure(format_message("Standard output is the %s.\n", file.what.c_str()));
      }
      throw run_failure(format_message("%s %s is the %s.\n", output.noun.c_str(),
                                       output.path.c_str(), file.what.c_str()));
    }
  }
}

namespace {

// "output file NAME (-o)", "standard output".
std::string described(const output_place& output, bool first) {
  if (output.standard_output() || output.to_standard_error) {
    const char* stream = output.to_standard_error ? "tandard error" : "tandard output";
    return std::string(first ? "S" : "s") + stream;
  }
  std::string noun = output.noun;
  if (!first && !noun.empty()) {
    noun[0] = static_cast<char>(noun[0] - 'A' + 'a');
  }
  return noun + " " + output.path + " (" + output.option + ")";
}

// Two names of a file that does not exist yet: one name in one folder, once
// the links that lead to it are followed.
bool same_new_file(const std::string& a, const std::string& b) {
  auto split = [](const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos
               ? std::pair<std::string, std::string>{".", path}
               : std::pair<std::string, std::string>{slash == 0 ? "/" : path.substr(0, slash),
                                                     path.substr(slash + 1)};
  };
  const auto [folder_a, name_a] = split(name_to_create(a));
  const auto [folder_b, name_b] = split(name_to_create(b));
  struct stat sa {};
  struct stat sb {};
  if (name_a != name_b) {
    return false;
  }
  return folder_a == folder_b || (stat(folder_a.c_str(), &sa) == 0 &&
                                  stat(folder_b.c_str(), &sb) == 0 && same_file(sa, sb));
}

}  // namespace

void refuse_shared_outputs(const std::vector<output_place>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const output_place& a = outputs[i];
      const output_place& b = outputs[j];
      if (a.standard_output() && b.standard_output()) {
        const std::string first = a.given ? a.option : "the output (no " + a.option + ")";
        throw run_failure(format_message("Both %s and %s write to standard output.\n",
                                         first.c_str(), b.option.c_str()));
      }
      struct stat sa {};
      struct stat sb {};
      // Two names of one file, or standard output sent into a named one;
      // a terminal or /dev/null takes any number of writers.
      if (output_status(a, sa) && output_status(b, sb) && output_may_destroy(sa.st_mode) &&
          same_file(sa, sb)) {
        throw run_failure(format_message("%s and %s are the same file.\n",
                                         described(a, true).c_str(), described(b, false).c_str()));
      }
      // An empty name is no file (each is refused on its own).
      if (!a.standard_output() && !b.standard_output() && !a.to_standard_error &&
          !b.to_standard_error && !a.path.empty() && !b.path.empty() &&
          same_new_file(a.path, b.path)) {
        throw run_failure(format_message("%s and %s are the same file.\n",
                                         described(a, true).c_str(), described(b, false).c_str()));
      }
    }
  }
}

}  // namespace kalvero
