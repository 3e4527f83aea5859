// Runs of kalvero short of memory, threads and privileges: each ends with the
// whole CSV and status 0, or with a message and status 1; never an abort, a
// hang, or part of a file reported as success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::descriptor_setup;
using testing::program_result;
using testing::read_file;
using testing::run_kalvero_with;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

const std::string calibration =
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "01 TEMP           0 0 0 0 0.5 -40.0 degC\n";

// Over 1 MiB of records, so that a run with threads uses them.
std::string long_wod() {
  // Channel numbers by column: 0x3A, 0x01, 2, 0x3A, 0x01, 5 and so on up to 23. The calibration
  // describes 0x3A and 0x01 only, so the rows mix calibrated columns with others.
  std::vector<std::uint8_t> channels;
  for (int n = 0; n < 24; ++n) {
    channels.push_back(static_cast<std::uint8_t>(n % 3 == 0 ? 0x3A : n % 3 == 1 ? 0x01 : n));
  }
  // 60000 records of 24 two-byte counts make 2,880,000 bytes, well past 1 MiB.
  std::vector<std::vector<std::uint16_t>> records(60000, std::vector<std::uint16_t>(24));
  for (std::size_t r = 0; r < records.size(); ++r) {
    for (std::size_t c = 0; c < 24; ++c) {
      // The cast keeps the low 16 bits, so the counts wrap: in column 0, record 2114 holds 65534
      // and record 2115 holds 65565 - 65536 = 29.
      records[r][c] = static_cast<std::uint16_t>(r * 31 + c * 977);
    }
  }
  return wod_bytes(568000000, 568060000, 1, channels, records);
}

// A folder with the inputs and the result of one unhindered serial run, which the limited runs are
// compared with.
struct limited_run {
  temp_dir dir;
  std::string reference_csv;
  std::string reference_err;

  limited_run() {
    chmod(dir.path.c_str(), 0777);  // an unprivileged run reads and writes here too
    write_file(dir.file("RUDCOEFX"), calibration);
    write_file(dir.file("wd"), long_wod());
    // The reference takes one thread and no limits, so that output with more threads is checked
    // against the serial output too.
    const program_result plain = run({"--threads=1"}, {});
    // ASSERT_ macros return from the function, which a constructor does not allow, so a failure
    // here is recorded and the test goes on.
    EXPECT_EQ(plain.status, 0);
    // Read at once, since the next call of run() removes out.csv.
    reference_csv = read_file(dir.file("out.csv"));
    reference_err = plain.err;
  }

  // Runs the conversion to out.csv with the options put before the fixed arguments. The setup is a
  // copy, so the timeout set here does not reach the caller's.
  program_result run(std::vector<std::string> options, descriptor_setup setup) {
    std::vector<std::string> args = {"-s", "RUDAKA", "-o", "out.csv", "wd"};
    args.insert(args.begin(), options.begin(), options.end());
    setup.timeout_seconds = 120;
    // A CSV left by the run before would otherwise pass for this run's. On the first run there is
    // nothing to remove, and the result is ignored.
    unlink(dir.file("out.csv").c_str());
    return run_kalvero_with(dir.path, args, setup);
  }

  // Whole means status 0, the same bytes, and the same messages as the reference: a run that gets
  // by with less may not add a warning.
  void expect_whole_csv(const program_result& result, const std::string& what) {
    EXPECT_EQ(result.status, 0) << what << ": " << result.err;
    EXPECT_EQ(result.err, reference_err) << what;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both large files.
    EXPECT_TRUE(read_file(dir.file("out.csv")) == reference_csv) << what;
  }
};

#if defined(KALVERO_SANITIZED)
// A constant rather than an #if around the tests, so that they are compiled in both builds and
// report themselves as skipped.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST(resource_limits, threads_that_cannot_be_started_leave_the_csv_whole) {
  if (sanitized) {
    GTEST_SKIP() << "the sanitizers' own memory does not fit these limits";
  }
  limited_run run;
  // Address space for the serial run and a few threads' stacks, not for 64.
  for (const char* threads : {"--threads=2", "--threads=8", "--threads=64"}) {
    descriptor_setup setup;
    // 100 << 20 is 104,857,600 bytes. With stacks of 8 MiB, a common default on Linux, 64 threads
    // would ask for 512 MiB.
    setup.address_space_limit = 100LL << 20;
    run.expect_whole_csv(run.run({threads}, setup), std::string("100 MiB, ") + threads);
  }
  // One process for the user: no thread can be started at all.
  if (const std::string obstacle = testing::unprivileged_run_obstacle(run.dir.path);
      !obstacle.empty()) {
    // The runs under the address space limit are done by now; only the part below is skipped.
    GTEST_SKIP() << obstacle;
  }
  descriptor_setup setup;
  setup.process_limit = 1;
  // Linux does not hold root to a limit on processes, so without this the limit would do nothing
  // when the tests run as root.
  setup.drop_privileges = true;
  run.expect_whole_csv(run.run({"--threads=4"}, setup), "one process");
}

