#include "output/output_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

// Two names of a file that does not exist yet: one name in one folder.
bool same_new_file(const std::string& a, const std::string& b) {
  auto split = [](const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos
               ? std::pair<std::string, std::string>{".", path}
               : std::pair<std::string, std::string>{slash == 0 ? "/" : path.substr(0, slash),
                                                     path.substr(slash + 1)};
  };
  const auto [folder_a, name_a] = split(a);
  const auto [folder_b, name_b] = split(b);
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
      if (!a.standard_output() && !b.standard_output() && !a.to_standard_error &&
          !b.to_standard_error && same_new_file(a.path, b.path)) {
        throw run_failure(format_message("%s and %s are the same file.\n",
                                         described(a, true).c_str(), described(b, false).c_str()));
      }
    }
  }
}

}  // namespace kalvero
