// Any byte stream as a WOD file, converted by the run plan against a fixed
// calibration, with and without the length check. The sanitizers and these
// checks are the oracle: no crash, and on success a CSV of six header lines
// and one row per record.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "run/run_plan.hpp"

namespace {

const char calibration[] =
    "RUDAKA\n"
    "00 ZERO           0 0 0 z\n"
    "01 LINEAR         -40.0 0.5 0.0 degC\n"
    "02 QUINTIC        1e-20 -1e-15 1e-10 -1e-5 0.25 -3.5 V\n"
    "FF HUGE           1e300 0 0 0 0 0 h\n";

// A file of the process's own, named by its descriptor.
int memory_descriptor(const void* data, std::size_t size) {
  const int fd = memfd_create("fuzz", 0);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))) {
    __builtin_trap();
  }
  return fd;
}

std::string path_of(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int calibration_fd = memory_descriptor(calibration, sizeof calibration - 1);
  const int input_fd = memory_descriptor(data, size);
  const int output_fd = memory_descriptor(nullptr, 0);
  for (const bool check_length : {false, true}) {
    kalvero::run_request request;
    request.inputs.files = {path_of(input_fd)};
    request.inputs.check_length = check_length;
    request.inputs.calibration_file = path_of(calibration_fd);
    request.inputs.subsystems = {"RUDAKA"};
    request.threads = 1;
    request.output = path_of(output_fd);
    request.output_given = true;
    try {
      kalvero::run_outputs(request, [](const kalvero::warning&) {});
      std::string csv(static_cast<std::size_t>(lseek(output_fd, 0, SEEK_END)), '\0');
      if (pread(output_fd, csv.data(), csv.size(), 0) != static_cast<ssize_t>(csv.size())) {
        __builtin_trap();
      }
      const std::size_t channels = size > 10 ? data[10] : 0;
      const std::size_t records =
          size > 11 + channels ? (size - 11 - channels) / (2 * channels) : 0;
      const auto lines = static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n'));
      if (lines != 6 + records) {
        __builtin_trap();
      }
    } catch (const kalvero::run_failure&) {
    }
  }
  close(input_fd);
  close(output_fd);
  return 0;
}
