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
};

// In getopt's order: the first six as the usage text lists them, then the
// long-only options. None of these may share a prefix with an earlier one:
// every abbreviation that resolved before still resolves to the same option.
inline constexpr std::array<option_entry, 15> option_table{{
    {"coefficient_file", 'c', true, 'c', "file", "calibration file (default \"RUDCOEFX\")"},
    {"output", 'o', true, 'o', "file", "CSV output file (default: standard output; - too)"},
    {"check_length", 'l', false, 'l', "", "check the file's length against its header"},
    {"subsystem", 's', true, 's', "name", "calibration section to use (1 to 9 times)"},
    {"version", 'v', false, 'v', "", "print the version"},
    {"help", 'h', false, 'h', "", "print the usage text"},
    {"lint", 0, false, lint_option, "", "check the calibration file instead of converting"},
    {"threads", 0, true, threads_option, "N", "workers for a long file"},
    {"pick", 0, true, pick_option, "LIST", "only these channels' columns"},
    {"begin", 0, true, begin_option, "TIME", "only the records from this time on"},
    {"end", 0, true, end_option, "TIME", "only the records up to this time"},
    {"raw", 0, false, raw_option, "", "raw counts with the units \"counts\""},
    {"iso-time", 0, false, iso_time_option, "", "time stamps as YYYY-MM-DDTHH:MM:SSZ"},
    {"delimiter", 0, true, delimiter_option, "C", "field separator: , ; or tab"},
    {"csv-header", 0, true, csv_header_option, "WHICH", "block, names or none"},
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
