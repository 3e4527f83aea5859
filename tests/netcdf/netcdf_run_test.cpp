// A NetCDF file made by the program at any thread count, from a file or a
// pipe, of the rows or the samples: the run succeeds, leaves one whole HDF5
// file and nothing beside it, and ncdump reads it. (Its values are checked
// against the CSV by tests/netcdf/netcdf_file_test.py.)
#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::program_result;
using testing::read_file;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

// Lists a directory without its two dot entries, sorted because readdir promises no order and the
// caller compares whole lists. A directory that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
    // Copied at once, as the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a shell command and returns what it writes to standard output. The pipe's deleter is
// pclose, which waits for the command to end; its exit status is dropped. If popen fails, the loop
// is skipped and the text stays empty.
std::string output_of(const std::string& command) {
  std::string text;
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::array<char, 4096> chunk{};
  for (std::size_t got;
       pipe && (got = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0;) {
    text.append(chunk.data(), got);
  }
  return text;
}

TEST(netcdf_file, whole_at_every_thread_count_from_a_file_or_a_pipe) {
  temp_dir dir;
  // Only channel 3A gets coefficients, so 01 and 05 must each be named as uncalibrated on standard
  // error.
  write_file(dir.file("RUDCOEFX"), "RUDAKA power\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n");
  const std::string records =
      wod_bytes(568000000, 568000000, 1, {0x3A, 0x01, 0x05}, testing::threaded_length_records());
  write_file(dir.file("long"), records);
  // Without ncdump on the machine, the header checks are left out and the others still run.
  const bool have_ncdump = std::system("command -v ncdump >/dev/null 2>&1") == 0;
  const struct {
    std::vector<std::string> args;
    bool from_pipe;
    // A fixed count is expected for the whole file; from a pipe, or with --every, the dimension is
    // expected to be unlimited.
    std::string length;  // as ncdump -h prints the time dimension
  } cases[] = {
      {{"--threads=1", "long"},
       false,
       "time = " + std::to_string(testing::threaded_length_records().size())},
      {{"--threads=4", "long"},
       false,
       "time = " + std::to_string(testing::threaded_length_records().size())},
      {{"--threads=4", "-"}, true, "time = UNLIMITED"},
      {{"--threads=3", "--every=60", "long"}, false, "time = UNLIMITED"},
  };
  // The cases share one directory and write the same out.nc, so a stray file left by an earlier
  // run would also show in the listing.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-s", "RUDAKA", "-o", "out.nc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::descriptor_setup setup;
    setup.stdin_from_pipe = c.from_pipe;
    setup.stdin_text = c.from_pipe ? records : "";
    const program_result result = testing::run_kalvero_with(dir.path, args, setup);
    const std::string what = c.args.front() + " " + c.args.back();
    EXPECT_EQ(result.status, 0) << what << ": " << result.err;
    EXPECT_EQ(result.err, "Uncalibrated channel 01\nUncalibrated channel 05\n") << what;
    // The eight bytes that open an HDF5 file.
    EXPECT_EQ(read_file(dir.file("out.nc")).substr(0, 8), "\x89HDF\r\n\x1a\n") << what;
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"RUDCOEFX", "long", "out.nc"})) << what;
    if (have_ncdump) {
      // Error output is joined in, so that a failure message shows why ncdump could not read the
      // file.
      const std::string header = output_of("ncdump -h " + dir.file("out.nc") + " 2>&1");
      EXPECT_NE(header.find(c.length), std::string::npos) << what << ":\n" << header;
      EXPECT_NE(header.find("double BATT_VOLTAGE"), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace kalvero
