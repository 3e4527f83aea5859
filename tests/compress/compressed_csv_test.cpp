// A compressed CSV is, decompressed, exactly the CSV the same run writes
// uncompressed, in every layout and at every thread count; one stream that
// gzip and zstd read whole.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

namespace kalvero {
namespace {

using testing::program_result;
using testing::read_file;
using testing::run_kalvero;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

// Channels 3A and 01 get a polynomial here, while 05, which the tests also record, has no line, so
// a run covers calibrated and uncalibrated columns together. The three-number form starts with the
// constant and the six-number form ends with it: 3A is 0.02 times the count, 01 is half the count
// minus 40.
const std::string calibration =
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "01 TEMP           0 0 0 0 0.5 -40.0 degC\n";

// What a shell command prints on standard output.
std::string output_of(const std::string& command) {
  // If popen fails, the pipe is null, the loop ends at once and the text stays empty; unique_ptr
  // calls pclose only for a pipe that was opened. Appending by count keeps zero bytes. The exit
  // status of the command is not looked at, so a failing tool shows only through the text it
  // printed.
  std::string text;
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::array<char, 65536> chunk{};
  for (std::size_t got;
       pipe && (got = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0;) {
    text.append(chunk.data(), got);
  }
  return text;
}

// The shell's own lookup decides: command -v exits with 0 only if it finds the name, and its
// output is thrown away.
bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(compressed_csv, decompressed_is_the_csv_of_the_same_run) {
  if (!have("gzip") || !have("zstd")) {
    GTEST_SKIP() << "gzip and zstd are needed to read the files back";
  }
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("long"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01, 0x05},
                                         testing::threaded_length_records()));
  // Each file gets exactly 100000 rows one second apart. The first runs from 568000000 to
  // 568099999 and the second starts at 568090000, so 10000 stamps lie in both and --merge has an
  // overlap to deal with. The merge layout also names the later file first.
  std::vector<std::vector<std::uint16_t>> half(testing::threaded_length_records());
  half.resize(100000);
  write_file(dir.file("d1"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01, 0x05}, half));
  write_file(dir.file("d2"), wod_bytes(568090000, 568090000, 1, {0x3A, 0x01, 0x05}, half));
  // Each layout goes at the end of the command line, so its flags come first and its input names
  // last. The last one reads standard input, which is why every run is given the long file there.
  const std::vector<std::vector<std::string>> layouts = {
      {"long"},
      {"--raw", "long"},
      {"--pick=1,5", "--csv-header=names", "long"},
      {"--begin=568001000", "--end=568150000", "--iso-time", "--delimiter=;", "long"},
      {"--merge", "d2", "d1"},
      {"--every=60", "long"},
      {"--summary", "long"},
      {"--csv-header=none", "-"},
  };
  for (const auto& layout : layouts) {
    for (const char* threads : {"--threads=1", "--threads=4"}) {
      // The output name must stay at index 4, because the compressed runs below replace args[4];
      // that is why the layout is appended after these five arguments.
      std::vector<std::string> plain = {"-s", "RUDAKA", threads, "-o", "plain.csv"};
      plain.insert(plain.end(), layout.begin(), layout.end());
      testing::descriptor_setup from_file;
      from_file.stdin_file = dir.file("long");
      // The uncompressed run is repeated for each thread count and overwrites plain.csv, so a
      // compressed file is compared with the CSV of the same layout and the same number of
      // threads.
      const program_result expected = testing::run_kalvero_with(dir.path, plain, from_file);
      ASSERT_EQ(expected.status, 0) << expected.err;
      for (const char* name : {"out.csv.gz", "out.csv.zst"}) {
        std::vector<std::string> args = plain;
        args[4] = name;
        const program_result got = testing::run_kalvero_with(dir.path, args, from_file);
        const std::string what = layout.back() + " " + layout.front() + " " + threads + " " + name;
        EXPECT_EQ(got.status, 0) << what << ": " << got.err;
        // Messages must match as well as data: compressing may neither lose a warning nor add one.
        EXPECT_EQ(got.err, expected.err) << what;
        const std::string tool = std::string(name).ends_with(".gz") ? "gzip -dc " : "zstd -dcq ";
        // Comparing inside EXPECT_TRUE prints only the label on a mismatch, where EXPECT_EQ would
        // print both texts, which are very long here.
        EXPECT_TRUE(output_of(tool + dir.file(name)) == read_file(dir.file("plain.csv"))) << what;
      }
    }
  }
  // To standard output where --format asks for it.
  const program_result piped =
      run_kalvero(dir.path, {"-s", "RUDAKA", "--format=csv.zst", "-o", "-", "long"});
  write_file(dir.file("piped.zst"), piped.out);
  // plain.csv must be written anew, since the loop left it holding its last layout, the one
  // without a header.
  run_kalvero(dir.path, {"-s", "RUDAKA", "-o", "plain.csv", "long"});
  EXPECT_TRUE(output_of("zstd -dcq " + dir.file("piped.zst")) == read_file(dir.file("plain.csv")));
}

