// The extraction options end to end: which columns, which records and what
// layout, each as the plain conversion transformed, at every thread count.
#include <getopt.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "rows/row_consumer.hpp"
#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

namespace kalvero {
namespace {

using testing::descriptor_setup;
using testing::program_result;
using testing::read_file;
using testing::run_kalvero;
using testing::run_kalvero_with;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

// Channel 3A is 0.02 times the count, so 250 gives 5.000000 V, and channel 01 is 0.5 times the
// count less 40, so 100 gives 10.000000 degC. Channel 05 has no line, so its counts are written as
// they stand and come with a warning. The expected numbers in the tests below follow from these
// two lines, so a changed coefficient changes them too.
const std::string calibration =
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "01 TEMP           0 0 0 0 0.5 -40.0 degC\n";

// Channels 3A, 05 (uncalibrated), 01, 3A again; four records a minute apart.
const std::string wod =
    wod_bytes(568000000, 568000180, 60, {0x3A, 0x05, 0x01, 0x3A},
              {{250, 1, 100, 50}, {500, 2, 101, 60}, {0, 3, 102, 70}, {1, 4, 103, 80}});

// First three of the six header lines, for comma-separated output of the four-record file. The
// times are those of the whole file even when a window selects less: the case with a window past
// the records still expects this text. The other three lines (units, decimal channel numbers,
// names) depend on the columns, so each case spells them out.
const std::string block_head =
    "\"Converted from file wd by KALVERO 0.03\"\n"
    "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
    "\"End time:\",568000180,Fri Jan 01 01:49:40 1988 UTC\n";

// First line of the usage text. The error cases compare the beginning of standard output with it,
// so the rest of the usage text can change without touching this test.
const std::string usage_start = "kalvero <flags> <input_file_name>\n";

// Two tables run against the same input files. A row holds a title, the arguments, the expected
// standard output, standard error and exit status, and where needed further input files and the
// files expected afterwards. Rows of the first table spell their output out; those of the second
// are completed by a loop before they run.
TEST(extraction, options_and_their_errors) {
  // Expected when channel 05 is among the columns written, and with --raw too. Rows that pick
  // other channels expect no such line.
  const std::string warn_05 = "Uncalibrated channel 05\n";
  // A pick selects columns and does not order them: 0-5,3A still gives 3A, 05, 01, 3A as in the
  // file, both 3A columns included. Samples start at multiples of the interval: with 120 seconds,
  // stamps 568000000 and 568000060 fall into the one from 567999960, whose mean is (10 + 10.5) / 2
  // = 10.25. The std of a summary divides by the number of records: for 10, 10.5, 11 and 11.5 it
  // is the root of 0.3125, 0.559017. A limits run goes on from yellow to red, so 11.0 and 11.5
  // together make 2 records out of limits.
  const std::vector<testing::cli_case> cases = {
      {"pick keeps header order and repeats",
       {"--pick=3a", "wd"},
       block_head + ",\"V\",\"V\"\n,58,58\n\"Timestamp\",\"BATT VOLTAGE\",\"BATT VOLTAGE\"\n"
                    "568000000,5.000000,1.000000\n568000060,10.000000,1.200000\n"
                    "568000120,0.000000,1.400000\n568000180,0.020000,1.600000\n",
       "",
       0},
      {"pick a range and a channel",
       {"--pick", "0-5,3A", "--csv-header=names", "wd"},
       "\"Timestamp\",\"BATT VOLTAGE\",\"Unknown05\",\"TEMP\",\"BATT VOLTAGE\"\n"
       "568000000,5.000000,1.000000,10.000000,1.000000\n"
       "568000060,10.000000,2.000000,10.500000,1.200000\n"
       "568000120,0.000000,3.000000,11.000000,1.400000\n"
       "568000180,0.020000,4.000000,11.500000,1.600000\n",
       warn_05,
       0},
      {"warnings for the columns written only",
       {"--pick=1", "--csv-header=none", "wd"},
       "568000000,10.000000\n568000060,10.500000\n568000120,11.000000\n568000180,11.500000\n",
       "",
       0},
      {"a listed channel not in the file",
       {"--pick=3A,3F", "wd"},
       "",
       "Channel 3F is not in file wd.\n",
       1},
      {"a range with no channel of the file",
       {"--pick=40-4F", "wd"},
       "",
       "No channel of 40-4F is in file wd.\n",
       1},
      // The quick look: what happened in the records, with the same options.
      {"summary of a column",
       {"--summary", "--pick=1", "wd"},
       "channel,name,units,records,min,min_time,max,max_time,mean,std,min_count,max_count\n"
       "01,\"TEMP\",\"degC\",4,10.000000,568000000,11.500000,568000180,10.750000,0.559017,100,"
       "103\n",
       "",
       0},
      {"summary of raw counts in a window, ISO times, another delimiter",
       {"--summary", "--raw", "--pick=5", "--begin=568000060", "--iso-time", "--delimiter=;", "wd"},
       "channel;name;units;records;min;min_time;max;max_time;mean;std;min_count;max_count\n"
       "05;\"Unknown05\";\"counts\";3;2;1988-01-01T01:47:40Z;4;1988-01-01T01:49:40Z;3.000000;"
       "0.816497;2;4\n",
       warn_05,
       0},
      {"summary of an empty window",
       {"--summary", "--pick=1", "--begin=1990-01-01", "wd"},
       "channel,name,units,records,min,min_time,max,max_time,mean,std,min_count,max_count\n"
       "01,\"TEMP\",\"degC\",0,,,,,,,,\n",
       "No record of file wd is in the window from 1990-01-01 to the end: its records run from "
       "1988-01-01T01:46:40Z to 1988-01-01T01:49:40Z.\n",
       0},
      {"samples of two minutes, names line",
       {"--every=120", "--pick=1", "--csv-header=names", "wd"},
       "\"Timestamp\",\"TEMP min\",\"TEMP mean\",\"TEMP max\"\n"
       "567999960,10.000000,10.250000,10.500000\n"
       "568000080,11.000000,11.250000,11.500000\n",
       "",
       0},
      {"samples with the six header lines",
       {"--every=3600", "--pick=3A", "wd"},
       block_head + ",\"V\",\"V\",\"V\",\"V\",\"V\",\"V\"\n,58,58,58,58,58,58\n"
                    "\"Timestamp\",\"BATT VOLTAGE min\",\"BATT VOLTAGE mean\",\"BATT VOLTAGE max\","
                    "\"BATT VOLTAGE min\",\"BATT VOLTAGE mean\",\"BATT VOLTAGE max\"\n"
                    "567997200,0.000000,3.755000,10.000000,1.000000,1.300000,1.600000\n",
       "",
       0},
      {"a report onto the input file",
       {"--report=wd", "wd"},
       "",
       "Report file wd is the input file.\n",
       1},
      {"a report onto the calibration file",
       {"--report=RUDCOEFX", "-o", "x.csv", "wd"},
       "",
       "Report file RUDCOEFX is the calibration file.\n",
       1},
      // Limit checks: events on standard error, status 3 once a value is red.
      {"limits alone",
       {"--limits=L", "--pick=1", "wd"},
       "",
       "time,channel,name,value,units,class,bound\n"
       "568000120,1,\"TEMP\",11.000000,\"degC\",YELLOW_HIGH,10.8\n"
       "568000180,1,\"TEMP\",11.500000,\"degC\",RED_HIGH,11.2\n"
       "# 01 TEMP: NORMAL 2, YELLOW_LOW 0, YELLOW_HIGH 1, RED_LOW 0, RED_HIGH 1; longest out of "
       "limits: 2 records\n",
       3,
       {{"L", "01 - - 10.8 11.2\n"}}},
      {"limits with the rows, events to a file",
       {"--limits=L", "--limits-report=events", "--pick=1", "--csv-header=none", "--iso-time", "-o",
        "out.csv", "wd"},
       "",
       "Channel 3F of limits file L is not in file wd.\n",
       0,
       {{"L", "# yellow only\n01 9 10 11.5 12 2\n3F 1 2 3 4\n"}},
       {{"out.csv",
         "1988-01-01T01:46:40Z,10.000000\n1988-01-01T01:47:40Z,10.500000\n"
         "1988-01-01T01:48:40Z,11.000000\n1988-01-01T01:49:40Z,11.500000\n"},
        {"events",
         "time,channel,name,value,units,class,bound\n"
         "# 01 TEMP: NORMAL 4, YELLOW_LOW 0, YELLOW_HIGH 0, RED_LOW 0, RED_HIGH 0; "
         "longest out of limits: 0 records\n"}}},
      {"the summary with the records in yellow and red",
       {"--summary", "--pick=1,5", "--limits=L", "--limits-report=events", "wd"},
       "channel,name,units,records,min,min_time,max,max_time,mean,std,min_count,max_count,"
       "yellow,red\n"
       "05,\"Unknown05\",\"counts\",4,1.000000,568000000,4.000000,568000180,2.500000,1.118034,1,"
       "4,,\n"
       "01,\"TEMP\",\"degC\",4,10.000000,568000000,11.500000,568000180,10.750000,0.559017,100,"
       "103,1,1\n",
       warn_05,
       3,
       {{"L", "01 - - 10.8 11.2\n"}}},
      {"the calibration check looks at the limits too",
       {"--lint", "--limits=L", "wd"},
       "wd: warning: Uncalibrated channel 05\n"
       "L:1: warning: channel 05 has limits, but no requested section calibrates it (its limits "
       "are in raw counts)\n"
       "L:3: warning: channel 3F has limits, but no requested section calibrates it (its limits "
       "are in raw counts)\n"
       "L:3: warning: channel 3F has limits, but file wd does not hold it\n"
       "subsystem RUDAKA: section at RUDCOEFX:1, 2 channels\n",
       "",
       1,
       {{"L", "05 1 2 3 4\n01 - - 12 13\n3F 1 2 3 4\n"}},
       {},
       {},
       true},
      {"a faulty limits file touches no output",
       {"--limits=L", "-o", "out.csv", "wd"},
       "",
       "L:2: bound high is not a number or -\n",
       1,
       {{"L", "\n01 1 2 3 high\n"}, {"out.csv", "kept"}},
       {{"out.csv", "kept"}}},
      // 58 is channel 3A in decimal, as line 5 of the CSV shows it.
      {"a channel given in decimal",
       {"--pick=58", "wd"},
       "",
       "Channel 58 is not in file wd. Channel numbers are hexadecimal: 58 in decimal is channel "
       "3A.\n",
       1},
      {"a range given in decimal",
       {"--pick=0-5,56-59", "wd"},
       "",
       "No channel of 56-59 is in file wd. Channel numbers are hexadecimal: 56-59 in decimal are "
       "channels 38-3B.\n",
       1},
      {"time window in seconds",
       {"--begin=568000060", "--end", "568000120", "--csv-header=none", "--pick=1", "wd"},
       "568000060,10.500000\n568000120,11.000000\n",
       "",
       0},
      {"time window in ISO 8601",
       {"--begin=1988-01-01T01:47:00", "--end=1988-01-01 01:48:59Z", "--csv-header=none",
        "--pick=1", "wd"},
       "568000060,10.500000\n568000120,11.000000\n",
       "",
       0},
      // The forms that date -Iseconds, isoformat() and users type; a bound with
      // a fraction takes the stamps on its side of the exact instant.
      {"fractions of seconds",
       {"--begin=568000000.5", "--end=568000120.0", "--csv-header=none", "--pick=1", "wd"},
       "568000060,10.500000\n568000120,11.000000\n",
       "",
       0},
      {"an end with a fraction keeps the stamp before it",
       {"--end=568000119.999", "--csv-header=none", "--pick=1", "wd"},
       "568000000,10.000000\n568000060,10.500000\n",
       "",
       0},
      {"offsets, minutes only, lower case",
       {"--begin=1988-01-01t02:47:40+01:00", "--end=1988-01-01T03:48+0200", "--csv-header=none",
        "--pick=1", "wd"},
       "568000060,10.500000\n",
       "",
       0},
      {"a date alone and a fraction with Z",
       {"--begin=1988-01-01", "--end=1988-01-01 01:47:40.000000Z", "--csv-header=none", "--pick=1",
        "wd"},
       "568000000,10.000000\n568000060,10.500000\n",
       "",
       0},
      {"a window past the records",
       {"--begin=1990-01-01T00:00:00Z", "--pick=1", "wd"},
       block_head + ",\"degC\"\n,1\n\"Timestamp\",\"TEMP\"\n",
       "No record of file wd is in the window from 1990-01-01T00:00:00Z to the end: its records "
       "run from 1988-01-01T01:46:40Z to 1988-01-01T01:49:40Z.\n",
       0},
      {"raw counts",
       {"--raw", "--pick=1,3A", "wd"},
       block_head +
           ",\"counts\",\"counts\",\"counts\"\n,58,1,58\n"
           "\"Timestamp\",\"BATT VOLTAGE\",\"TEMP\",\"BATT VOLTAGE\"\n"
           "568000000,250,100,50\n568000060,500,101,60\n568000120,0,102,70\n568000180,1,103,80\n",
       "",
       0},
      {"ISO time and tabs",
       {"--iso-time", "--delimiter=tab", "--pick=5", "--end=568000060", "wd"},
       "\"Converted from file wd by KALVERO 0.03\"\n"
       "\"Start time:\"\t568000000\tFri Jan 01 01:46:40 1988 UTC\n"
       "\"End time:\"\t568000180\tFri Jan 01 01:49:40 1988 UTC\n"
       "\t\"counts\"\n\t5\n\"Timestamp\"\t\"Unknown05\"\n"
       "1988-01-01T01:46:40Z\t1.000000\n1988-01-01T01:47:40Z\t2.000000\n",
       warn_05,
       0},
      {"semicolons, abbreviated options",
       {"--d=;", "--cs=names", "--p=5", "--b=568000180", "wd"},
       "\"Timestamp\";\"Unknown05\"\n568000180;4.000000\n",
       warn_05,
       0},
      {"a tab character as the delimiter",
       {"--delimiter=\t", "--csv-header=none", "--pick=5", "--begin=568000180", "wd"},
       "568000180\t4.000000\n",
       warn_05,
       0},
  };
  // Not const, because the loop below fills in two fields of every row. Several messages are cut
  // short on purpose, such as the one for the list 100, and match as beginnings. 2026 is no leap
  // year, which makes February 29 a well-formed date that does not exist.
  std::vector<testing::cli_case> errors = {
      {"empty list", {"--pick=", "wd"}, "", "Invalid channel list : give hexadecimal", 1},
      {"three digits", {"--pick=100", "wd"}, "", "Invalid channel list 100: give", 1},
      {"not hexadecimal", {"--pick=G1", "wd"}, "", "Invalid channel list G1: give", 1},
      {"trailing comma", {"--pick=1,", "wd"}, "", "Invalid channel list 1,: give", 1},
      {"backward range", {"--pick=5-3", "wd"}, "", "Invalid channel list 5-3: give", 1},
      {"double dash", {"--pick=1--2", "wd"}, "", "Invalid channel list 1--2: give", 1},
      {"not a time",
       {"--begin=yesterday", "wd"},
       "",
       "Invalid time yesterday: give seconds since 1970 or YYYY-MM-DDTHH:MM:SS in UTC.\n",
       1},
      {"no such day",
       {"--end=2026-02-29T00:00:00", "wd"},
       "",
       "Invalid time 2026-02-29T00:00:00: the date 2026-02-29 does not exist.\n",
       1},
      {"no such day as a date alone",
       {"--begin=2026-02-29", "wd"},
       "",
       "Invalid time 2026-02-29: the date 2026-02-29 does not exist.\n",
       1},
      {"no minutes", {"--end=2026-02-01T00", "wd"}, "", "Invalid time 2026-02-01T00:", 1},
      {"an interval of 0",
       {"--every=0", "wd"},
       "",
       "Invalid interval 0: give a whole number of seconds from 1 on.\n",
       1},
      {"an interval with a fraction", {"--every=1.5", "wd"}, "", "Invalid interval 1.5:", 1},
      {"an interval that is no number", {"--every=x", "wd"}, "", "Invalid interval x:", 1},
      {"summary and samples",
       {"--summary", "--every=60", "wd"},
       "",
       "--summary and --every cannot be given together.\n",
       1},
      {"an offset of 24 hours", {"--end=2026-02-01T00:00+24:00", "wd"}, "", "Invalid time ", 1},
      {"a point without digits", {"--begin=568000000.", "wd"}, "", "Invalid time ", 1},
      {"same second, later fraction first",
       {"--begin=568000000.75", "--end=568000000.5", "wd"},
       "",
       "Invalid time window: the beginning is after the end.\n",
       1},
      {"begin after end",
       {"--begin=10", "--end=9", "wd"},
       "",
       "Invalid time window: the beginning is after the end.\n",
       1},
      {"bad delimiter",
       {"--delimiter=|", "wd"},
       "",
       "Invalid delimiter |: give a comma, a semicolon or tab.\n",
       1},
      {"bad header choice",
       {"--csv-header=all", "wd"},
       "",
       "Invalid header choice all: give block, names or none.\n",
       1},
      {"an argument to a flag", {"--raw=1", "wd"}, "", "Unknown option --raw=1\n", 1},
      {"a missing argument", {"wd", "--pick"}, "", "Option --pick requires an argument.\n", 1},
  };
  // Each error is followed by the usage text.
  for (testing::cli_case& c : errors) {
    // Set here once, so that a new row needs just its title, arguments, message and status.
    // Whatever a row gives as its output is overwritten.
    c.out = usage_start;
    // Needed because the expected output is one line of a longer text and some messages stop
    // early; a full comparison would fail on both.
    c.starts_only = true;
  }
  // The two files every row can count on. No row names the calibration file in an option, so it
  // has to carry the name RUDCOEFX, which the program also uses in its message about a report onto
  // that file.
  const std::map<std::string, std::string> files = {{"RUDCOEFX", calibration}, {"wd", wod}};
  // The section is requested for all rows in one place; a row that gave its own -s would add to
  // it, since the option can be repeated.
  testing::run_cli_cases(files, {"-s", "RUDAKA"}, cases);
  testing::run_cli_cases(files, {"-s", "RUDAKA"}, errors);
}

// Every unique prefix of an option still resolves to the option it named
// when it was first a unique prefix: the options before the quick look
// (whose prefixes --summary, --every and --report share), and those of the
// quick look, the limit checks and the merge (whose prefixes later options
// share).
TEST(extraction, every_earlier_abbreviation_still_resolves) {
  // The order of the lists matters: a prefix competes with the names of its own list and of
  // earlier ones. So r is checked as raw although report came later, and report is checked from re
  // on. Options added later belong in a new list at the end; put into an existing one, they would
  // make old prefixes ambiguous, and those would be skipped instead of checked.
  const std::vector<std::vector<std::string>> generations = {
      {"coefficient_file", "output", "check_length", "subsystem", "version", "help", "lint",
       "threads", "pick", "begin", "end", "raw", "iso-time", "delimiter", "csv-header"},
      {"summary", "every", "report", "limits", "limits-report", "merge"}};
  // Names of all lists up to the current one, against which uniqueness is judged.
  std::vector<std::string> known;
  for (const auto& generation : generations) {
    // Has to come before the loop over the names, so that options of one list compete with each
    // other: c is shared by coefficient_file, check_length and csv-header and is skipped, while
    // co, ch and cs are checked.
    known.insert(known.end(), generation.begin(), generation.end());
    for (const std::string& name : generation) {
      // Runs up to the full name, so the unabbreviated spelling is checked as well wherever it is
      // unique.
      for (std::size_t length = 1; length <= name.size(); ++length) {
        const std::string prefix = name.substr(0, length);
        // Counts the option itself, so 1 means unique. A known name shorter than the prefix cannot
        // match, as compare then looks at the whole of that shorter name. For li of limits the
        // count is 3: lint, limits and limits-report.
        const auto sharing = std::count_if(known.begin(), known.end(), [&](const std::string& o) {
          return o.compare(0, length, prefix) == 0;
        });
        if (sharing != 1) {
          continue;  // ambiguous when it came, and still
        }
        // Every command line requests subsystem S first. This is why the check for the subsystem
        // option looks for two entries, the second being A.
        std::vector<std::string> words = {"kalvero", "-s", "S", "--" + prefix};
        // Arguments for the options that take one; an option without an entry here is treated as a
        // flag. An option that takes an argument but is missing here would swallow the next word,
        // the input name wd.
        const std::map<std::string, std::string> arguments = {
            {"coefficient_file", "A"}, {"output", "A"},    {"subsystem", "A"}, {"threads", "3"},
            {"pick", "3A"},            {"begin", "100"},  {"end", "200"},     {"delimiter", ";"},
            {"csv-header", "none"},    {"every", "60"},   {"report", "R"},    {"limits", "L"},
            {"limits-report", "E"}};
        // The argument goes in as a word of its own, right behind its option and ahead of anything
        // else.
        if (const auto argument = arguments.find(name); argument != arguments.end()) {
          words.push_back(argument->second);
        }
        // An events file is parsed together with a limits file here, as in the other tests, which
        // give --limits wherever they give --limits-report.
        if (name == "limits-report") {
          words.push_back("--limits=L");
        }
        // The input name comes last, after all options and their arguments.
        words.push_back("wd");
        std::vector<char*> argv;
        // The pointers refer to the strings inside words, so words must not grow or change from
        // here until the parse is done. They are not const because main's argv is not, and getopt
        // may reorder its entries.
        for (std::string& word : words) {
          argv.push_back(word.data());
        }
        // argv ends with a null pointer, as it does for main. The count passed on is the size of
        // words, which leaves this entry out.
        argv.push_back(nullptr);
        // Declared outside the try block so that the settings can be examined after it.
        parsed_command command;
        try {
          // Called many times in one process, so every call has to start its scan of the words
          // anew; a position left over from the call before would make it miss options.
          command = parse_command_line(static_cast<int>(words.size()), argv.data());
        } catch (const run_failure& failure) {
          // Reports the prefix and moves on, so one run lists all the abbreviations that broke,
          // not just the first.
          ADD_FAILURE() << "--" << prefix << ": " << failure.what();
          continue;
        }
        const run_settings& s = command.settings;
        // One visible effect for each option, all worked out from the same parse, though just the
        // entry of the current name is looked at. The values match the table of arguments above,
        // so the two have to be changed together.
        const std::map<std::string, bool> resolved = {
            {"coefficient_file", s.coefficient_file == "A"},
            {"output", s.to_file && s.output_file == "A"},
            {"check_length", s.check_length},
            {"subsystem", s.subsystems.size() == 2 && s.subsystems[1] == "A"},
            {"version", command.action == command_action::show_version},
            {"help", command.action == command_action::show_help},
            {"lint", s.lint},
            {"threads", s.threads == 3},
            {"pick", !s.columns.pick_all && s.columns.picked.size() == 1},
            {"begin", s.window.begin == 100},
            {"end", s.window.end == 200},
            {"raw", s.columns.raw},
            {"iso-time", s.format.time == time_column::iso},
            {"delimiter", s.format.delimiter == ';'},
            {"csv-header", s.format.header == header_lines::none},
            {"summary", s.summary},
            {"every", s.every == 60},
            {"report", s.report_file == "R"},
            {"limits", s.limits_file == "L"},
            {"limits-report", s.limits_report_file == "E"},
            {"merge", s.merge},
        };
        // at throws for a name without an entry, so an option added to the lists cannot go
        // unchecked by being left out of this map.
        EXPECT_TRUE(resolved.at(name)) << "--" << prefix << " no longer means --" << name;
      }
    }
  }
}

// Seconds as "%Y-%m-%dT%H:%M:%SZ" by the C library: the reference for --iso-time.
std::string iso_reference(long long seconds) {
  // Seconds before 1970 are valid here and occur: stamps past the wrap are negative, and
  // -2147483648 is a moment in December 1901.
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  // Gives UTC whatever the time zone of the machine, in keeping with the Z at the end of the text.
  gmtime_r(&t, &parts);
  // The text for a four-digit year takes 20 characters and the terminating null, so 32 is enough
  // for every stamp of 32 bits.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Keeps an empty first field, on which the header lines for units and numbers rely: a line that
// starts with a comma gives an empty field 0. An empty field at the end is dropped, so text that
// ends in a newline gives no extra line. Quotes have no meaning here, so the test's channel names
// must not contain the separator.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, separator);) {
    fields.push_back(field);
  }
  return fields;
}

// Field 0, the time column, is written in any case; keep holds the positions of the others,
// counted from 1 and in the order they are to appear. With channels 3A, 01, 05, keep of 2 and 3
// gives the time, 01 and 05. Positions are not checked, so they must lie within fields.
std::string join(const std::vector<std::string>& fields, const std::vector<std::size_t>& keep,
                 char separator) {
  std::string line = fields[0];
  for (const std::size_t k : keep) {
    line += separator + fields[k];
  }
  return line + "\n";
}

// The plain conversion's text, transformed as the options describe.
std::string transformed(const std::string& plain, const std::vector<std::size_t>& keep,
                        long long begin, long long end, bool iso, char separator,
                        header_lines header) {
  // The text must be that of a conversion without options on the layout: commas, six header lines,
  // and seconds in the first column.
  std::vector<std::string> lines = split(plain, '\n');
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> fields = split(lines[i], ',');
    // The six header lines are handled by position and never reach the window test below. Their
    // first field is a label or empty, which stoll could not read as a number.
    if (i < 6) {
      // With names, just the sixth line is kept, the one with the column names; with none, no
      // header line is.
      if (header == header_lines::block || (header == header_lines::names && i == 5)) {
        // The first line names the input file and has no columns, so neither the picked columns
        // nor the delimiter affects it.
        if (i == 0) {
          text += lines[i] + "\n";
        } else if (i < 3) {
          // The start and end lines have a label, the seconds and a calendar text. They change
          // their delimiter but lose no field to the column choice, and the seconds stay seconds
          // even with ISO time.
          text += fields[0] + separator + fields[1] + separator + fields[2] + "\n";
        } else {
          // Units, decimal channel numbers and names run parallel to the data columns, so they are
          // cut with the same positions as the records.
          text += join(fields, keep, separator);
        }
      }
      continue;
    }
    // Read as a signed number, since stamps past 2147483647 are printed as negative ones.
    const long long t = std::stoll(fields[0]);
    // Both ends belong to the window: a record stamped exactly begin or end is kept.
    if (t < begin || t > end) {
      continue;
    }
    // Comes after the window test, which needs the number, and replaces the text of the time
    // column alone.
    if (iso) {
      fields[0] = iso_reference(t);
    }
    text += join(fields, keep, separator);
  }
  return text;
}

