// Runs the kalvero binary on files each case writes itself and compares
// standard output, standard error, exit status and the output file byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::program_result;
using testing::read_file;
using testing::run_kalvero;
using testing::stdout_target;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

const std::string usage =
    "kalvero <flags> <input_file_name>\n"
    "   flags:\n"
    "      -s <subsystem_name>\n"
    "      --subsystem <subsystem_name>\n"
    "\n"
    "      -c <coefficient_file_name> (default \"RUDCOEFX\")\n"
    "      --coefficient_file <coefficient_file_name>\n"
    "\n"
    "      -o <output_file_name>      (defaults to stdout)\n"
    "      --output <output_file_name>\n"
    "\n"
    "      -l                         (asks program to check the file length)\n"
    "      --check_length\n"
    "\n"
    "      -v or --version            (requests program version info)\n"
    "      -h or --help               (displays this message)\n"
    "\n"
    "    Example:\n"
    "      kalvero -s RUDAKA -s RUDAKCANA -c RUDCOEFX -o myout.csv wd051300\n";

const std::string banner =
    "KALVERO Whole Orbit Data to Comma Separated Format converter 0.03\n"
    "Copyright (c) 2026 the KALVERO developers; MIT License, no warranty.\n"
    "\n";

const std::string calibration =
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "01 TEMP           0 0 0 0 0.5 -40.0 degC\n"
    "NOTES\n";

// Two channels (0x3A calibrated, 0x05 not), three records at 60 s.
const std::string wod =
    wod_bytes(568000000, 568000180, 60, {0x3A, 0x05}, {{250, 0}, {500, 65535}, {0, 7}});

std::string converted(const std::string& input_name) {
  return "\"Converted from file " + input_name +
         " by KALVERO 0.03\"\n"
         "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
         "\"End time:\",568000180,Fri Jan 01 01:49:40 1988 UTC\n"
         ",\"V\",\"counts\"\n"
         ",58,5\n"
         "\"Timestamp\",\"BATT VOLTAGE\",\"Unknown05\"\n"
         "568000000,5.000000,0.000000\n"
         "568000060,10.000000,65535.000000\n"
         "568000120,0.000000,7.000000\n";
}
const std::string wod_csv = converted("wd");
const std::string uncalibrated_05 = "Uncalibrated channel 05\n";

struct e2e_case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::map<std::string, std::string> files = {};     // written before the run
  std::map<std::string, std::string> expected = {};  // output files after the run
  std::vector<std::string> env = {};
};

void run_cases(const std::vector<e2e_case>& cases) {
  for (const e2e_case& c : cases) {
    temp_dir dir;
    write_file(dir.file("RUDCOEFX"), calibration);
    write_file(dir.file("wd"), wod);
    for (const auto& [name, content] : c.files) {
      write_file(dir.file(name), content);
    }
    const program_result result = run_kalvero(dir.path, c.args, c.env);
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    for (const auto& [name, content] : c.expected) {
      EXPECT_EQ(read_file(dir.file(name)), content) << c.name << ": " << name;
    }
  }
}

TEST(end_to_end, command_line) {
  run_cases({
      {"no arguments", {}, banner + usage, "", 0},
      {"help alone", {"-h"}, usage, "", 0},
      {"long help", {"--help"}, usage, "", 0},
      {"version", {"-v"}, banner + "--help for usage information\n", "", 0},
      {"version before a fault",
       {"-s", "A", "--vers", "-x"},
       banner + "--help for usage information\n",
       "",
       0},
      {"help before a fault", {"-h", "-x", "a", "b"}, usage, "", 0},
      {"fault before help", {"-x", "-h"}, usage, "Unknown option x\n", 1},
      {"no subsystem", {"wd"}, usage, "No subsystem names specified.\n", 1},
      {"no input", {"-s", "RUDAKA"}, usage, "No input file specified.\n", 1},
      {"two inputs",
       {"-s", "RUDAKA", "wd", "wd"},
       usage,
       "Only one input file may be specified.\n",
       1},
      {"trailing -s", {"wd", "-s"}, usage, "Option s requires an argument.\n", 1},
      {"trailing --output",
       {"-s", "A", "wd", "--output"},
       usage,
       "Option o requires an argument.\n",
       1},
      {"ambiguous --c", {"--c", "x", "-s", "A", "wd"}, usage, "Unknown option --c\n", 1},
      {"unknown long option",
       {"-s", "A", "--frobnicate=1", "wd"},
       usage,
       "Unknown option --frobnicate=1\n",
       1},
      {"argument to a flag", {"-s", "A", "--version=3", "wd"}, usage, "Unknown option v\n", 1},
      {"nine subsystems",
       {"-s", "1", "-s", "2", "-s", "3", "-s", "4", "-s", "5", "-s", "6", "-s", "7", "-s", "8",
        "-s", "RUDAKA", "wd"},
       wod_csv,
       uncalibrated_05,
       0},
      {"ten subsystems",
       {"-s", "1",  "-s", "2",  "-s", "3",  "-s", "4",  "-s", "5", "-s",
        "6",  "-s", "7",  "-s", "8",  "-s", "9",  "-s", "10", "wd"},
       usage,
       "Too many subsystems specified.\n",
       1},
      {"abbreviations",
       {"--sub", "RUDAKA", "--coef", "RUDCOEFX", "--out", "x.csv", "--check", "wd"},
       "",
       uncalibrated_05,
       0,
       {},
       {{"x.csv", wod_csv}}},
      {"input first", {"wd", "-s", "RUDAKA"}, wod_csv, uncalibrated_05, 0},
      {"input between", {"-s", "X", "wd", "-s", "RUDAKA"}, wod_csv, uncalibrated_05, 0},
      {"double dash",
       {"-s", "RUDAKA", "--", "-wd"},
       converted("-wd"),
       uncalibrated_05,
       0,
       {{"-wd", wod}}},
      {"POSIXLY_CORRECT stops at the input",
       {"-s", "RUDAKA", "wd", "-o", "x.csv"},
       usage,
       "Only one input file may be specified.\n",
       1,
       {},
       {},
       {"POSIXLY_CORRECT=1"}},
      {"POSIXLY_CORRECT with options first",
       {"-s", "RUDAKA", "wd"},
       wod_csv,
       uncalibrated_05,
       0,
       {},
       {},
       {"POSIXLY_CORRECT=1"}},
      {"last value wins",
       {"-c", "none", "-c", "RUDCOEFX", "-o", "a", "-o", "b", "-s", "RUDAKA", "wd"},
       "",
       uncalibrated_05,
       0,
       {},
       {{"b", wod_csv}}},
      {"long subsystem name held whole",
       {"-s", "RUDAKA_AND_MORE", "wd"},
       wod_csv,
       uncalibrated_05,
       0,
       {{"RUDCOEFX", "RUDAKA_AND_MORE\n" + calibration.substr(13)}}},
  });
}

}  // namespace
}  // namespace kalvero
