#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "follow/follow_session.hpp"
#include "format/text_layout.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "run/run_plan.hpp"

namespace kalvero {

struct run_settings {
  std::string coefficient_file = "RUDCOEFX";
  std::string output_file;
  bool to_file = false;
  bool check_length = false;
  std::vector<std::string> subsystems;   // in command-line order
  std::string input_file;                // may stay empty for a calibration check
  bool lint = false;                     // --lint: check the calibration instead of converting
  std::size_t threads = 0;               // --threads; 0: as many as the processors allow
  column_choice columns;                 // --pick, --raw
  csv_format format;                     // --delimiter, --csv-header, --iso-time
  bool header_given = false;             // --csv-header
  time_window window;                    // --begin, --end
  bool summary = false;                  // --summary: statistics instead of rows
  std::int64_t every = 0;                // --every: samples of this many seconds; 0: rows
  std::string report_file;               // --report: an HTML report, if set
  std::string limits_file;               // --limits: the limits to check, if set
  std::string limits_report_file;        // --limits-report: the events' file; none: standard error
  std::string states_file;               // --states: the labels of discrete channels, if set
  bool merge = false;                    // --merge: the inputs as one series
  bool progress = false;                 // --progress: how far the run has come, on stderr
  std::optional<output_format> output_format_asked;  // --format
  std::optional<int> compress_level;                 // --compress-level
  bool delimiter_given = false;          // --delimiter
  std::vector<std::string> input_files;  // every input named, in order (one without --merge)
  // --report, --limits-report given, with an empty name too
  bool report_given = false;
  bool limits_report_given = false;
  // --follow: the file followed as it grows, with --until, --idle, --poll and
  // --stale; the first of those given, for the refusal without --follow.
  bool follow = false;
  follow_options follow_with;
  std::string follow_only;
};

enum class command_action {
  convert,
  check_calibration,      // --lint
  show_banner_and_usage,  // no arguments at all
  show_version,
  show_help,
};

struct parsed_command {
  command_action action = command_action::convert;
  run_settings settings;
};

// Parses with getopt_long (argv may be permuted), from the option table.
// Throws a usage failure for a faulty command line.
parsed_command parse_command_line(int argc, char** argv);

}  // namespace kalvero
