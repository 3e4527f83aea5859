#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace kalvero {

// A fault that ends the run. The message is finished where the fault is found
// (newline included); main prints it, the usage text if asked, and exits with 1.
struct run_failure : std::runtime_error {
  bool show_usage;
  int error_number = 0;  // errno of a failed system call, for front ends that carry it
  std::string file;      // the file it concerns, where the message names one
  explicit run_failure(const std::string& message, bool usage = false)
      : std::runtime_error(message), show_usage(usage) {}
};

// Receives each warning as a finished line; main sends them to standard error.
using warning_sink = std::function<void(const std::string&)>;

// printf-style formatting into a std::string, for messages.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The formatted prefix, then the C library's text for errno as it stood on entry
// and a newline, as perror prints it.
run_failure system_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a failure with the named file.
run_failure file_failure(const std::string& file, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace kalvero
