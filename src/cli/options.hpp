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
  progress_option,
  format_option,
  compress_level_option,
  states_option,
  follow_option,
  until_option,
  idle_option,
  poll_option,
  stale_option,
};

// One option of the command line: the one table getopt's table, the help
// and the completion are made from, and the manual page is checked against.
struct option_entry {
  const char* long_name;
  char letter;  // 0: long-only
  bool takes_argument;
  int code;              // what getopt_long returns for it
  const char* argument;  // the argument's name in the help, or empty
  const char* help;      // one line
  // The options came in generations: a prefix that named an option of an
  // older one names it still, though a newer option shares it (--su stays
  // --subsystem, though --summary shares it).
  int generation;
  const char* values = "";  // the words the argument may be, for the completion
};

// In getopt's order: the first six as the usage text lists them, then the
// long-only options. Every abbreviation that resolved before still resolves
// to the same option: the earlier options share no prefix, and a newer one's
// shared prefixes are written out before getopt_long reads them.
inline constexpr std::array<option_entry, 30> option_table{{
    {"coefficient_file", 'c', true, 'c', "file", "calibration file (default \"RUDCOEFX\")", 0},
    {"output", 'o', true, 'o', "file", "CSV output file (default: standard output; - too)", 0},
    {"check_length", 'l', false, 'l', "", "check the file's length against its header", 0},
    {"subsystem", 's', true, 's', "name", "calibration section to use (1 to 9 times)", 0},
    {"version", 'v', false, 'v', "", "print the version", 0},
    {"help", 'h', false, 'h', "", "print the usage text and the long-only options", 0},
    {"lint", 0, false, lint_option, "", "check the calibration file instead of converting", 0},
    {"threads", 0, true, threads_option, "N",
     "workers for a long file, 1 to 64 (default: the processors)", 0, "1 2 4 8"},
    {"pick", 0, true, pick_option, "LIST",
     "only these channels' columns, hexadecimal: 10,1A-1F", 0},
    {"begin", 0, true, begin_option, "TIME",
     "only the records from this time on (seconds, or ISO 8601)", 0},
    {"end", 0, true, end_option, "TIME", "only the records up to this time", 0},
    {"raw", 0, false, raw_option, "", "raw counts (0 to 65535) with the units \"counts\"", 0},
    {"iso-time", 0, false, iso_time_option, "", "time stamps as YYYY-MM-DDTHH:MM:SSZ (UTC)", 0},
    {"delimiter", 0, true, delimiter_option, "C", "field separator: , (default), ; or tab", 0,
     ", ; tab"},
    {"csv-header", 0, true, csv_header_option, "WHICH",
     "header lines: block (default), names or none", 0, "block names none"},
    {"summary", 0, false, summary_option, "", "one line of statistics per column, not the rows",
     1},
    {"every", 0, true, every_option, "SECONDS",
     "lowest, mean and highest value per interval, not the rows", 1},
    {"report", 0, true, report_option, "FILE", "also an HTML report with a chart per column", 1},
    {"limits", 0, true, limits_option, "FILE",
     "check red and yellow limits; status 3 when a value is red", 1},
    {"limits-report", 0, true, limits_report_option, "FILE",
     "the limit events to FILE, not standard error", 1},
    {"merge", 0, false, merge_option, "", "take many WOD files and write them as one series", 1},
    {"progress", 0, false, progress_option, "",
     "the records done, the rate and the time left, on standard error", 2},
    {"format", 0, true, format_option, "FORMAT",
     "csv, csv.gz, csv.zst or netcdf (default: by -o's name)", 2,
     "csv csv.gz csv.zst netcdf"},
    {"compress-level", 0, true, compress_level_option, "N",
     "zstd -7 to 22, gzip 0 to 12, NetCDF 0 to 9 (default 1)", 2},
    {"states", 0, true, states_option, "FILE",
     "label discrete channels' counts: a column NAME state after each", 3},
    {"follow", 0, false, follow_option, "",
     "follow a growing file: its records as they are appended", 3},
    {"until", 0, true, until_option, "TIME", "with --follow: end at this record time", 3},
    {"idle", 0, true, idle_option, "SECONDS",
     "with --follow: end after this long without a record", 3},
    {"poll", 0, true, poll_option, "SECONDS",
     "with --follow: look at the file this often, not watch it", 3},
    {"stale", 0, true, stale_option, "N",
     "with --follow --limits: STALE after N intervals without a record", 3},
}};

// getopt_long's long options, closed by an all-zero entry, and its short
// option string (":c:hlo:s:v": the leading colon reports a missing argument
// as ':'), both from the table.
std::vector<option> getopt_long_options();
std::string getopt_short_options();

void print_banner(std::FILE* out);
void print_usage(std::FILE* out);

// The usage text, then a blank line, each long-only option with its argument
// and its help, and where the manual is.
void print_help(std::FILE* out);

// The usage text, as print_usage writes it.
extern const char* const usage_text;

}  // namespace kalvero
