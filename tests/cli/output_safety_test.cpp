// The output never overwrites a file the run reads, a closed standard descriptor
// never lets the CSV and the warnings share a file, and quoted texts read back
// whole in strict CSV readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "output/output_guard.hpp"
#include "cli/run.hpp"
#include "support/fixtures.hpp"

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

// Runs kalvero in scratch directories and compares its messages, status and files with fixed
// expectations; one test calls the guard function directly instead. The constants belong together:
// the calibration covers channel 3A only, the two records use 3A and 05, and the expected CSV and
// warning follow from those, so a change to one means changing the others. A fixture_dir puts the
// calibration and the records on disk before a run. The shell helpers serve the steps that need
// losetup or Python, and those steps are skipped where the tool is missing.
const std::string calibration = "RUDAKA power\n3A BATT VOLTAGE   0.0 0.02 0.0 V\nNOTES\n";
// Two records 60 seconds apart, each with one count for channel 3A and one for channel 05.
const std::string wod = wod_bytes(568000000, 568000060, 60, {0x3A, 0x05}, {{250, 0}, {500, 9}});
// A calibrated value here is the count times 0.02: 250 gives 5.000000 and 500 gives 10.000000.
// Channel 05 has no calibration line, so its 9 passes through in counts. Channel numbers are
// hexadecimal in the inputs and decimal here: 3A is 58.
const std::string csv =
    "\"Converted from file wd by KALVERO 0.03\"\n"
    "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
    "\"End time:\",568000060,Fri Jan 01 01:47:40 1988 UTC\n"
    ",\"V\",\"counts\"\n,58,5\n\"Timestamp\",\"BATT VOLTAGE\",\"Unknown05\"\n"
    "568000000,5.000000,0.000000\n568000060,10.000000,9.000000\n";
const std::string warning_05 = "Uncalibrated channel 05\n";

// Holds the calibration as RUDCOEFX, the name used when no -c is given, and the records as wd.
// Runs start in this directory, so tests can pass bare names.
struct fixture_dir : temp_dir {
  fixture_dir() {
    write_file(file("RUDCOEFX"), calibration);
    write_file(file("wd"), wod);
  }
};

// Runs a shell command and returns what it printed on standard output.
std::string shell_output(const std::string& command) {
  std::string text;
  // pclose is the deleter, and unique_ptr skips it for a null stream. The exit status is dropped:
  // a command that failed and one that printed nothing both give an empty string.
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    return text;
  }
  std::array<char, 4096> chunk{};
  for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0;) {
    text.append(chunk.data(), got);
  }
  return text;
}

bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Takes device names separated by spaces and returns 0 when losetup succeeds. Its messages are
// discarded, so the skip path can call this even with an empty name.
int detach_loop_devices(const std::string& devices) {
  return std::system(("losetup -d " + devices + " 2>/dev/null").c_str());
}

TEST(output_file_type, only_files_that_hold_data_are_protected) {
  const struct {
    mode_t mode;
    bool protected_;
  } cases[] = {
      {S_IFREG, true},  {S_IFBLK, true},   {S_IFCHR, false},
      {S_IFIFO, false}, {S_IFSOCK, false}, {S_IFDIR, false},
  };
  for (const auto& c : cases) {
    // A mode from stat carries permission bits too, so they are mixed in here: the answer must
    // depend on the type bits alone.
    EXPECT_EQ(output_may_destroy(c.mode | 0644), c.protected_) << std::oct << c.mode;
  }
}

TEST(end_to_end, character_devices_are_written_as_usual) {
  fixture_dir dir;
  // One device is both calibration file and output, which is refused for a regular file. It reads
  // as empty, so the section is not found and 3A goes uncalibrated like 05.
  const program_result result =
      run_kalvero(dir.path, {"-c", "/dev/null", "-s", "RUDAKA", "-o", "/dev/null", "wd"});
  EXPECT_EQ(
      result.err,
      "No section RUDAKA in calibration file /dev/null.\nUncalibrated channel 3A\n" + warning_05);
  EXPECT_EQ(result.status, 0);
}