// A plain run on one thread gives the reference text for each input. The expected result of a set
// of options is computed from that text by the helpers above and compared with what the program
// writes with 1, 2 and 5 threads. Options and threads are thus checked against a simpler way to
// the same result, not against stored output.
TEST(extraction, every_combination_at_every_thread_count_is_the_plain_conversion_transformed) {
  // Over 1 MiB of records, so that threads are used, with stamps that wrap
  // past 2^31 - 1 in the second file.
  const std::vector<std::vector<std::uint16_t>> records = testing::threaded_length_records();
  // Inputs are written once; all runs work in this directory and write their output over that of
  // the run before.
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("wd"), wod_bytes(568000000, 568200000, 1, {0x3A, 0x01, 0x05}, records));
  // Stamps start 83,647 seconds below 2147483647, one record a second, so record 83,648 counted
  // from 0 is the first past the wrap and is printed as -2147483648.
  write_file(dir.file("wrapping"),
             wod_bytes(2147400000, 2147483647, 1, {0x3A, 0x01, 0x05}, records));
  // One set of options in two forms: args for the program, and the same choice as parameters for
  // transformed. Both must say the same thing, or the test fails for a reason of its own.
  struct combination {
    std::vector<std::string> args;
    std::vector<std::size_t> keep;
    long long begin, end;
    bool iso;
    char separator;
    header_lines header;
  };
  // Positions in keep count the columns 3A, 01, 05 from 1, and a missing bound becomes the lowest
  // or highest number. The rows apply to both inputs and select differently: in the wrapping file
  // the window around 568100000 holds nothing and leaves the header lines, --end=568000999 keeps
  // just the negative stamps, and --begin=568199990 just the positive ones.
  const std::vector<combination> combinations = {
      {{"--pick=1,5"}, {2, 3}, LLONG_MIN, LLONG_MAX, false, ',', header_lines::block},
      {{"--begin=568100000", "--end=568150000", "--iso-time", "--delimiter=;"},
       {1, 2, 3},
       568100000,
       568150000,
       true,
       ';',
       header_lines::block},
      {{"--pick=3A", "--end=568000999", "--csv-header=names", "--delimiter=tab"},
       {1},
       LLONG_MIN,
       568000999,
       false,
       '\t',
       header_lines::names},
      {{"--begin=568199990", "--csv-header=none", "--iso-time"},
       {1, 2, 3},
       568199990,
       LLONG_MAX,
       true,
       ',',
       header_lines::none},
  };
  for (const char* input : {"wd", "wrapping"}) {
    // Gives none of the options under test, and one thread, so that the reference depends on
    // neither.
    const program_result plain =
        run_kalvero(dir.path, {"--threads=1", "-s", "RUDAKA", "-o", "plain.csv", input});
    // Without a good reference every comparison below would be meaningless, so the test stops
    // here.
    ASSERT_EQ(plain.status, 0);
    const std::string reference = read_file(dir.file("plain.csv"));
    // A copy for each input, so that the row added below stays with the wrapping file.
    std::vector<combination> all = combinations;
    // Compares the text; two plain character pointers would compare addresses.
    if (input == std::string("wrapping")) {
      // The window holds records on both sides of the wrap, printed negative.
      all.push_back({{"--begin=-2147483648", "--end=-2147480000"},
                     {1, 2, 3},
                     -2147483648LL,
                     -2147480000LL,
                     false,
                     ',',
                     header_lines::block});
    }
    for (const combination& c : all) {
      // Computed once for all thread counts, since the number of threads must not change a byte.
      const std::string expected =
          transformed(reference, c.keep, c.begin, c.end, c.iso, c.separator, c.header);
      for (const char* threads : {"--threads=1", "--threads=2", "--threads=5"}) {
        std::vector<std::string> args = {threads, "-s", "RUDAKA", "-o", "x.csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(input);
        const program_result result = run_kalvero(dir.path, args);
        EXPECT_EQ(result.status, 0) << input << " " << c.args[0] << " " << threads;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a mismatch, and
        // these are long. The message names the input, the first option and the thread count
        // instead.
        EXPECT_TRUE(read_file(dir.file("x.csv")) == expected)
            << input << " " << c.args[0] << " " << threads;
      }
    }
  }
}

