// Runs the kalvero binary on files each case writes itself and compares
// standard output, standard error, exit status and the output file byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

namespace kalvero {
namespace {

using testing::program_result;
using testing::read_file;
using testing::run_kalvero;
using testing::stdout_target;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

const std::string usage = usage_text;

// Printed before the usage by a run without arguments, and before the help hint by --version; -h
// prints the usage without it.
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

// The CSV of the shared input under any name, as only the first line holds the name. Channel 0x3A
// is numbered in decimal (58) and scaled by 0.02, so that 250 gives 5.000000; channel 5 has no
// calibration and keeps its counts. The end time is the header's own, one interval after the last
// record's stamp of 568000120.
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

// The warnings of count sections named first, first + 1, ... that RUDCOEFX lacks.
std::string no_sections(const std::string& first, int count) {
  // Counts on from the first character of first, so the names must stay single digits: "1" with 8
  // gives sections 1 to 8.
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "No section " + std::string(1, static_cast<char>(first[0] + i)) +
            " in calibration file RUDCOEFX.\n";
  }
  return text;
}

// Gives each case the shared calibration and input; a file of the same name in the case takes the
// place of the shared one. A case lists its name, arguments, standard output, standard error and
// exit status, then the files it writes first, the files expected afterwards and the environment.
// A closing true lets the output text stand for only a part of what is printed, as for the help.
void run_cases(const std::vector<testing::cli_case>& cases) {
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}}, {}, cases);
}