TEST(end_to_end, output_onto_the_inputs_block_device_is_refused) {
  if (geteuid() != 0 || !have_command("losetup")) {
    GTEST_SKIP() << "needs root and losetup";
  }
  fixture_dir dir;
  // A loop device's size is whole 512-byte sectors.
  const std::string image = wod + std::string(512 - wod.size(), '\0');
  // The padding lengths are unsigned subtractions, so both contents must stay within 512 bytes; a
  // longer one would wrap round to a huge count. The calibration is padded with newlines, which
  // keeps it plain text.
  write_file(dir.file("image"), image);
  write_file(dir.file("calibration_image"),
             calibration + std::string(512 - calibration.size(), '\n'));
  // losetup prints the device it picked and a newline; the loops below strip that, since the name
  // becomes an argument and part of the expected messages.
  std::string device = shell_output("losetup -f --show " + dir.file("image") + " 2>/dev/null");
  std::string calibration_device =
      shell_output("losetup -f --show " + dir.file("calibration_image") + " 2>/dev/null");
  while (!device.empty() && device.back() == '\n') device.pop_back();
  while (!calibration_device.empty() && calibration_device.back() == '\n')
    calibration_device.pop_back();
  if (device.empty() || calibration_device.empty()) {
    // One image may have been attached before the other failed, so whatever was obtained is
    // released before skipping.
    detach_loop_devices(device + " " + calibration_device);
    GTEST_SKIP() << "no loop device could be set up here";
  }
  const program_result input = run_kalvero(dir.path, {"-s", "RUDAKA", "-o", device, device});
  EXPECT_EQ(input.err, "Output file " + device + " is the input file.\n");
  EXPECT_EQ(input.status, 1);
  // A second node of the same device is the same device.
  struct stat status {};
  ASSERT_EQ(stat(device.c_str(), &status), 0);
  // The new node has its own inode and shares st_rdev with the loop device, so a comparison of
  // st_dev and st_ino alone would miss the match.
  ASSERT_EQ(mknod(dir.file("alias").c_str(), S_IFBLK | 0600, status.st_rdev), 0);
  const program_result alias = run_kalvero(dir.path, {"-s", "RUDAKA", "-o", "alias", device});
  EXPECT_EQ(alias.err, "Output file alias is the input file.\n");
  EXPECT_EQ(alias.status, 1);
  const program_result alias_input = run_kalvero(dir.path, {"-s", "RUDAKA", "-o", device, "alias"});
  EXPECT_EQ(alias_input.err, "Output file " + device + " is the input file.\n");
  EXPECT_EQ(alias_input.status, 1);
  const program_result calibration_file = run_kalvero(
      dir.path, {"-c", calibration_device, "-s", "RUDAKA", "-o", calibration_device, "wd"});
  EXPECT_EQ(calibration_file.err,
            "Output file " + calibration_device + " is the calibration file.\n");
  EXPECT_EQ(calibration_file.status, 1);
  const program_result converts =
      run_kalvero(dir.path, {"-c", calibration_device, "-s", "RUDAKA", device});
  // The device's zero padding reads as further records of zero counts.
  const std::string rows = csv.substr(csv.find("\"Start"));
  EXPECT_EQ(converts.out.substr(converts.out.find("\"Start"), rows.size()), rows);
  EXPECT_EQ(converts.status, 0);
  EXPECT_EQ(detach_loop_devices(device + " " + calibration_device), 0);
  EXPECT_EQ(read_file(dir.file("image")), image);
  EXPECT_EQ(read_file(dir.file("calibration_image")).substr(0, calibration.size()), calibration);
}

TEST(end_to_end, standard_output_onto_a_file_the_run_reads_is_refused) {
  const struct {
    const char* target;
    const char* message;
  } cases[] = {
      {"wd", "Standard output is the input file.\n"},
      {"RUDCOEFX", "Standard output is the calibration file.\n"},
  };
  // The calibration check's report is refused there as a conversion is.
  const std::vector<std::vector<std::string>> runs = {
      {"-s", "RUDAKA", "wd"}, {"--lint", "-s", "RUDAKA", "wd"}, {"--lint", "-s", "RUDAKA"}};
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : runs) {
      // Both the size and the first word are tested because a plain conversion also has three
      // arguments. This drops one of the six pairs.
      if (args.size() == 3 && args[0] == "--lint" && c.target == std::string("wd")) {
        continue;  // no input to protect
      }
      // A new directory for each pair keeps damage done by one run from reaching the next.
      fixture_dir dir;
      descriptor_setup setup;
      setup.stdout_append = dir.file(c.target);
      const program_result result = run_kalvero_with(dir.path, args, setup);
      EXPECT_EQ(result.err, c.message) << c.target << " " << args[0];
      EXPECT_EQ(result.status, 1) << c.target << " " << args[0];
      EXPECT_EQ(read_file(dir.file("wd")), wod) << c.target << " " << args[0];
      EXPECT_EQ(read_file(dir.file("RUDCOEFX")), calibration) << c.target << " " << args[0];
    }
  }
  // Another regular file as standard output is written as usual.
  fixture_dir dir;
  write_file(dir.file("log"), "kept\n");
  descriptor_setup setup;
  setup.stdout_append = dir.file("log");
  const program_result result = run_kalvero_with(dir.path, {"-s", "RUDAKA", "wd"}, setup);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir.file("log")), "kept\n" + csv);
}

