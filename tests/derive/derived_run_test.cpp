/*
 * Checks the channels that --derive adds by running the command line on small generated files and
 * comparing output, messages and exit status exactly, except for the usage text, where only the
 * start counts. The constants calibration, wod and derive feed most of the tests, so a change to
 * one count, factor or formula changes the expected rows in several of them. Expected text is
 * either written out by hand or worked out in the test with the same arithmetic and "%lf" format.
 * The last test leaves the case tables and calls the program directly, because it compares line by
 * line against many generated records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

namespace kalvero {
namespace {

using testing::wod_bytes;

// The first number after a name is the constant and the second the factor of the count: 250 counts
// of 3A give 0.0 + 0.02 * 250 = 5 V, and 100 counts of 11 give 50 mA. Channel 7F must stay without
// a line, since cases below expect the message that it is uncalibrated.
const std::string calibration =
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "11 BATT CURRENT   0.0 0.5 0.0 mA\n";

// Channels 3A, 11 and 7F (uncalibrated); four records a minute apart:
// voltages 5, 10, 0, 0.02 V, currents 50, 100, 0, 0.5 mA.
const std::string wod = wod_bytes(568000000, 568000180, 60, {0x3A, 0x11, 0x7F},
                                  {{250, 100, 0x10}, {500, 200, 0x00}, {0, 0, 0x30}, {1, 1, 0}});

// A formula writes a channel's name with an underscore for the space, and a unit of - comes out as
// an empty string. H takes one bit from bit 4 up: 0x10 and 0x30 give 1, 0x00 gives 0. R at the
// second record is (10 - 5) / 60 = 0.083333; the first record has nothing before it, so its R is
// nan.
const std::string derive =
    "P W = BATT_VOLTAGE * BATT_CURRENT  # power\n"
    "H - = bits(raw(@7F), 4, 1)\n"
    "R \"V per s\" = (BATT_VOLTAGE - prev(BATT_VOLTAGE)) / dt\n";

// The two times must agree with the start and end given to wod_bytes above, or the cases that
// print the full header fail.
const std::string head =
    "\"Converted from file wd by KALVERO 0.03\"\n"
    "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
    "\"End time:\",568000180,Fri Jan 01 01:49:40 1988 UTC\n";

// Covers which columns appear and in which order, and what a refused run leaves behind. Files that
// hold "kept" show that an existing output file survives a failed run unchanged.
TEST(derived_run, columns_after_the_channels_in_every_case) {
  // Expected only where --pick is absent and 7F is itself a column. The case that picks H reads 7F
  // through raw() and still expects no message.
  const std::string uncalibrated = "Uncalibrated channel 7F\n";
  // Each case gives its name, arguments, expected output, expected messages and exit status, then
  // optionally the files it needs beforehand and the files to find afterwards. In the full header
  // the channel numbers are decimal, so 3A, 11 and 7F read 58, 17 and 127, and derived columns
  // have an empty number. Under --raw, 3A shows its count 250 while P is still 5 * 50 = 250 from
  // calibrated values. In the window case R starts at 0.083333, which needs the record at
  // 568000000 although that row is not printed.
  std::vector<testing::cli_case> cases = {
      {"every column",
       {"--derive=d.txt", "wd"},
       head + ",\"V\",\"mA\",\"counts\",\"W\",\"\",\"V per s\"\n"
              ",58,17,127,,,\n"
              "\"Timestamp\",\"BATT VOLTAGE\",\"BATT CURRENT\",\"Unknown7F\",\"P\",\"H\",\"R\"\n"
              "568000000,5.000000,50.000000,16.000000,250.000000,1.000000,nan\n"
              "568000060,10.000000,100.000000,0.000000,1000.000000,0.000000,0.083333\n"
              "568000120,0.000000,0.000000,48.000000,0.000000,1.000000,-0.166667\n"
              "568000180,0.020000,0.500000,0.000000,0.010000,0.000000,0.000333\n",
       uncalibrated,
       0},
      {"picked by name, in the file's order",
       {"--pick=3A,R,H", "--derive=d.txt", "wd"},
       head + ",\"V\",\"\",\"V per s\"\n,58,,\n\"Timestamp\",\"BATT VOLTAGE\",\"H\",\"R\"\n"
              "568000000,5.000000,1.000000,nan\n"
              "568000060,10.000000,0.000000,0.083333\n"
              "568000120,0.000000,1.000000,-0.166667\n"
              "568000180,0.020000,0.000000,0.000333\n",
       "",
       0},
      {"a window: the look back sees the record before it",
       {"--derive=d.txt", "--csv-header=none", "--pick=P,R", "--begin=568000060", "wd"},
       "568000060,1000.000000,0.083333\n568000120,0.000000,-0.166667\n"
       "568000180,0.010000,0.000333\n",
       "",
       0},
      {"raw counts beside calibrated derived values",
       {"--derive=d.txt", "--csv-header=none", "--raw", "--pick=3A,P", "wd"},
       "568000000,250,250.000000\n568000060,500,1000.000000\n568000120,0,0.000000\n"
       "568000180,1,0.010000\n",
       "",
       0},
      {"on four threads as on one",
       {"--derive=d.txt", "--csv-header=none", "--threads=4", "--pick=P,H", "wd"},
       "568000000,250.000000,1.000000\n568000060,1000.000000,0.000000\n"
       "568000120,0.000000,1.000000\n568000180,0.010000,0.000000\n",
       "",
       0},
      {"a name the file does not define",
       {"--derive=d.txt", "--pick=3A,NOPE", "-o", "out.csv", "wd"},
       "",
       "NOPE of --pick is neither a channel number nor a channel that derive file d.txt "
       "defines.\n",
       1,
       {{"out.csv", "kept\n"}},
       {{"out.csv", "kept\n"}}},
      {"a bad derive file touches nothing",
       {"--derive=bad.txt", "-o", "out.csv", "wd"},
       "",
       uncalibrated + "bad.txt:2:7: unknown name BATT_VOLTGE (the nearest known is BATT_VOLTAGE)\n",
       1,
       {{"bad.txt", "# a comment\nX V = BATT_VOLTGE\n"}, {"out.csv", "kept\n"}},
       {{"out.csv", "kept\n"}}},
      {"a derive file that cannot be read",
       {"--derive=none.txt", "wd"},
       "",
       uncalibrated + "Error opening derive file none.txt: No such file or directory\n",
       1},
      {"the output onto the derive file",
       {"--derive=d.txt", "-o", "d.txt", "wd"},
       "",
       "Output file d.txt is the derive file.\n",
       1,
       {},
       {{"d.txt", derive}}},
      {"not yet with the report",
       {"--derive=d.txt", "--report=r.html", "wd"},
       "",
       "--derive adds its channels to the rows, --summary and --every only: not yet to "
       "--report, --limits, Python's summary and samples, a NetCDF file of samples, or a "
       "NetCDF file or Python's arrays under --raw.\n",
       1},
  };
  // A refused combination is a usage fault: the usage text first.
  cases.back().out = "kalvero <flags>";
  // Compares only the beginning of the output, so the test does not depend on the full usage text.
  // Both this line and the one before act on the last case, so a new case must go in ahead of it.
  cases.back().starts_only = true;
  // These files and the station flags are shared by all the cases; a case adds its own files, such
  // as bad.txt, to them.
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}, {"d.txt", derive}},
                         {"-s", "RUDAKA"}, cases);
}

// A value "%lf" writes long (a block's rows made in room of their own)
// beside short ones, on one worker and on many.
TEST(derived_run, long_values_as_the_c_library_prints_them) {
  std::string expected;
  // Counts 250, 500, 0 and 1 times 0.02, in record order.
  const double voltages[] = {5, 10, 0, 0.02};
  for (std::size_t r = 0; r < 4; ++r) {
    // The longest value, 10 * 1e300, takes about 302 digits before the point and 6 after it, so
    // the line of some 330 characters fits in 400.
    char line[400];
    // The product is formed here in double just as the formula in long.txt forms it. All of its
    // roughly 300 digits are compared, so a rounding difference in the last bit would show.
    std::snprintf(line, sizeof line, "%zu,%lf,%lf\n", 568000000 + 60 * r, voltages[r] * 1e300,
                  voltages[r]);
    expected += line;
  }
  const std::vector<testing::cli_case> cases = {
      {"one worker",
       {"--derive=long.txt", "--csv-header=none", "--pick=L,V", "wd"},
       expected,
       "",
       0,
       {{"long.txt", "L - = BATT_VOLTAGE * 1e300\nV V = BATT_VOLTAGE\n"}}},
  };
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}}, {"-s", "RUDAKA"}, cases);
}

// The summary's lines of derived channels against figures the test works
// out from the fixture's values: numbers only, the first record of each
// extreme, the population std; no channel number and no counts.
TEST(derived_run, the_summary_of_derived_columns) {
  // The last power is kept as a product, not written as 0.01, so that it rounds as the program's
  // own multiplication does.
  const std::vector<double> power = {250, 1000, 0, 0.02 * 0.5};
  // Three rates for four records: the first record's R is nan and is left out of the count, the
  // extremes, the mean and the std.
  const std::vector<double> rate = {(10.0 - 5) / 60, (0.0 - 10) / 60, (0.02 - 0) / 60};
  // Starts at the second record, to stay in step with the rates above.
  const std::vector<std::int32_t> rate_times = {568000060, 568000120, 568000180};
  // Builds one expected summary line from a column's values. It needs at least one value, since it
  // reads v[0] and divides by the size, and times must hold one entry for each value.
  auto line = [](const char* name, const char* units, const std::vector<double>& v,
                 const std::vector<std::int32_t>& times) {
    std::size_t low = 0;
    std::size_t high = 0;
    double sum = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The strict comparison keeps the earlier index when two values are equal, which gives the
      // time of the first record of the extreme.
      low = v[i] < v[low] ? i : low;
      high = v[i] > v[high] ? i : high;
      sum += v[i];
    }
    const double mean = sum / static_cast<double>(v.size());
    double squares = 0;
    for (const double x : v) {
      squares += (x - mean) * (x - mean);
    }
    char text[400];
    // The leading comma leaves the channel number empty, and the two closing commas leave
    // min_count and max_count empty.
    std::snprintf(text, sizeof text, ",\"%s\",\"%s\",%zu,%lf,%d,%lf,%d,%lf,%lf,,\n", name, units,
                  v.size(), v[low], times[low], v[high], times[high], mean,
                  std::sqrt(squares / static_cast<double>(v.size())));
    return std::string(text);
  };
  // The line of 3A is the contrast to the derived ones: it has a channel number and the counts 0
  // and 500, the latter being 10 V / 0.02. Its mean is (5 + 10 + 0 + 0.02) / 4 = 3.755.
  const std::string expected =
      "channel,name,units,records,min,min_time,max,max_time,mean,std,min_count,max_count\n"
      "3A,\"BATT VOLTAGE\",\"V\",4,0.000000,568000120,10.000000,568000060,3.755000,"
      "4.141265,0,500\n" +
      line("P", "W", power, {568000000, 568000060, 568000120, 568000180}) +
      line("R", "V per s", rate, rate_times);
  const std::vector<testing::cli_case> cases = {
      {"summary", {"--derive=d.txt", "--summary", "--pick=3A,P,R", "wd"}, expected, "", 0},
  };
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}, {"d.txt", derive}},
                         {"-s", "RUDAKA"}, cases);
}

// The samples of derived channels: each interval's lowest, mean and highest
// number (a value that is not one left out), worked out here; intervals of
// 120 s aligned since 1970 hold records 0-1 and 2-3.
TEST(derived_run, the_samples_of_derived_columns) {
  const double p[] = {250, 1000, 0, 0.01};
  // Index 0 belongs to the second record, because the first has no rate; r is therefore one behind
  // p.
  const double r[] = {(10.0 - 5) / 60, (0.0 - 10) / 60, (0.02 - 0) / 60};
  char text[400];
  std::string expected =
      "\"Timestamp\",\"P min\",\"P mean\",\"P max\",\"R min\",\"R mean\","
      "\"R max\"\n";
  // The interval starts at 567999960, the last multiple of 120 not after 568000000. R has a single
  // number here, the nan being left out, so its lowest, mean and highest are all r[0].
  std::snprintf(text, sizeof text, "567999960,%lf,%lf,%lf,%lf,%lf,%lf\n", p[0], (p[0] + p[1]) / 2,
                p[1], r[0], r[0], r[0]);
  expected += text;
  // Both records count for R in this interval, and r[1] is the negative rate, so it is the lowest
  // and r[2] the highest.
  std::snprintf(text, sizeof text, "568000080,%lf,%lf,%lf,%lf,%lf,%lf\n", p[2], (p[2] + p[3]) / 2,
                p[3], r[1], (r[1] + r[2]) / 2, r[2]);
  expected += text;
  const std::vector<testing::cli_case> cases = {
      {"samples",
       {"--derive=d.txt", "--every=120", "--pick=P,R", "--csv-header=names", "wd"},
       expected,
       "",
       0},
  };
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}, {"d.txt", derive}},
                         {"-s", "RUDAKA"}, cases);
}

// A merge's look back reaches into the file before: the series' rows are
// the whole file's.
TEST(derived_run, a_merge_looks_back_across_its_files) {
  // The third row is the one that proves the look back: (0 - 10) / 60 = -0.166667 takes its 10 V
  // from the last record of file a, while the 0 V comes from file b.
  const std::string rows =
      "568000000,250.000000,nan\n568000060,1000.000000,0.083333\n"
      "568000120,0.000000,-0.166667\n568000180,0.010000,0.000333\n";
  // File b holds the later two records but is named first, so the rows come out right only if the
  // merge goes by time and not by argument order. With --begin at b's first record R is nan there,
  // unlike the window on a single file, which does see the record before it.
  const std::vector<testing::cli_case> cases = {
      {"a window of a merge starts without the record before it",
       {"--derive=d.txt", "--csv-header=none", "--pick=P,R", "--merge", "--begin=568000120", "b",
        "a"},
       "568000120,0.000000,nan\n568000180,0.010000,0.000333\n",
       "",
       0,
       {{"a", wod_bytes(568000000, 568000060, 60, {0x3A, 0x11, 0x7F},
                        {{250, 100, 0x10}, {500, 200, 0x00}})},
        {"b", wod_bytes(568000120, 568000180, 60, {0x3A, 0x11, 0x7F}, {{0, 0, 0x30}, {1, 1, 0}})}}},
      {"two files as one series",
       {"--derive=d.txt", "--csv-header=none", "--pick=P,R", "--merge", "b", "a"},
       rows,
       "",
       0,
       {{"a", wod_bytes(568000000, 568000060, 60, {0x3A, 0x11, 0x7F},
                        {{250, 100, 0x10}, {500, 200, 0x00}})},
        {"b", wod_bytes(568000120, 568000180, 60, {0x3A, 0x11, 0x7F}, {{0, 0, 0x30}, {1, 1, 0}})}}},
  };
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"d.txt", derive}}, {"-s", "RUDAKA"}, cases);
}

// Without --derive a name in --pick is the invalid list it always was; --d
// and --de still name --delimiter.
TEST(derived_run, earlier_options_unchanged) {
  // Not const, because the expected output of the first case is filled in below.
  std::vector<testing::cli_case> cases = {
      {"a name without a derive file",
       {"--pick=3A,P", "wd"},
       "",
       "Invalid channel list 3A,P: give hexadecimal channel numbers and ranges, such as "
       "10,1A-1F.\n",
       1},
      {"--de is --delimiter",
       {"--de=;", "--csv-header=none", "--pick=3A", "wd"},
       "568000000;5.000000\n568000060;10.000000\n568000120;0.000000\n568000180;0.020000\n",
       "",
       0},
      {"--der is --derive",
       {"--der=d.txt", "--csv-header=none", "--pick=P", "wd"},
       "568000000,250.000000\n568000060,1000.000000\n568000120,0.000000\n568000180,0.010000\n",
       "",
       0},
  };
  // Index 0 must remain the refused list; a case put in front of it would take over the usage
  // text.
  cases[0].out = "kalvero <flags>";
  cases[0].starts_only = true;
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}, {"d.txt", derive}},
                         {"-s", "RUDAKA"}, cases);
}

// A long file on many workers, against the values the test computes from
// the counts it wrote.
TEST(derived_run, a_long_file_on_workers_as_computed_here) {
  const auto records = testing::threaded_length_records();
  testing::temp_dir dir;
  testing::write_file(dir.file("RUDCOEFX"),
                      "RUDAKA power\n"
                      "01 A              0.5 0.25 0.0 V\n"
                      "02 B              -3.0 0.125 0.0 mA\n");
  // Records are one second apart and both ends are included, so the last time is the start plus
  // the number of records less one.
  const auto last = static_cast<std::int32_t>(568000000 + records.size() - 1);
  testing::write_file(dir.file("wd"), wod_bytes(568000000, last, 1, {0x01, 0x02, 0x03}, records));
  // S mixes two channels with a logarithm. T takes five bits from bit 3 up, a value from 0 to 31,
  // then subtracts 1 or 2 depending on which calibrated value is larger.
  testing::write_file(dir.file("d.txt"),
                      "S - = A * B + ln(B^2)\nT - = bits(raw(@03), 3, 5) - (A > B ? 1 : 2)\n");
  // Both runs are held to the same expected lines in record order, so rows lost, repeated or
  // swapped between workers would fail.
  for (const char* threads : {"--threads=1", "--threads=8"}) {
    const testing::program_result run = testing::run_kalvero(
        dir.path,
        {"-s", "RUDAKA", "--derive=d.txt", "--pick=S,T", "--csv-header=none", threads, "wd"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    // Declared outside the loop so that the number of lines read can be checked after it.
    std::size_t r = 0;
    for (; std::getline(lines, line); ++r) {
      // Stops before records[r] would be read past its end if the program prints too many lines.
      ASSERT_LT(r, records.size());
      const double a = 0.5 + 0.25 * records[r][0];
      const double b = -3.0 + 0.125 * records[r][1];
      const double s = a * b + std::log(b * b);
      // The same bits as in the formula: a count of 0xFF gives 31, so T is 30 where a > b and 29
      // otherwise.
      const double t = double((records[r][2] >> 3) & 31) - (a > b ? 1 : 2);
      char expected[200];
      std::snprintf(expected, sizeof expected, "%zu,%lf,%lf", 568000000 + r, s, t);
      // Ends the test at the first wrong record, which keeps one fault from being reported for
      // each line that follows.
      ASSERT_EQ(line, expected) << threads << " record " << r;
    }
    // Catches output that ends early, which the loop alone would accept.
    EXPECT_EQ(r, records.size()) << threads;
  }
  // Samples of one record each (made as rows): each value three times.
  const testing::program_result samples = testing::run_kalvero(
      dir.path,
      {"-s", "RUDAKA", "--derive=d.txt", "--pick=S", "--csv-header=none", "--every=1", "wd"});
  ASSERT_EQ(samples.status, 0) << samples.err;
  std::istringstream lines(samples.out);
  std::string line;
  std::size_t r = 0;
  for (; std::getline(lines, line); ++r) {
    ASSERT_LT(r, records.size());
    const double a = 0.5 + 0.25 * records[r][0];
    const double b = -3.0 + 0.125 * records[r][1];
    const double s = a * b + std::log(b * b);
    char expected[200];
    // With --every=1 and records a second apart an interval holds one record, so lowest, mean and
    // highest must all print as s.
    std::snprintf(expected, sizeof expected, "%zu,%lf,%lf,%lf", 568000000 + r, s, s, s);
    ASSERT_EQ(line, expected) << "sample " << r;
  }
  EXPECT_EQ(r, records.size());
}

}  // namespace
}  // namespace kalvero