// The limit check gives the same events and tallies whether it has a pass of
// its own or rides on the rows' or the summary's, at every thread count.
TEST(extraction, a_limit_check_riding_on_another_pass_finds_what_its_own_pass_finds) {
  // The long records again, so that the passes really are divided among threads.
  const std::vector<std::vector<std::uint16_t>> records = testing::threaded_length_records();
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("wd"), wod_bytes(568000000, 568200000, 1, {0x3A, 0x01, 0x05}, records));
  // Limits apply to calibrated values: 100 V on channel 3A is count 5000 and 1200 V is count
  // 60000, while 30000 degC on channel 01 is count 60080. Channel 05 has no calibration, so its
  // bounds are counts. All bounds lie within what a 16-bit count can reach.
  write_file(dir.file("L"), "3A 100 300 1000 1200 2\n01 - - 30000 32000 3\n05 - 10 60000 - 1\n");
  // Asks for neither rows nor a summary nor samples, so the check has a pass to itself, on one
  // thread. Its events are the reference for all other runs.
  const program_result alone = run_kalvero(
      dir.path, {"--threads=1", "-s", "RUDAKA", "--limits=L", "--limits-report=alone", "wd"});
  ASSERT_EQ(alone.status, 3) << alone.err;
  const std::string expected = read_file(dir.file("alone"));
  // Makes sure the reference holds a good number of events; two nearly empty files would agree too
  // easily.
  ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 100);
  for (const char* threads : {"--threads=1", "--threads=2", "--threads=4"}) {
    // The check by itself, then with the rows, the summary and the samples. The empty set repeats
    // the reference run, here with more threads as well.
    for (const std::vector<std::string>& with : std::vector<std::vector<std::string>>{
             {}, {"-o", "rows.csv"}, {"--summary", "-o", "s.csv"}, {"--every=60", "-o", "e.csv"}}) {
      std::vector<std::string> args = {
          threads, "-s", "RUDAKA", "--limits=L", "--limits-report=events", "wd"};
      args.insert(args.end(), with.begin(), with.end());
      const program_result result = run_kalvero(dir.path, args);
      // Status 3 comes from the red values and has to stay the same whatever else the run
      // produces.
      EXPECT_EQ(result.status, 3) << threads << result.err;
      EXPECT_TRUE(read_file(dir.file("events")) == expected)
          << threads << " " << (with.empty() ? "alone" : with[0]);
    }
  }
}

