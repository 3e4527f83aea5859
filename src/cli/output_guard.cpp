#include "cli/output_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/failure.hpp"

namespace kalvero {

namespace {

// Two nodes of one block device are the same device, whatever their inodes.
bool same_file(const struct stat& a, const struct stat& b) {
  if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
    return a.st_rdev == b.st_rdev;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct overlap_messages {
  std::string is_input;
  std::string is_calibration;
};

// Writing into the input or the calibration file destroys what this run still
// reads (and, on the input, would read its own CSV back as records).
void refuse_overlap(const struct stat& output, const std::string& calibration_file,
                    std::FILE* input, const std::vector<struct stat>& merged_inputs,
                    const overlap_messages& messages) {
  if (!output_may_destroy(output.st_mode)) {
    return;
  }
  struct stat other {};
  if (input != nullptr && fstat(fileno(input), &other) == 0 && same_file(output, other)) {
    throw run_failure(messages.is_input);
  }
  for (const struct stat& merged : merged_inputs) {
    if (same_file(output, merged)) {
      throw run_failure(messages.is_input);
    }
  }
  if (stat(calibration_file.c_str(), &other) == 0 && same_file(output, other)) {
    throw run_failure(messages.is_calibration);
  }
}

}  // namespace

bool output_may_destroy(mode_t mode) {
  // Truncating or writing a regular file or a block device overwrites its data;
  // a terminal, /dev/null or a pipe holds nothing that could be lost.
  return S_ISREG(mode) || S_ISBLK(mode);
}

void refuse_report_over_own_files(const std::string& report_file,
                                  const std::string& calibration_file, std::FILE* input,
                                  const std::vector<struct stat>& merged_inputs) {
  struct stat output {};
  if (stat(report_file.c_str(), &output) == 0) {
    const char* name = report_file.c_str();
    refuse_overlap(output, calibration_file, input, merged_inputs,
                   {format_message("Report file %s is the input file.\n", name),
                    format_message("Report file %s is the calibration file.\n", name)});
  }
}

void refuse_output_over_own_files(const std::string& output_file, bool to_file,
                                  const std::string& calibration_file, std::FILE* input,
                                  const std::vector<struct stat>& merged_inputs) {
  struct stat output {};
  if (to_file) {
    if (stat(output_file.c_str(), &output) == 0) {
      const char* name = output_file.c_str();
      refuse_overlap(output, calibration_file, input, merged_inputs,
                     {format_message("Output file %s is the input file.\n", name),
                      format_message("Output file %s is the calibration file.\n", name)});
    }
  } else if (fstat(STDOUT_FILENO, &output) == 0) {
    refuse_overlap(
        output, calibration_file, input, merged_inputs,
        {"Standard output is the input file.\n", "Standard output is the calibration file.\n"});
  }
}

}  // namespace kalvero
