#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace kalvero {

// What kind of fault ended a run, for the front ends: the command line prints
// the usage text after a usage fault; Python raises ValueError for usage and
// bad arguments, OSError for input and output, kalvero.Error for the rest.
enum class failure_kind {
  usage,         // the arguments themselves are faulty ("Invalid time ...")
  bad_argument,  // an argument the input refutes (a picked channel the file lacks)
  not_wod,       // a file rejected for what it holds
  input_output,  // a system call failed: error_number holds its errno
  other,
};

// A fault that ends the run. The message is finished where the fault is found
// (newline included); main prints it, the usage text after a usage fault, and
// exits with 1.
struct run_failure : std::runtime_error {
  failure_kind kind;
  int error_number = 0;  // errno of a failed system call
  std::string file;      // the file it concerns, where the message names one
  explicit run_failure(const std::string& message, failure_kind kind = failure_kind::other)
      : std::runtime_error(message), kind(kind) {}
  bool show_usage() const { return kind == failure_kind::usage; }
};

// What a warning is about, so that a front end can sort warnings without
// reading their text (Python gives each kind a warning class).
enum class warning_kind {
  channel_redefined,        // "Channel NN redefined."
  channel_out_of_range,     // "Channel number NNN out of range."
  missing_section,          // "No section NAME in calibration file FILE."
  uncalibrated_channel,     // "Uncalibrated channel NN"
  length_mismatch,          // "WOD length error: ..."
  empty_window,             // "No record of file NAME is in the window ..."
  limited_channel_missing,  // "Channel NN of limits file FILE is not in file NAME."
  limited_channel_not_picked,  // "Channel NN of limits file FILE is not among the picked ..."
  merge_overlap_differs,    // "Records at TIME differ in files A and B: ..."
  merge_gap,                // "Gap in the records from T1 to T2 ..."
  merge_out_of_phase,       // "The stamps of file B are N seconds out of phase with ..."
  file_truncated,           // "File NAME was truncated: ..."
  file_not_watched,         // "File NAME cannot be watched for changes ..."
};

struct warning {
  warning_kind kind;
  std::string text;  // the finished line, newline included
};

// Receives each warning; main sends their text to standard error.
using warning_sink = std::function<void(const warning&)>;

// printf-style formatting into a std::string, for messages.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The formatted prefix, then the C library's text for errno as it stood on entry
// and a newline, as perror prints it.
run_failure system_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a failure with the named file.
run_failure file_failure(const std::string& file, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace kalvero
