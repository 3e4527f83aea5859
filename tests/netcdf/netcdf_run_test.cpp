// A NetCDF file made by the program at any thread count, from a file or a
// pipe, of the rows or the samples: the run succeeds, leaves one whole HDF5
// file and nothing beside it, and ncdump reads it. (Its values are checked
// against the CSV by tests/netcdf/netcdf_file_test.py.)
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// The NetCDF runs of the room tests: rows or samples, compressed or not,
// short or long; each run's file is first made where room is plenty.
struct room_case {
  std::string what;
  std::vector<std::string> args;
  std::size_t records;
};

const std::vector<room_case>& room_cases() {
  static const std::vector<room_case> cases = {
      {"rows", {}, 2000},
      {"samples", {"--every=10"}, 2000},
      {"rows uncompressed", {"--compress-level=0"}, 2000},
      {"long rows uncompressed", {"--compress-level=0"}, 60000},
  };
  return cases;
}

struct room_fixture {
  temp_dir dir;
  std::vector<std::string> whole;  // each case's file, made with room to spare
  room_fixture() {
    write_file(dir.file("RUDCOEFX"), "RUDAKA power\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n");
    for (std::size_t k = 0; k < room_cases().size(); ++k) {
      const program_result result = run(k, "whole.nc", {});
      EXPECT_EQ(result.status, 0) << room_cases()[k].what << ": " << result.err;
      whole.push_back(read_file(dir.file("whole.nc")));
    }
  }
  // The input is named alike in every run: the file names it.
  program_result run(std::size_t k, const std::string& output, testing::descriptor_setup setup) {
    const room_case& c = room_cases()[k];
    std::vector<std::vector<std::uint16_t>> records = testing::threaded_length_records();
    records.resize(c.records);
    write_file(dir.file("in"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x01, 0x05}, records));
    std::vector<std::string> args = {"-s", "RUDAKA", "-o", output};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("in");
    return testing::run_kalvero_with(dir.path, args, setup);
  }
};

// Each case where it fits (room more than it) and where it does not (half
// its size): on a small file system mounted for the run at disk, or within
// a file size limit. Where it fits, the file is what it is with room to
// spare; where it does not, the run fails cleanly, the old file as it was
// and nothing beside it.
void check_room(room_fixture& fixture, const std::string& disk, std::uint64_t more) {
  const temp_dir& dir = fixture.dir;
  for (std::size_t k = 0; k < room_cases().size(); ++k) {
    const std::uint64_t size = fixture.whole[k].size();
    for (const bool fits : {true, false}) {
      const std::uint64_t room = fits ? size + more : size / 2;
      const std::string what = room_cases()[k].what + (fits ? ", fits" : ", does not fit") +
                               " in " + std::to_string(room) + " bytes" +
                               (disk.empty() ? " of its limit" : " of its disk");
      testing::descriptor_setup setup;
      std::string output = "out.nc";
      // Unmounted however the case ends.
      struct mounted {
        std::string path;
        ~mounted() {
          if (!path.empty()) {
            umount(path.c_str());
          }
        }
      } small_disk;
      if (!disk.empty()) {
        const std::string options = "size=" + std::to_string((room + 4095) / 4096 * 4) + "k";
        ASSERT_EQ(mount("tmpfs", dir.file(disk).c_str(), "tmpfs", 0, options.c_str()), 0)
            << std::strerror(errno);
        small_disk.path = dir.file(disk);
        output = disk + "/out.nc";
      } else {
        setup.file_size_limit = static_cast<long long>(room);
      }
      write_file(dir.file(output), "old columns\n");
      const program_result result = fixture.run(k, output, setup);
      if (fits) {
        EXPECT_EQ(result.status, 0) << what << ": " << result.err;
        EXPECT_TRUE(read_file(dir.file(output)) == fixture.whole[k]) << what;
      } else {
        EXPECT_EQ(result.status, 1) << what;
        const std::string reason = disk.empty() ? "File too large" : "No space left on device";
        EXPECT_TRUE(
            result.err.ends_with("Error writing output file " + output + ": " + reason + "\n"))
            << what << ": " << result.err;
        EXPECT_EQ(read_file(dir.file(output)), "old columns\n") << what;
      }
      const std::vector<std::string> names = names_in(disk.empty() ? dir.path : dir.file(disk));
      EXPECT_EQ(std::count_if(names.begin(), names.end(),
                              [](const std::string& name) {
                                return name.find(".kalvero-") != std::string::npos;
                              }),
                0)
          << what;
      if (!disk.empty()) {
        EXPECT_EQ(names, (std::vector<std::string>{"out.nc"})) << what;
      }
    }
  }
}

// A NetCDF file needs little room beyond its size (HDF5's structures, the
// blocks reserved ahead of its writes): it is written within a file size
// limit of its size and 128 KiB.
TEST(netcdf_file, fits_a_file_size_limit_of_little_more_than_its_size) {
  room_fixture fixture;
  check_room(fixture, "", 128 << 10);
}

// The same on a file system of its size and 192 KiB (a tmpfs mounted for the
// test, where it may be).
TEST(netcdf_file, fits_a_disk_of_little_more_than_its_size) {
  room_fixture fixture;
  const std::string disk = fixture.dir.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  }
  ASSERT_EQ(umount(disk.c_str()), 0);
  check_room(fixture, "disk", 192 << 10);
}

}  // namespace
}  // namespace kalvero