// A fault in the arguments prints the usage on standard output, its message on standard error, and
// ends with status 1. Arguments take effect from left to right, so the first of help, version or
// fault decides: -h -x prints the help with status 0, while -x -h fails on x.
TEST(end_to_end, command_line) {
  // A long name may be cut to any prefix that fits one option only: --sub will do, but --lim fits
  // both --limits and --limits-report. Messages about an option that has a short form use its
  // letter, so a trailing --output is reported as o. Nine subsystems are the most taken. Options
  // may follow the input, except under POSIXLY_CORRECT, where the first plain argument ends them
  // and -o and x.csv count as further inputs.
  run_cases({
      {"no arguments", {}, banner + usage, "", 0},
      {"help alone", {"-h"}, usage + "\n      --lint", "", 0, {}, {}, {}, true},
      {"long help", {"--help"}, usage + "\n      --lint", "", 0, {}, {}, {}, true},
      {"version", {"-v"}, banner + "--help for usage information\n", "", 0},
      {"version before a fault",
       {"-s", "A", "--vers", "-x"},
       banner + "--help for usage information\n",
       "",
       0},
      {"help before a fault", {"-h", "-x", "a", "b"}, usage + "\n", "", 0, {}, {}, {}, true},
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
      {"ambiguous --c",
       {"--c", "x", "-s", "A", "wd"},
       usage,
       "Ambiguous option --c: --coefficient_file, --check_length, --csv-header or "
       "--compress-level?\n",
       1},
      {"ambiguous --lim",
       {"-s", "A", "--lim", "x", "wd"},
       usage,
       "Ambiguous option --lim: --limits or --limits-report?\n",
       1},
      {"ambiguous prefix with an argument",
       {"-s", "A", "--lim=x", "wd"},
       usage,
       "Ambiguous option --lim: --limits or --limits-report?\n",
       1},
      {"ambiguous after permuted arguments",
       {"wd", "-s", "A", "--limi"},
       usage,
       "Ambiguous option --limi: --limits or --limits-report?\n",
       1},
      {"unknown name sharing no prefix",
       {"-s", "A", "--limx", "wd"},
       usage,
       "Unknown option --limx\n",
       1},
      {"empty long name", {"-s", "A", "--=x", "wd"}, usage, "Unknown option --=x\n", 1},
      {"unknown long option",
       {"-s", "A", "--frobnicate=1", "wd"},
       usage,
       "Unknown option --frobnicate=1\n",
       1},
      {"unknown long option after permuted arguments",
       {"wd", "other", "--fr=2"},
       usage,
       "Unknown option --fr=2\n",
       1},
      {"argument to a flag", {"-s", "A", "--version=3", "wd"}, usage, "Unknown option v\n", 1},
      {"nine subsystems",
       {"-s", "1", "-s", "2", "-s", "3", "-s", "4", "-s", "5", "-s", "6", "-s", "7", "-s", "8",
        "-s", "RUDAKA", "wd"},
       wod_csv,
       no_sections("1", 8) + uncalibrated_05,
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
      {"input between",
       {"-s", "X", "wd", "-s", "RUDAKA"},
       wod_csv,
       "No section X in calibration file RUDCOEFX.\n" + uncalibrated_05,
       0},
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

namespace kalvero {
namespace {

// The six lines before the records, for inputs whose header gives 568000000 as both start and end.
// The end line repeats the header even where the records run past it.
std::string header_lines(const std::string& units, const std::string& numbers,
                         const std::string& names) {
  return "\"Converted from file wd by KALVERO 0.03\"\n"
         "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
         "\"End time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n" +
         units + "\n" + numbers + "\n" + names + "\n";
}

TEST(end_to_end, conversions) {
  // Channel 7 is not in the shared calibration: its column takes the default name and units, and
  // its counts are printed unscaled.
  const std::string one_channel = header_lines(",\"counts\"", ",7", "\"Timestamp\",\"Unknown07\"");
  const std::string warn_07 = "Uncalibrated channel 07\n";
  // Without -l the header's end time does not limit the reading, so records after it are converted
  // too. The file cut to 20 bytes has 13 of header, one record of 4 and 3 bytes of a second, which
  // is dropped without a message. Stamps wrap as 32-bit numbers: 2147483646 + 2 is printed as
  // -2147483648. With six coefficients of 1 a count of 2 gives 1 + 2 + 4 + 8 + 16 + 32 = 63. The
  // length check passes on the shared input because 180 s at 60 s make 3 records: 13 + 3 x 4 = 25
  // bytes.
  run_cases({
      {"one channel, counts 0 and 65535",
       {"-s", "RUDAKA", "wd"},
       one_channel + "568000000,0.000000\n568000001,65535.000000\n",
       warn_07,
       0,
       {{"wd", wod_bytes(568000000, 568000000, 1, {7}, {{0}, {65535}})}}},
      {"repeated channel: two columns, one warning",
       {"-s", "RUDAKA", "wd"},
       header_lines(",\"V\",\"counts\",\"V\"", ",58,7,58",
                    "\"Timestamp\",\"BATT VOLTAGE\",\"Unknown07\",\"BATT VOLTAGE\"") +
           "568000000,0.020000,2.000000,0.060000\n",
       warn_07,
       0,
       {{"wd", wod_bytes(568000000, 568000000, 1, {0x3A, 7, 0x3A}, {{1, 2, 3}})}}},
      {"last record cut short",
       {"-s", "RUDAKA", "wd"},
       header_lines(",\"counts\",\"counts\"", ",7,8", "\"Timestamp\",\"Unknown07\",\"Unknown08\"") +
           "568000000,1.000000,2.000000\n",
       warn_07 + "Uncalibrated channel 08\n",
       0,
       {{"wd", wod_bytes(568000000, 568000000, 1, {7, 8}, {{1, 2}, {3, 4}}).substr(0, 20)}}},
      {"no complete record",
       {"-s", "RUDAKA", "wd"},
       one_channel,
       warn_07,
       0,
       {{"wd", wod_bytes(568000000, 568000000, 1, {7}) + "\x01"}}},
      {"time stamp wraps past 2^31 - 1",
       {"-s", "RUDAKA", "wd"},
       "\"Converted from file wd by KALVERO 0.03\"\n"
       "\"Start time:\",2147483646,Tue Jan 19 03:14:06 2038 UTC\n"
       "\"End time:\",2147483647,Tue Jan 19 03:14:07 2038 UTC\n"
       ",\"counts\"\n,7\n\"Timestamp\",\"Unknown07\"\n"
       "2147483646,1.000000\n-2147483648,2.000000\n-2147483646,3.000000\n",
       warn_07,
       0,
       {{"wd", wod_bytes(2147483646, 2147483647, 2, {7}, {{1}, {2}, {3}})}}},
      {"fifth-degree calibration",
       {"-s", "POLY", "wd"},
       header_lines(",\"x\"", ",7", "\"Timestamp\",\"QUINTIC\"") + "568000000,63.000000\n",
       "",
       0,
       {{"wd", wod_bytes(568000000, 568000000, 1, {7}, {{2}})},
        {"RUDCOEFX", "POLY\n07 QUINTIC        1 1 1 1 1 1 x\n"}}},
      {"length check passes", {"-l", "-s", "RUDAKA", "wd"}, wod_csv, uncalibrated_05, 0},
  });
}

// The cases also fix the order of the steps: the calibration is read before the input is opened,
// and the output is opened only after the header is accepted and the channels' warnings are given.
// So where several files are at fault, only the first in this order is reported.
TEST(end_to_end, failures) {
  const std::string rejected = "File wd does not appear to be a WOD file.\n";
  // A directory can be opened for reading, and it is the first read that fails; hence the messages
  // about reading and not opening. In the failed length check 240 s at 60 s call for 4 records, 13
  // + 4 x 4 = 29 bytes, while 3 records make 25. An interval of 0 is refused with no length
  // message. The input is recognised as the output under another spelling too (./wd), and must be
  // left with its content. /dev/full opens, but writing to it fails, so that error comes after the
  // warnings.
  run_cases({
      {"calibration file missing, input too",
       {"-c", "none", "-s", "RUDAKA", "absent"},
       "",
       "Error opening calibration file none: No such file or directory\n",
       1},
      {"calibration file is a directory",
       {"-c", ".", "-s", "RUDAKA", "wd"},
       "",
       "Error reading calibration file .: Is a directory\n",
       1},
      {"input missing",
       {"-s", "RUDAKA", "absent"},
       "",
       "Error opening input file absent: No such file or directory\n",
       1},
      {"input is a directory",
       {"-s", "RUDAKA", "."},
       "",
       "Error reading WOD header: Is a directory\n",
       1},
      {"output cannot be opened",
       {"-s", "RUDAKA", "-o", "no/such/dir.csv", "wd"},
       "",
       uncalibrated_05 + "Error opening output file no/such/dir.csv: No such file or directory\n",
       1},
      // Nothing is created or truncated before the input is accepted.
      {"rejected header leaves the output as it was",
       {"-s", "RUDAKA", "-o", "out.csv", "wd"},
       "",
       rejected,
       1,
       {{"wd", ""}, {"out.csv", "old content"}},
       {{"out.csv", "old content"}}},
      {"rejected header creates no output",
       {"-s", "RUDAKA", "-o", "no/such/dir.csv", "wd"},
       "",
       rejected,
       1,
       {{"wd", ""}}},
      {"a failed length check leaves the output as it was",
       {"-s", "RUDAKA", "-l", "-o", "out.csv", "wd"},
       "",
       "WOD length error: expected 29, found 25.\nFile wd does not appear to be a WOD file.\n",
       1,
       {{"wd", wod_bytes(568000000, 568000240, 60, {0x3A, 0x05}, {{250, 0}, {500, 65535}, {0, 7}})},
        {"out.csv", "old content"}},
       {{"out.csv", "old content"}}},
      {"no channels",
       {"-s", "RUDAKA", "wd"},
       "",
       rejected,
       1,
       {{"wd", wod_bytes(568000000, 568000600, 60, {})}}},
      {"length one byte long",
       {"-l", "-s", "RUDAKA", "wd"},
       "",
       "WOD length error: expected 25, found 26.\n" + rejected,
       1,
       {{"wd", wod + "x"}}},
      {"interval zero with the length check",
       {"-l", "-s", "RUDAKA", "wd"},
       "",
       rejected,
       1,
       {{"wd", wod_bytes(568000000, 568000600, 0, {1})}}},
      {"output is the input",
       {"-s", "RUDAKA", "-o", "./wd", "wd"},
       "",
       "Output file ./wd is the input file.\n",
       1,
       {},
       {{"wd", wod}}},
      {"output is the calibration file",
       {"-s", "RUDAKA", "-o", "RUDCOEFX", "wd"},
       "",
       "Output file RUDCOEFX is the calibration file.\n",
       1,
       {},
       {{"RUDCOEFX", calibration}}},
      {"output file on a full device",
       {"-s", "RUDAKA", "-o", "/dev/full", "wd"},
       "",
       uncalibrated_05 + "Error writing output file /dev/full.\n",
       1},
  });
}

// Output lost on its way to standard output must not end with status 0, whether the device is full
// or the descriptor is closed from the start. No output file is named in these runs, so the
// message has an empty name before its full stop.
TEST(end_to_end, standard_output_that_cannot_be_written) {
  for (const stdout_target target : {stdout_target::full_device, stdout_target::closed}) {
    temp_dir dir;
    write_file(dir.file("RUDCOEFX"), calibration);
    write_file(dir.file("wd"), wod);
    const program_result result = run_kalvero(dir.path, {"-s", "RUDAKA", "wd"}, {}, target);
    EXPECT_EQ(result.err, uncalibrated_05 + "Error writing output file .\n");
    EXPECT_EQ(result.status, 1);
    // The usage, banner and version texts are output too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-h"}, {"--version"}, {"--lint", "-s", "RUDAKA"}}) {
      // None of these runs reads wd, so no channel warning comes before the error. They would
      // otherwise end with status 0.
      const program_result text = run_kalvero(dir.path, args, {}, target);
      EXPECT_EQ(text.err, "Error writing output file .\n") << args.size();
      EXPECT_EQ(text.status, 1) << args.size();
    }
  }
}

// Damaged or oversized input must end in a defined result: a line that cannot be read as a channel
// costs the calibration from there on, and the conversion still goes through with status 0.
TEST(end_to_end, hostile_input) {
  // What the shared input gives when the line of channel 3A is not taken: the default name, units
  // of counts, and 250 where the calibrated value is 5.
  const std::string both_uncalibrated =
      "\"Converted from file wd by KALVERO 0.03\"\n"
      "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
      "\"End time:\",568000180,Fri Jan 01 01:49:40 1988 UTC\n"
      ",\"counts\",\"counts\"\n,58,5\n\"Timestamp\",\"Unknown3A\",\"Unknown05\"\n"
      "568000000,250.000000,0.000000\n568000060,500.000000,65535.000000\n"
      "568000120,0.000000,7.000000\n";
  const std::string both_warnings = "Uncalibrated channel 3A\n" + uncalibrated_05;
  // Longer than a file name may be, yet within the 128 KiB that Linux allows for one argument, so
  // the program does start and reports the name itself.
  const std::string long_name(100000, 'n');
  // The strings with a NUL byte are given their length, since one made from the bare literal would
  // end at that byte. A NUL inside the name leaves only 3A BATT of the line, which is no channel
  // line. The line of 100000 x ends the section before 3A is reached. In the file without a
  // newline the section is found, so there is no warning of a missing one, but it holds no
  // channels. Seven bytes of input are fewer than the 11 of the fixed header.
  run_cases({
      // What follows a NUL byte on a line is never seen.
      {"NUL byte after the units",
       {"-s", "RUDAKA", "wd"},
       wod_csv,
       uncalibrated_05,
       0,
       {{"RUDCOEFX", std::string("RUDAKA\n3A BATT VOLTAGE   0.0 0.02 0.0 V\0 junk\n", 42)}}},
      {"NUL byte inside the name",
       {"-s", "RUDAKA", "wd"},
       both_uncalibrated,
       both_warnings,
       0,
       {{"RUDCOEFX", std::string("RUDAKA\n3A BATT\0VOLTAGE   0.0 0.02 0.0 V\n", 41)}}},
      {"100 kB line ends the section",
       {"-s", "RUDAKA", "wd"},
       both_uncalibrated,
       both_warnings,
       0,
       {{"RUDCOEFX",
         "RUDAKA\n" + std::string(100000, 'x') + "\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n"}}},
      {"calibration without any newline",
       {"-s", "RUDAKA", "wd"},
       both_uncalibrated,
       both_warnings,
       0,
       {{"RUDCOEFX", "RUDAKA" + std::string(100000, ' ')}}},
      {"100 kB subsystem name",
       {"-s", long_name, "wd"},
       both_uncalibrated,
       "No section " + long_name + " in calibration file RUDCOEFX.\n" + both_warnings,
       0},
      {"100 kB input name",
       {"-s", "RUDAKA", long_name},
       "",
       "Error opening input file " + long_name + ": File name too long\n",
       1},
      {"WOD file cut inside the header",
       {"-s", "RUDAKA", "wd"},
       "",
       "File wd does not appear to be a WOD file.\n",
       1,
       {{"wd", wod.substr(0, 7)}}},
  });
}

// The most channels the header's one-byte count can hold, numbered 0 to 254. The expected lines
// are built along with the input in one loop, so that column, value and warning order all follow
// the channel order.
TEST(end_to_end, all_255_channels) {
  std::vector<std::uint8_t> channels;
  std::vector<std::uint16_t> record;
  std::string units = ",", numbers = ",", names = "\"Timestamp\",", values, warnings;
  char text[64];
  for (int n = 0; n < 255; ++n) {
    channels.push_back(static_cast<std::uint8_t>(n));
    // n x 257 puts n in both bytes of the count, which gives each channel a value of its own:
    // channel 0x3A has 0x3A3A = 14906, calibrated to 298.12.
    record.push_back(static_cast<std::uint16_t>(n * 257));
    // The last channel's separator ends the units, numbers and names lines. The values carry their
    // comma in front instead, as they follow the stamp.
    const char* separator = n < 254 ? "," : "\n";
    units += std::string(n == 0x3A ? "\"V\"" : "\"counts\"") + separator;
    numbers += std::to_string(n) + separator;
    std::snprintf(text, sizeof text, "\"Unknown%02X\"", n);
    names += (n == 0x3A ? std::string("\"BATT VOLTAGE\"") : std::string(text)) + separator;
    std::snprintf(text, sizeof text, ",%lf", n == 0x3A ? n * 257 * 0.02 : n * 257.0);
    values += text;
    if (n != 0x3A) {
      std::snprintf(text, sizeof text, "Uncalibrated channel %02X\n", n);
      warnings += text;
    }
  }
  const std::string expected =
      "\"Converted from file wd by KALVERO 0.03\"\n"
      "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
      "\"End time:\",568000002,Fri Jan 01 01:46:42 1988 UTC\n" +
      units + numbers + names + "568000000" + values + "\n568000001" + values + "\n";
  // The length check holds for 2 s at 1 s, two records: 11 + 255 + 2 x 510 = 1286 bytes.
  run_cases({{"255 channels, length checked",
              {"-l", "-s", "RUDAKA", "wd"},
              expected,
              warnings,
              0,
              {{"wd", wod_bytes(568000000, 568000002, 1, channels, {record, record})},
               {"RUDCOEFX", "RUDAKA\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n"}}}});
}

// With --lint the findings and the summary go to standard output, and standard error stays empty
// unless the run itself fails. Status 0 means no finding; a warning about the calibration or the
// input makes it 1.
TEST(end_to_end, calibration_check) {
  // Channels are listed in the order of their lines, with coefficients from the constant up, the
  // reverse of the file: 0.5 -40.0 at the end of the TEMP line is shown as -40 0.5.
  const std::string summary =
      "subsystem RUDAKA: section at RUDCOEFX:1, 2 channels\n"
      "  channel 3A line 2: name \"BATT VOLTAGE\" units \"V\" c0..c5 0 0.02 0 0 0 0\n"
      "  channel 01 line 3: name \"TEMP\" units \"degC\" c0..c5 -40 0.5 0 0 0 0\n";
  // The input is optional here, but a subsystem is not. Findings about the input come before the
  // summary, which is given even when the header is rejected. For the faulty calibration the last
  // 6 characters, the NOTES line, are replaced by a channel line with too short a name: it ends
  // the section just as NOTES does, but is reported because it looks like a channel.
  run_cases({
      {"clean calibration, no input", {"--lint", "-s", "RUDAKA"}, summary, "", 0},
      {"abbreviated, after the subsystem", {"-s", "RUDAKA", "--li"}, summary, "", 0},
      {"input with an uncalibrated channel",
       {"--lint", "-s", "RUDAKA", "wd"},
       "wd: warning: Uncalibrated channel 05\n" + summary,
       "",
       1},
      {"input rejected by the length check",
       {"--lint", "-l", "-s", "RUDAKA", "wd"},
       "wd: warning: WOD length error: expected 25, found 26.\n"
       "wd: warning: File wd does not appear to be a WOD file.\n" +
           summary,
       "",
       1,
       {{"wd", wod + "x"}}},
      {"a finding in the calibration",
       {"--lint", "-s", "RUDAKA", "-s", "NONE"},
       "RUDCOEFX:4: warning: line ends section RUDAKA but looks like a channel line: the name is "
       "shorter than 14 characters\n"
       "RUDCOEFX: warning: no section for subsystem NONE\n" +
           summary + "subsystem NONE: no section\n",
       "",
       1,
       {{"RUDCOEFX", calibration.substr(0, calibration.size() - 6) + "3B SHORT 1 2 3 V\n"}}},
      {"subsystems still required", {"--lint", "wd"}, usage, "No subsystem names specified.\n", 1},
      {"one input at most",
       {"--lint", "-s", "RUDAKA", "wd", "wd"},
       usage,
       "Only one input file may be specified.\n",
       1},
      {"calibration file missing",
       {"--lint", "-c", "none", "-s", "RUDAKA"},
       "",
       "Error opening calibration file none: No such file or directory\n",
       1},
      {"input missing",
       {"--lint", "-s", "RUDAKA", "absent"},
       "",
       "Error opening input file absent: No such file or directory\n",
       1},
  });
}

// Both ends of the range are tried: 0 and 65 are refused, 1 and 64 taken. Only digits count as a
// number, so +2 is refused as x2 is. An empty value after the equals sign is an invalid count,
// whereas no value at all is a missing argument with a message of its own.
TEST(end_to_end, thread_count) {
  // The message repeats the argument as typed, so a number of 20 digits, too large for 64 bits,
  // must come back whole.
  auto message = [](const std::string& n) {
    return "Invalid thread count " + n + ": give a whole number from 1 to 64.\n";
  };
  run_cases({
      {"zero", {"--threads=0", "-s", "RUDAKA", "wd"}, usage, message("0"), 1},
      {"too many", {"--threads=65", "-s", "RUDAKA", "wd"}, usage, message("65"), 1},
      {"huge",
       {"--threads=99999999999999999999", "-s", "RUDAKA", "wd"},
       usage,
       message("99999999999999999999"),
       1},
      {"not a number", {"--threads", "x2", "-s", "RUDAKA", "wd"}, usage, message("x2"), 1},
      {"empty", {"--threads=", "-s", "RUDAKA", "wd"}, usage, message(""), 1},
      {"sign", {"--thr=+2", "-s", "RUDAKA", "wd"}, usage, message("+2"), 1},
      {"missing",
       {"-s", "RUDAKA", "wd", "--threads"},
       usage,
       "Option --threads requires an argument.\n",
       1},
      {"one thread", {"--threads=1", "-s", "RUDAKA", "wd"}, wod_csv, uncalibrated_05, 0},
      {"abbreviated", {"--th", "64", "-s", "RUDAKA", "wd"}, wod_csv, uncalibrated_05, 0},
  });
}

TEST(end_to_end, every_thread_count_writes_the_same_csv) {
  // Long enough (over 1 MiB of records) for the conversion to use threads.
  const std::vector<std::vector<std::uint16_t>> records = testing::threaded_length_records();
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  // The extra byte at the end is the start of a record that never comes; it must add no line at
  // any thread count.
  write_file(dir.file("wd"), wod_bytes(568000000, 568200000, 1, {0x3A, 0x01, 0x05}, records) + "z");
  const program_result one =
      run_kalvero(dir.path, {"--threads=1", "-s", "RUDAKA", "-o", "1.csv", "wd"});
  ASSERT_EQ(one.status, 0);
  const std::string reference = read_file(dir.file("1.csv"));
  // Six header lines and one line for each record. This checks the reference itself, which the
  // other runs are only compared with.
  EXPECT_EQ(std::count(reference.begin(), reference.end(), '\n'), 6 + 200000);
  for (const char* threads : {"--threads=2", "--threads=5", "--threads=64"}) {
    const program_result many =
        run_kalvero(dir.path, {threads, "-s", "RUDAKA", "-o", "n.csv", "wd"});
    EXPECT_EQ(many.status, 0) << threads;
    EXPECT_EQ(many.err, one.err) << threads;
    // Compared inside EXPECT_TRUE so that a difference prints the thread count and not two texts
    // of several megabytes.
    EXPECT_TRUE(read_file(dir.file("n.csv")) == reference) << threads;
  }
  // A failed write is reported the same way.
  const program_result full =
      run_kalvero(dir.path, {"--threads=3", "-s", "RUDAKA", "-o", "/dev/full", "wd"});
  EXPECT_EQ(full.err, uncalibrated_05 + "Error writing output file /dev/full.\n");
  EXPECT_EQ(full.status, 1);
}

}  // namespace
}  // namespace kalvero

namespace kalvero {
namespace {

// The progress on a standard error that is no terminal (a pipe, a log): a
// line at a time, never rewritten, the last one saying what was done; the
// output as without it.
TEST(end_to_end, progress_to_a_pipe) {
  // The long input gives the progress time to be shown before the end. d1 holds stamps 568000000
  // and 568000001 and d2 follows at 568000002, so the two merge into one series of three records
  // though they are named in reverse.
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("wd"), wod);
  write_file(dir.file("long"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01, 0x05},
                                         testing::threaded_length_records()));
  write_file(dir.file("d1"),
             wod_bytes(568000000, 568000000, 1, {0x3A, 0x01, 0x05}, {{1, 2, 3}, {4, 5, 6}}));
  write_file(dir.file("d2"), wod_bytes(568000002, 568000002, 1, {0x3A, 0x01, 0x05}, {{7, 8, 9}}));
  // Two forms of line are allowed, each with the count of files in front for a merge: records done
  // of the total with percentage, rate and time left, or the closing line with the records done
  // and the seconds taken.
  const std::regex line(
      R"(kalvero: (\d+ of \d+ files, )?\d+( of \d+ records \(\d+%\), [0-9.]+ M records/s, )"
      R"(.* left| records in [0-9.]+ s, [0-9.]+ M records/s))");
  // With --end=568000000 only the first record is within the window, as the next stamp is a second
  // later; the closing line must count that one and not the 200000 in the file.
  const struct {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{"long"}, "kalvero: 200000 records in "},
      {{"--summary", "long"}, "kalvero: 200000 records in "},
      {{"--end=568000000", "long"}, "kalvero: 1 records in "},
      {{"--merge", "d2", "d1"}, "kalvero: 2 of 2 files, 3 records in "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-s", "RUDAKA", "--progress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result with = run_kalvero(dir.path, args);
    // Index 2 is --progress, after -s and RUDAKA; the second run differs in nothing else.
    args.erase(args.begin() + 2);
    const program_result without = run_kalvero(dir.path, args);
    EXPECT_EQ(with.status, 0) << c.last;
    EXPECT_TRUE(with.out == without.out) << c.last;
    // The warnings must come first and unchanged. The test stops here if they do not, since the
    // cut below takes the length of the plain run's text for the place where the progress begins.
    ASSERT_TRUE(with.err.starts_with(without.err)) << with.err;
    const std::string progress = with.err.substr(without.err.size());
    EXPECT_EQ(progress.find('\r'), std::string::npos);
    std::istringstream lines(progress);
    std::string last;
    for (std::string text; std::getline(lines, text);) {
      EXPECT_TRUE(std::regex_match(text, line)) << text;
      last = text;
    }
    // If no progress was written at all, last is still empty and this fails too.
    EXPECT_TRUE(last.starts_with(c.last)) << last;
  }
}

}  // namespace
}  // namespace kalvero