// A flood of events (a channel at its bound) is written whole and in record
// order, though it is made in pieces by several threads.
TEST(extraction, a_flood_of_events_is_written_in_record_order) {
  // 12,295 records, not a multiple of 4096, so the last piece is a short one if the work is cut at
  // that size.
  const std::size_t records = 3 * 4096 + 7;
  std::vector<std::vector<std::uint16_t>> counts;
  for (std::size_t r = 0; r < records; ++r) {
    // Every record changes class against the one before, which gives the highest number of events
    // the file can have.
    counts.push_back({static_cast<std::uint16_t>(r % 2 == 0 ? 1000 : 2000)});  // 20 V, 40 V
  }
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("wd"), wod_bytes(568000000, 568000000 + static_cast<std::uint32_t>(records),
                                       1, {0x3A}, counts));
  // Just the last bound, red high, is set: 20 V is normal and 40 V is red, with no yellow between
  // them.
  write_file(dir.file("L"), "3A - - - 30\n");
  for (const char* threads : {"--threads=1", "--threads=4"}) {
    const program_result result = run_kalvero(
        dir.path, {threads, "-s", "RUDAKA", "--limits=L", "--limits-report=events", "wd"});
    ASSERT_EQ(result.status, 3) << result.err;
    std::istringstream text(read_file(dir.file("events")));
    std::size_t events = 0;
    std::string header;
    std::getline(text, header);
    EXPECT_EQ(header, "time,channel,name,value,units,class,bound");
    // Stops at the tally line, which starts with a number sign and is not counted, as the counter
    // goes up after an event line has passed its checks.
    for (std::string line; std::getline(text, line) && line[0] != '#'; ++events) {
      // The first record is normal and makes no event, so event 0 belongs to record 1, stamped
      // 568000001. Odd records are the 40 V ones, hence RED_HIGH for events 0, 2, 4 and NORMAL for
      // those between.
      const std::string time = std::to_string(568000001 + events);
      const char* to = events % 2 == 0 ? ",RED_HIGH," : ",NORMAL,";
      // Includes the comma after the time, so that a longer number with the same first digits does
      // not pass.
      ASSERT_EQ(line.compare(0, time.size() + 1, time + ","), 0) << threads << ": " << line;
      ASSERT_NE(line.find(to), std::string::npos) << threads << ": " << line;
    }
    // 12,294 events for 12,295 records. A lost piece at the end would pass the checks in the loop
    // and shows up here.
    EXPECT_EQ(events, records - 1) << threads;
  }
}

