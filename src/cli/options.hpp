#pragma once

#include <getopt.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace kalvero {

// What getopt_long returns for each option: its letter, or for a long-only
// option a value beyond every character.
enum option_code : int {
  lint_option = 256,
  threads_option,
  pick_option,
  begin_option,
  end_option,
  raw_option,
  iso_time_option,
  delimiter_option,
  csv_header_option,
  summary_option,
  every_option,
  report_option,
  limits_option,
  limits_report_option,
  merge_option,
};

// One option of the command line: the one table getopt's table is built
// from, and the manual page and the completion are checked against.
struct option_entry {
  const char* long_name;
  char letter;  // 0: long-only
  bool takes_argument;
  int code;              // what getopt_long returns for it
  const char* argument;  // the argument's name in the help, or empty
  const char* help;
  // Newer than the quick look: its prefixes never take one of an earlier
  // option's (--su stays --subsystem, though --summary shares it).
  bool since_quick_look;
};

// In getopt's order: the first six as the usage text lists them, then the
// long-only options. Every abbreviation that resolved before still resolves
// to the same option: the earlier options share no prefix, and a newer one's
// shared prefixes are written out before getopt_long reads them.
inline constexpr std::array<option_entry, 21> option_table{{
    {"coefficient_file", 'c', true, 'c', "file", "calibration file (default \"RUDCOEFX\")", false},
    {"output", 'o', true, 'o', "file", "CSV output file (default: standard output; - too)", false},
    {"check_length", 'l', false, 'l', "", "check the file's length against its header", false},
    {"subsystem", 's', true, 's', "name", "calibration section to use (1 to 9 times)", false},
    {"version", 'v', false, 'v', "", "print the version", false},
    {"help", 'h', false, 'h', "", "print the usage text", false},
    {"lint", 0, false, lint_option, "", "check the calibration file instead of converting", false},
    {"threads", 0, true, threads_option, "N", "workers for a long file", false},
    {"pick", 0, true, pick_option, "LIST", "only these channels' columns", false},
    {"begin", 0, true, begin_option, "TIME", "only the records from this time on", false},
    {"end", 0, true, end_option, "TIME", "only the records up to this time", false},
    {"raw", 0, false, raw_option, "", "raw counts with the units \"counts\"", false},
    {"iso-time", 0, false, iso_time_option, "", "time stamps as YYYY-MM-DDTHH:MM:SSZ", false},
    {"delimiter", 0, true, delimiter_option, "C", "field separator: , ; or tab", false},
    {"csv-header", 0, true, csv_header_option, "WHICH", "block, names or none", false},
    {"summary", 0, false, summary_option, "", "one line of statistics per column", true},
    {"every", 0, true, every_option, "SECONDS", "min, mean and max per interval", true},
    {"report", 0, true, report_option, "FILE", "an HTML report with charts", true},
    {"limits", 0, true, limits_option, "FILE", "check the limits of a limits file", true},
    {"limits-report", 0, true, limits_report_option, "FILE", "the limit events, to FILE", true},
    {"merge", 0, false, merge_option, "", "the input files as one time series", true},
}};

// getopt_long's long options, closed by an all-zero entry, and its short
// option string (":c:hlo:s:v": the leading colon reports a missing argument
// as ':'), both from the table.
std::vector<option> getopt_long_options();
std::string getopt_short_options();

void print_banner(std::FILE* out);
void print_usage(std::FILE* out);

// The usage text, as print_usage writes it.
extern const char* const usage_text;

}  // namespace kalvero