// Every allocation of a run, from the first on, is made to fail in turn.
TEST(resource_limits, every_failed_allocation_ends_in_a_message_or_a_whole_csv) {
  if (sanitized) {
    GTEST_SKIP() << "the sanitizers replace the allocator";
  }
  limited_run run;
  const std::string count_file = run.dir.file("allocations");
  for (const char* threads : {"--threads=1", "--threads=2", "--threads=4"}) {
    // A first run fails nothing and counts the allocations, which sets how far the loop below goes
    // for this thread count.
    descriptor_setup counting;
    counting.env = {std::string("LD_PRELOAD=") + KALVERO_FAULT_INJECTION,
                    "KALVERO_COUNT_ALLOCATIONS=" + count_file};
    run.expect_whole_csv(run.run({threads}, counting), threads);
    const long allocations = std::stol(read_file(count_file));
    // A count this low would mean that the preloaded library did not see the run's allocations,
    // and the loop would prove little.
    ASSERT_GT(allocations, 5) << threads;
    int failed_runs = 0;
    // Goes one past the count: with 200 allocations counted, k runs from 1 to 201.
    for (long k = 1; k <= allocations + 1; ++k) {
      descriptor_setup failing;
      failing.env = {std::string("LD_PRELOAD=") + KALVERO_FAULT_INJECTION,
                     "KALVERO_FAIL_ALLOCATION=" + std::to_string(k)};
      const program_result result = run.run({threads}, failing);
      const std::string what = std::string(threads) + ", allocation " + std::to_string(k);
      ASSERT_NE(result.status, -1) << what << ": killed by a signal (an abort or a hang)";
      // A failed allocation may be one the run can do without, so success is accepted, but only
      // with the whole CSV.
      if (result.status == 0) {
        run.expect_whole_csv(result, what);
        continue;
      }
      ++failed_runs;
      EXPECT_EQ(result.status, 1) << what;
      // Two endings are accepted: the general message, or a message about one file that ends in
      // the system's text for ENOMEM.
      const bool said_why = result.err.ends_with("Out of memory.\n") ||
                            result.err.ends_with(": Cannot allocate memory\n");
      EXPECT_TRUE(said_why) << what << ": " << result.err;
    }
    // If the injection did nothing, each run would end whole and the loop would pass; at least one
    // failure shows that it works.
    EXPECT_GT(failed_runs, 0) << threads;
  }
}

// A read error inside the records, at every thread count: the message, and
// no CSV put in place by -o; on standard output, written as the rows come,
// every whole record before it.
TEST(resource_limits, a_read_error_inside_the_records) {
  if (sanitized) {
    GTEST_SKIP() << "the sanitizers intercept fread";
  }
  limited_run run;
  // 24 counts of two bytes each. The header size below likewise has a part that grows with the 24
  // channels.
  const std::size_t record_size = 48;
  const std::size_t header_size = 11 + 24;
  for (const std::size_t records_before : {0, 1, 1000, 31000}) {
    for (const char* threads : {"--threads=1", "--threads=4"}) {
      descriptor_setup failing;
      // The error falls half way into a record: with one record before it, 48 + 24 = 72 bytes of
      // records are delivered and the failing offset is 35 + 72 = 107.
      const std::size_t delivered = records_before * record_size + record_size / 2;
      failing.env = {std::string("LD_PRELOAD=") + KALVERO_FAULT_INJECTION,
                     "KALVERO_FAIL_READ_AT=" + std::to_string(header_size + delivered)};
      const program_result result = run.run({threads}, failing);
      const std::string what = std::string(threads) + ", " + std::to_string(records_before);
      EXPECT_EQ(result.status, 1) << what;
      EXPECT_EQ(result.err, run.reference_err + "Error reading input file wd.\n") << what;
      // run() removed any earlier out.csv, so a file found here would come from this failed run.
      EXPECT_FALSE(std::filesystem::exists(run.dir.file("out.csv"))) << what;
      const program_result streamed =
          run_kalvero_with(run.dir.path, {threads, "-s", "RUDAKA", "wd"}, failing);
      EXPECT_EQ(streamed.status, 1) << what;
      EXPECT_EQ(streamed.err, run.reference_err + "Error reading input file wd.\n") << what;
      // Finds the end of the expected text: six lines stand before the first row, so one whole
      // record means the first seven lines. The half record must leave no trace.
      std::size_t end = 0;
      for (std::size_t line = 0; line < 6 + records_before; ++line) {
        end = run.reference_csv.find('\n', end) + 1;
      }
      EXPECT_TRUE(streamed.out == run.reference_csv.substr(0, end)) << what;
    }
  }
}

// The failures that only an unprivileged user meets, as root runs too.
TEST(resource_limits, unreadable_files) {
  limited_run run;
  if (const std::string obstacle = testing::unprivileged_run_obstacle(run.dir.path);
      !obstacle.empty()) {
    GTEST_SKIP() << obstacle;
  }
  // One record of one channel is enough, as these runs are to fail on opening a file.
  write_file(run.dir.file("small"), wod_bytes(568000000, 568000000, 1, {0x3A}, {{1}}));
  descriptor_setup unprivileged;
  // Root opens files whatever their mode, so the cases need a run without its privileges.
  unprivileged.drop_privileges = true;
  struct unreadable_case {
    const char* file;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<unreadable_case> cases = {
      {"small", {"-s", "RUDAKA", "small"}, "Error opening input file small: Permission denied\n"},
      {"RUDCOEFX",
       {"-s", "RUDAKA", "small"},
       "Error opening calibration file RUDCOEFX: Permission denied\n"},
      {"out.csv",
       {"-s", "RUDAKA", "-o", "out.csv", "small"},
       "Error opening output file out.csv: Permission denied\n"},
  };
  for (const unreadable_case& c : cases) {
    // Written anew for each case, so the check after the loop sees what the last case, the one
    // that names out.csv as its output, left there.
    write_file(run.dir.file("out.csv"), "kept");
    chmod(run.dir.file(c.file).c_str(), 0);
    const program_result result = run_kalvero_with(run.dir.path, c.args, unprivileged);
    // Made readable again before the checks, as the next case needs this file and the last line of
    // the test reads out.csv.
    chmod(run.dir.file(c.file).c_str(), 0644);
    EXPECT_EQ(result.err, c.err) << c.file;
    EXPECT_EQ(result.status, 1) << c.file;
  }
  EXPECT_EQ(read_file(run.dir.file("out.csv")), "kept");
}

}  // namespace
}  // namespace kalvero