// Records before a window are skipped without being read, and those after it
// are not read either, on one thread or through the pipeline.
TEST(extraction, a_window_reads_only_its_own_records) {
#if defined(KALVERO_SANITIZED)
  GTEST_SKIP() << "the sanitizers intercept fread";
#endif
  // All records are alike, because this test looks at which bytes are read and not at the values.
  std::vector<std::vector<std::uint16_t>> records(200000, std::vector<std::uint16_t>{1, 2, 3});
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("wd"), wod_bytes(568000000, 568200000, 1, {0x3A, 0x01, 0x05}, records));
  // Records start at byte 14, and each takes 6 bytes here, two for each of the three channels.
  const long long header = 11 + 3;
  // With one record a second, --begin=568010000 is record 10,000, which starts at byte 14 + 60,000
  // = 60,014.
  const long long window_start = header + 10000 * 6;
  // --end=568189999 is the last record wanted, so the window ends where record 190,000 starts, at
  // byte 1,140,014.
  const long long window_end = header + 190000 * 6;
  for (const char* threads : {"--threads=1", "--threads=4"}) {
    descriptor_setup counting;
    // The preloaded library watches the program's reads and leaves its totals in the file named by
    // the second variable.
    counting.env = {std::string("LD_PRELOAD=") + KALVERO_FAULT_INJECTION,
                    "KALVERO_COUNT_READS=" + dir.file("reads")};
    const program_result result = run_kalvero_with(
        dir.path,
        {threads, "-s", "RUDAKA", "--begin=568010000", "--end=568189999", "-o", "x.csv", "wd"},
        counting);
    EXPECT_EQ(result.status, 0);
    const std::string csv = read_file(dir.file("x.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 6 + 180000);
    // Every read, of the rows or of the text tables' sample, lies in the window.
    long long bytes = 0;
    // Starting from 0 means that a missing or empty totals file fails the check on the lowest
    // position.
    long long lowest = 0;
    long long end = 0;
    // Three numbers in this order: bytes read, lowest position, and the position after the last
    // byte.
    std::istringstream(read_file(dir.file("reads"))) >> bytes >> lowest >> end;
    EXPECT_GE(lowest, window_start) << threads;
    EXPECT_LE(end, window_end) << threads;
    EXPECT_GE(bytes, window_end - window_start) << threads;
    // Each of the 180,000 records must be read at least once, 1,080,000 bytes. Up to twice that is
    // accepted, which leaves room for the sample to read records a second time.
    EXPECT_LE(bytes, 2 * (window_end - window_start)) << threads;
  }
}

}  // namespace
}  // namespace kalvero