TEST(compressed_csv, formats_and_levels_refused_before_anything_is_touched) {
  const std::string usage = "kalvero <flags> <input_file_name>\n";
  // Two records of one channel, at 568000000 and 568000060, are enough input, since each case ends
  // with status 1.
  const std::string wod = wod_bytes(568000000, 568000060, 60, {0x3A}, {{1}, {2}});
  // The format comes from --format in some cases and from the ending of the output name in others.
  // The two range cases step just past opposite ends: 13 above the 12 of csv.gz, -1 below the 0 of
  // netcdf. The device case is the one that expects no usage text.
  const std::vector<testing::cli_case> cases = {
      {"a format no one writes",
       {"--format=parquet", "-o", "out.csv", "wd"},
       usage,
       "Invalid format parquet: give csv, csv.gz, csv.zst or netcdf.\n",
       1,
       {{"out.csv", "old\n"}},
       {{"out.csv", "old\n"}},
       {},
       true},
      {"NetCDF of a summary",
       {"--format=netcdf", "--summary", "-o", "out.csv", "wd"},
       usage,
       "A NetCDF file holds the rows or the samples, not the summary: give another --format "
       "with --summary.\n",
       1,
       {{"out.csv", "old\n"}},
       {{"out.csv", "old\n"}},
       {},
       true},
      {"NetCDF to standard output",
       {"--format=netcdf", "wd"},
       usage,
       "A NetCDF file cannot be written to standard output: give -o FILE.nc.\n",
       1,
       {},
       {},
       {},
       true},
      {"NetCDF onto a device",
       {"-o", "/dev/null", "--format=netcdf", "wd"},
       "",
       "A NetCDF file cannot be written to /dev/null: it is not a regular file.\n",
       1,
       {},
       {},
       {},
       true},
      {"NetCDF with a delimiter it has no use for",
       {"--delimiter=;", "-o", "out.nc", "wd"},
       usage,
       "--delimiter separates the fields of a text, and a NetCDF file has none.\n",
       1,
       {{"out.nc", "old\n"}},
       {{"out.nc", "old\n"}},
       {},
       true},
      {"a level without a compressed format",
       {"--compress-level=3", "-o", "out.csv", "wd"},
       usage,
       "--compress-level needs a compressed format: csv.gz, csv.zst or netcdf (by --format or "
       "the name of -o's file).\n",
       1,
       {{"out.csv", "old\n"}},
       {{"out.csv", "old\n"}},
       {},
       true},
      {"a gzip level out of range",
       {"--compress-level=13", "-o", "out.csv.gz", "wd"},
       usage,
       "Compression level 13 is out of range for csv.gz: give 0 to 12.\n",
       1,
       {},
       {},
       {},
       true},
      {"a NetCDF level out of range",
       {"--compress-level=-1", "-o", "out.nc", "wd"},
       usage,
       "Compression level -1 is out of range for netcdf: give 0 to 9.\n",
       1,
       {},
       {},
       {},
       true},
      {"a level that is no number",
       {"--compress-level=fast", "-o", "out.csv.zst", "wd"},
       usage,
       "Invalid compression level fast: give a whole number.\n",
       1,
       {},
       {},
       {},
       true},
  };
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}}, {"-s", "RUDAKA"}, cases);
}

}  // namespace
}  // namespace kalvero