TEST(end_to_end, closed_standard_descriptors_never_receive_the_csv) {
  // Masks 1 to 7 cover every non-empty set of descriptors 0, 1 and 2: mask 5 closes 0 and 2. An
  // open takes the lowest free number, so out.csv could otherwise become descriptor 2 and collect
  // the warnings.
  for (int mask = 1; mask < 8; ++mask) {
    descriptor_setup setup;
    for (int fd = 0; fd <= 2; ++fd) {
      if (mask & (1 << fd)) {
        setup.closed.push_back(fd);
      }
    }
    fixture_dir dir;
    const program_result result =
        run_kalvero_with(dir.path, {"-s", "RUDAKA", "-o", "out.csv", "wd"}, setup);
    EXPECT_EQ(result.status, 0) << "closed mask " << mask;
    EXPECT_EQ(read_file(dir.file("out.csv")), csv) << "closed mask " << mask;
    EXPECT_EQ(result.err, (mask & 4) ? "" : warning_05) << "closed mask " << mask;
  }
  // Without -o, a closed standard output still fails as a failed write.
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1}}) {
    fixture_dir dir;
    descriptor_setup setup;
    setup.closed = closed;
    const program_result result = run_kalvero_with(dir.path, {"-s", "RUDAKA", "wd"}, setup);
    EXPECT_EQ(result.err, warning_05 + "Error writing output file .\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST(end_to_end, double_quotes_in_texts_are_doubled) {
  fixture_dir dir;
  const std::string input = "q\"1\",x.wod";
  // Counts 3 and 50 become 3 * 1.0 = 3.000000 and 50 * 0.02 = 1.000000. A single record makes the
  // start and end times equal.
  write_file(dir.file(input), wod_bytes(568000000, 568000000, 60, {0x07, 0x3A}, {{3, 50}}));
  write_file(dir.file("RUDCOEFX"),
             "RUDAKA\n07 SW \"ON,OFF\"    0.0 1.0 0.0 \"a\",b\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n");
  const program_result result = run_kalvero(dir.path, {"-s", "RUDAKA", "-o", "out.csv", input});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::string text = read_file(dir.file("out.csv"));
  EXPECT_EQ(text,
            "\"Converted from file q\"\"1\"\",x.wod by KALVERO 0.03\"\n"
            "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
            "\"End time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
            ",\"\"\"a\"\",b\",\"V\"\n,7,58\n\"Timestamp\",\"SW \"\"ON,OFF\"\"\",\"BATT VOLTAGE\"\n"
            "568000000,3.000000,1.000000\n");
  // The exact bytes are already compared by now, so a missing Python skips just the second
  // reading.
  if (!have_command("python3")) {
    GTEST_SKIP() << "python3 is not installed";
  }
  // Python's csv module in strict mode rejects a stray quote; lines 1, 4 and 6 must
  // read back to the original texts.
  const std::string read_back = shell_output(
      "python3 -c 'import csv, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline=\"\"), strict=True))\n"
      "for i in (0, 3, 5): print(\"|\".join(rows[i]))' " +
      dir.file("out.csv"));
  EXPECT_EQ(read_back,
            "Converted from file q\"1\",x.wod by KALVERO 0.03\n"
            "|\"a\",b|V\n"
            "Timestamp|SW \"ON,OFF\"|BATT VOLTAGE\n");
}

}  // namespace
}  // namespace kalvero