namespace kalvero {
namespace {

// "-" reads standard input, a pipe or a file, and a window then reads and
// skips; "-o -" writes standard output and no file named "-".
TEST(extraction, standard_input_and_output) {
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  // One text serves as the file wd, as the content of the pipe and as the file behind standard
  // input, so all three must convert to the same rows.
  const std::string long_file =
      wod_bytes(568000000, 568200000, 1, {0x3A, 0x01, 0x05}, testing::threaded_length_records());
  write_file(dir.file("wd"), long_file);
  // The end has a fraction, so the last stamp taken is 568189999.
  const std::vector<std::string> window = {"--begin=568010000", "--end=568189999.5"};
  std::vector<std::string> from_file = {"-s", "RUDAKA", "-o", "x.csv", "wd"};
  // The window goes in front of the other options, in the same way as in the runs from standard
  // input below.
  from_file.insert(from_file.begin(), window.begin(), window.end());
  ASSERT_EQ(run_kalvero(dir.path, from_file).status, 0);
  // Not const, since its first line is replaced to name the input as a dash; everything after that
  // line has to match byte for byte.
  std::string expected = read_file(dir.file("x.csv"));
  // Line 1 names the input as given.
  expected.replace(0, expected.find('\n'), "\"Converted from file - by KALVERO 0.03\"");
  // A pipe cannot be positioned, while a file behind standard input can, so the records before the
  // window are passed over under both conditions.
  for (const bool pipe : {true, false}) {
    for (const char* threads : {"--threads=1", "--threads=4"}) {
      descriptor_setup setup;
      setup.stdin_from_pipe = pipe;
      setup.stdin_text = long_file;
      setup.stdin_file = pipe ? "" : dir.file("wd");
      // The first dash is the argument of -o and means standard output; the second is the input
      // name and means standard input.
      std::vector<std::string> args = {threads, "-s", "RUDAKA", "-o", "-", "-"};
      args.insert(args.begin(), window.begin(), window.end());
      const program_result result = run_kalvero_with(dir.path, args, setup);
      const std::string what = std::string(pipe ? "pipe, " : "file, ") + threads;
      EXPECT_EQ(result.status, 0) << what << ": " << result.err;
      EXPECT_TRUE(result.out == expected) << what;
      // The output could be right and a file named with a dash still be left behind, so this is
      // checked separately.
      EXPECT_FALSE(std::filesystem::exists(dir.file("-"))) << what;
    }
  }
  // A rejected stream, and an empty window of one, are said as of a file.
  descriptor_setup setup;
  // From here on the input is a pipe; the runs below change just the text sent through it.
  setup.stdin_from_pipe = true;
  setup.stdin_text = "not a WOD file";
  program_result result = run_kalvero_with(dir.path, {"-s", "RUDAKA", "-"}, setup);
  EXPECT_EQ(result.err, "File - does not appear to be a WOD file.\n");
  EXPECT_EQ(result.status, 1);
  // The four-record file from the top of the tests, which stays the piped text for the rest of
  // this one.
  setup.stdin_text = wod;
  // All records lie after second 1000 and no header lines are asked for, so the output is empty.
  // That is a notice on standard error and not a failure, hence status 0.
  result =
      run_kalvero_with(dir.path, {"-s", "RUDAKA", "--end=1000", "--csv-header=none", "-"}, setup);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Uncalibrated channel 05\nNo record of file - is in the window from the start to "
            "1000: its records run from 568000000 to 568000180.\n");
  EXPECT_EQ(result.status, 0);
  // A limit check and a report ride on the one pass: from a pipe they find
  // what they find in the file.
  write_file(dir.file("L"), "01 - - 10.8 11.2\n");
  // Replaces the long file with the text now in the pipe, so that the two runs below see the same
  // records. It has to come after the comparisons with the long file.
  write_file(dir.file("wd"), wod);
  for (const char* option : {"--limits=L", "--report=r.html"}) {
    // The same options on the file give the expected status, messages and rows, so none of them is
    // spelled out here. With the limits the status is 3, as 11.5 degC lies above the red bound of
    // 11.2.
    const program_result of_file =
        run_kalvero(dir.path, {"-s", "RUDAKA", option, "-o", "file.csv", "wd"});
    result = run_kalvero_with(dir.path, {"-s", "RUDAKA", option, "-o", "out.csv", "-"}, setup);
    // Compared with the run on the file rather than with 0, because the two options end with
    // different statuses.
    EXPECT_EQ(result.status, of_file.status) << option << ": " << result.err;
    EXPECT_EQ(result.err, of_file.err) << option;
    std::string csv = read_file(dir.file("file.csv"));
    // The first line names the input, so it is the one place where the two outputs may differ.
    csv.replace(0, csv.find('\n'), "\"Converted from file - by KALVERO 0.03\"");
    EXPECT_EQ(read_file(dir.file("out.csv")), csv) << option;
  }
  // The run from the pipe came last and wrote the report under the same name, so this looks at the
  // report made from standard input.
  EXPECT_NE(read_file(dir.file("r.html")).find("<td class=\"text\">TEMP</td>"), std::string::npos);
}

}  // namespace
}  // namespace kalvero
