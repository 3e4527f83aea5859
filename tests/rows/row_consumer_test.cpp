// The rows made by the engine's workers against the serial conversion, byte
// for byte, over many thread counts, block sizes and inputs, with failing
// writes and reads.
#include "rows/row_consumer.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "csv/csv_header.hpp"
#include "plan/column_plan.hpp"
#include "rows/csv_rows.hpp"
#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::wod_bytes;

const warning_sink ignore = [](const kalvero::warning&) {};

// fmemopen wants a non-const pointer, but a stream opened with r does not write through it. The
// name S picks the entries under the S line that each calibration text here begins with.
channel_table table_from(const std::string& calibration) {
  channel_table table;
  std::FILE* file = fmemopen(const_cast<char*>(calibration.data()), calibration.size(), "r");
  load_calibration_stream(file, "CAL", {"S"}, table, ignore);
  std::fclose(file);
  return table;
}

// A stream over bytes whose reads fail once fail_at bytes have been delivered
// (never if fail_at is npos).
struct source {
  std::string bytes;
  std::size_t position = 0;
  std::size_t fail_at = std::string::npos;
};

// Gives bytes while there are some, 0 at the true end and -1 at the failure point. With 10 bytes
// and fail_at 4, the first read delivers at most 4 and, once those are gone, the next gives -1. A
// fail_at at or past the end is an ordinary end of file.
ssize_t read_source(void* cookie, char* buffer, std::size_t size) {
  auto& s = *static_cast<source*>(cookie);
  const std::size_t limit = std::min(s.bytes.size(), s.fail_at);
  if (s.position >= limit) {
    return s.position < s.bytes.size() ? -1 : 0;
  }
  const std::size_t n = std::min(size, limit - s.position);
  std::memcpy(buffer, s.bytes.data() + s.position, n);
  s.position += n;
  return static_cast<ssize_t>(n);
}

// Collects what is written; the write numbered fail_at (from 1) and every one
// after it fail.
struct sink {
  std::string text;
  int writes = 0;
  int fail_at = 0;
};

ssize_t write_sink(void* cookie, const char* buffer, std::size_t size) {
  auto& s = *static_cast<sink*>(cookie);
  // Writes are counted only when a failure is asked for, as && stops at a fail_at of 0. With
  // fail_at 3, writes 1 and 2 are kept and the third is refused, with nothing of it added to text.
  if (s.fail_at > 0 && ++s.writes >= s.fail_at) {
    return -1;
  }
  s.text.append(buffer, size);
  return static_cast<ssize_t>(size);
}

// The plain conversion, the reference of every other: one whole record read
// at a time, and its row formatted as its counts are met.
void plain_rows(std::FILE* in, const wod_header& header, const row_layout& layout,
                value_formatter& formatter, block_sink& sink) {
  std::vector<unsigned char> record(record_size(header));
  std::vector<char> row(row_length_bound(formatter) + 16);
  // A short read ends the loop, whether from the end, a last record cut short or a read error, so
  // a partial record never becomes a row.
  for (std::uint64_t r = 0; std::fread(record.data(), 1, record.size(), in) == record.size(); ++r) {
    const char* end = format_csv_rows_filling(
        layout, formatter, record.data(), 1, time_stamp_of(header, r), header.interval, row.data());
    append_text(sink, std::string_view(row.data(), static_cast<std::size_t>(end - row.data())));
  }
}

struct outcome {
  std::string csv;
  bool failed = false;
  bool read_error = false;
};

// How the engine is asked to run the rows.
struct engine_run {
  std::size_t threads = 1;
  std::size_t block_records = 0;  // 0: as the engine chooses
  row_text_options::tables tables = row_text_options::tables::automatic;
  std::function<std::jthread(std::function<void()>)> start_thread;
};

// The rows of the input's records from its position into sink, by the engine:
// a stream read in turn, or a regular file (records whole ones) with pread.
reading_outcome convert_records(std::FILE* in, const wod_header& header, long long records,
                                const row_layout& layout, value_formatter& formatter,
                                block_sink& sink, const engine_run& run) {
  // A negative count means a stream: no descriptor, offset 0. For a file the offset is ftello's
  // and not the descriptor's own, because stdio may have read past the header into its buffer. The
  // header must already have been read from in.
  const record_range range =
      window_range(header, {}, records, records < 0 ? -1 : fileno(in), records < 0 ? 0 : ftello(in));
  const record_reading reading = reading_for(header, range, records < 0 ? in : nullptr);
  const std::function<bool(std::string_view)> write = [&sink](std::string_view text) {
    return write_block(sink, text.data(), text.size());
  };
  row_text_options options;
  options.first_records = range.pieces;
  options.expected_rows = records;
  options.text_tables = run.tables;
  options.threads.start_thread = run.start_thread;
  const block_consumer rows = make_row_consumer(layout, formatter, write, options);
  engine_choice choice = choose_engine(reading, run.threads, {&rows});
  // The test's thread count and block size replace what choose_engine picked, so that small inputs
  // are also asked to run with several workers and odd blocks. A block_records of 0 leaves the
  // engine's block size standing.
  choice.workers = run.threads;
  if (run.block_records > 0) {
    choice.block_records = run.block_records;
  }
  pipeline_options threads;
  threads.start_thread = run.start_thread;
  flush_sink(sink);  // the header block goes first
  reading_outcome outcome;
  // Expected to be true even in the runs whose reads or writes fail; those failures are seen
  // through the stream and the sink.
  EXPECT_TRUE(read_record_blocks(reading, {&rows}, choice, threads, outcome));
  return outcome;
}

// serial: the reference path; otherwise the engine as run asks.
outcome convert(const std::string& wod, std::size_t fail_read_at, int fail_write_at,
                channel_table table, bool serial, const engine_run& run = {}) {
  source in_state{wod, 0, fail_read_at};
  sink out_state{{}, 0, fail_write_at};
  std::FILE* in = fopencookie(&in_state, "r", {read_source, nullptr, nullptr, nullptr});
  std::FILE* out = fopencookie(&out_state, "w", {nullptr, write_sink, nullptr, nullptr});
  wod_header header;
  outcome result;
  if (read_wod_header(in, false, header, ignore)) {
    const column_plan plan = make_column_plan(header, table, ignore);
    block_sink sink = make_block_sink(out);
    write_csv_header(sink, "wd", header, plan);
    value_formatter formatter = make_value_formatter(plan);
    const row_layout layout = make_row_layout(header, plan);
    if (serial) {
      plain_rows(in, header, layout, formatter, sink);
    } else {
      convert_records(in, header, -1, layout, formatter, sink, run);
    }
    result.failed = !flush_sink(sink);
  }
  // The error flag goes with the stream, so it is read before fclose. The text is taken
  // afterwards, when closing has delivered whatever stdio still held.
  result.read_error = std::ferror(in) != 0;
  std::fclose(in);
  std::fclose(out);
  result.csv = out_state.text;
  return result;
}

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same records
// everywhere and a failing case can be repeated.
std::vector<std::vector<std::uint16_t>> random_records(std::size_t records, std::size_t channels,
                                                       unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<std::uint16_t>> all(records, std::vector<std::uint16_t>(channels));
  for (auto& record : all) {
    for (auto& count : record) {
      count = static_cast<std::uint16_t>(random());
    }
  }
  return all;
}

struct input_case {
  const char* name;
  std::string wod;
  std::string calibration;
};

// The first case must stay first and keep its four channels: three tests take inputs()[0], and one
// of them reckons byte offsets from its 15-byte header and 8-byte records.
std::vector<input_case> inputs() {
  std::vector<input_case> cases;
  // Coefficients run from the highest power down to the constant, so TEMP is 0.5 * count - 40.
  const std::string quadratic =
      "S\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n07 TEMP           0 0 0 0 0.5 -40 C\n";
  // Channel 3A stands twice and channel 5 has no calibration line. The three bytes of abc are less
  // than an 8-byte record and must not give a row.
  cases.push_back(
      {"repeated channels, last record cut short",
       wod_bytes(568000000, 568000000, 60, {0x3A, 5, 0x3A, 7}, random_records(3000, 4, 1)) + "abc",
       quadratic});
  std::vector<std::uint8_t> all_channels;
  for (int n = 0; n < 255; ++n) {
    all_channels.push_back(static_cast<std::uint8_t>(n));
  }
  cases.push_back({"255 channels",
                   wod_bytes(568000000, 568000000, 1, all_channels, random_records(200, 255, 2)),
                   quadratic});
  // 65536 records of a count and its complement, so both columns, one uncalibrated and one
  // quintic, go through each possible count once.
  std::vector<std::vector<std::uint16_t>> every_count;
  for (unsigned count = 0; count <= 0xFFFF; ++count) {
    every_count.push_back(
        {static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(0xFFFF - count)});
  }
  // Counting from 0, record 521 is stamped exactly 2147483647, as 521 * 7 = 3647, and record 522
  // wraps past the signed 32-bit limit.
  cases.push_back({"every count, time stamps wrapping",
                   wod_bytes(2147480000, 2147480000, 7, {9, 7}, every_count),
                   "S\n07 QUINTIC        1e-20 -1e-15 1e-10 -1e-5 0.25 -3.5 V\n"});
  // More calibrated channels than there are text tables, and values too long
  // for a table's slot.
  std::string many = "S\n";
  std::vector<std::uint8_t> many_channels;
  for (int n = 0; n < 25; ++n) {
    char line[80];
    // For n = 12 this gives channel 0C the numbers 0.5, 0.013 and 12e-6. The 25 polynomials all
    // differ, so no two of these channels can share one table.
    std::snprintf(line, sizeof line, "%02X CHANNEL %02X     %d.5 0.%03d %de-6 u\n", n, n, n - 12,
                  n + 1, n);
    many += line;
    many_channels.push_back(static_cast<std::uint8_t>(n));
  }
  many += "30 HUGE           1e300 0 0 0 0 0 h\n";
  // 0x40 and 0x41 have no calibration line. These three bring the channels to 28, the width given
  // to random_records below.
  many_channels.insert(many_channels.end(), {0x30, 0x40, 0x41});
  cases.push_back({"more calibrated channels than tables",
                   wod_bytes(568000000, 568000000, 1, many_channels, random_records(1500, 28, 3)),
                   many});
  // Values too long for any slot, with every column on a table.
  std::vector<std::uint8_t> wide_channels(200, 0x3A);
  wide_channels.push_back(0x30);
  cases.push_back({"values too long for a slot, every column on a table",
                   wod_bytes(568000000, 568000000, 1, wide_channels, random_records(3000, 201, 4)),
                   "S\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n30 HUGE           1e300 0 0 0 0 0 h\n"});
  // One channel makes a 2-byte record, so the single x is half of one and no row is due.
  cases.push_back({"no record", wod_bytes(568000000, 568000000, 1, {1}) + "x", quadratic});
  cases.push_back(
      {"one record", wod_bytes(568000000, 568000000, 1, {1, 0x3A}, {{1, 2}}), quadratic});
  return cases;
}

TEST(row_consumer, writes_the_same_bytes_as_the_serial_conversion) {
  for (const input_case& input : inputs()) {
    const channel_table table = table_from(input.calibration);
    const outcome reference = convert(input.wod, std::string::npos, 0, table, true);
    ASSERT_FALSE(reference.failed);
    for (const std::size_t threads : {2, 3, 7}) {
      for (const std::size_t block : {1, 3, 0}) {
        if (block == 1 && input.wod.size() > 100000) {
          continue;  // a block per record of a long input only slows the suite
        }
        engine_run run;
        run.threads = threads;
        run.block_records = block;
        // Tables are on with the engine's own block size and off with the fixed ones, so both ways
        // of formatting are held to the same reference.
        run.tables = block == 0 ? row_text_options::tables::on : row_text_options::tables::off;
        const outcome got = convert(input.wod, std::string::npos, 0, table, false, run);
        EXPECT_FALSE(got.failed) << input.name;
        EXPECT_FALSE(got.read_error) << input.name;
        EXPECT_TRUE(got.csv == reference.csv)
            << input.name << ", threads " << threads << ", block " << block;
      }
    }
  }
}

TEST(row_consumer, a_failed_write_stops_the_run_after_an_exact_prefix) {
  const input_case input = inputs()[0];
  const channel_table table = table_from(input.calibration);
  const std::string full = convert(input.wod, std::string::npos, 0, table, true).csv;
  for (const int fail_at : {1, 2, 3, 9, 40}) {
    for (const std::size_t threads : {2, 5}) {
      engine_run run;
      run.threads = threads;
      run.block_records = 7;
      const outcome got = convert(input.wod, std::string::npos, fail_at, table, false, run);
      EXPECT_TRUE(got.failed) << "write " << fail_at;
      EXPECT_LT(got.csv.size(), full.size()) << "write " << fail_at;
      // Workers may finish blocks out of order, but the blocks must be written in order: what got
      // through has to be the beginning of the full text, with no gap.
      EXPECT_EQ(full.compare(0, got.csv.size(), got.csv), 0) << "write " << fail_at;
    }
  }
}

TEST(row_consumer, a_read_error_ends_the_records_after_every_whole_one_before_it) {
  const input_case input = inputs()[0];
  const channel_table table = table_from(input.calibration);
  // 11 fixed bytes and one for each of the four channels of inputs()[0]. The offsets below then
  // leave 1000, 2000 and 0 whole records.
  const std::size_t header = 11 + 4;
  // Inside a record, on a record boundary, and before the first record ends.
  for (const std::size_t fail_at : {header + 8 * 1000 + 3, header + 8 * 2000, header + 5}) {
    const outcome reference = convert(input.wod, fail_at, 0, table, true);
    ASSERT_TRUE(reference.read_error);
    for (const std::size_t threads : {2, 4}) {
      engine_run run;
      run.threads = threads;
      // Neither 1000 nor 2000 is a multiple of 11, so the error falls inside a block, and the
      // whole records before it in that block must still be written: 1000 is 90 blocks and 10
      // records.
      run.block_records = 11;
      const outcome got = convert(input.wod, fail_at, 0, table, false, run);
      EXPECT_TRUE(got.read_error);
      EXPECT_FALSE(got.failed);
      EXPECT_TRUE(got.csv == reference.csv) << "read fails at " << fail_at;
    }
  }
}

// Threads that cannot be started leave the run to the threads there are, and
// to the calling thread alone when there is no pipeline to be had.
TEST(row_consumer, threads_that_cannot_be_started_change_nothing_in_the_output) {
  const input_case input = inputs()[0];
  const channel_table table = table_from(input.calibration);
  const std::string reference = convert(input.wod, std::string::npos, 0, table, true).csv;
  for (const bool out_of_memory : {false, true}) {
    for (std::size_t started = 0; started <= 7; ++started) {
      std::size_t calls = 0;
      engine_run run;
      run.threads = 3;
      run.block_records = 50;
      run.tables = row_text_options::tables::on;  // two filler threads first
      run.start_thread = [&](std::function<void()> body) {
        // With started at 2, calls 0 and 1 start threads and each later one throws. calls is a
        // plain integer, so this relies on threads being started from one thread at a time.
        if (calls++ >= started) {
          if (out_of_memory) {
            throw std::bad_alloc();
          }
          throw std::system_error(EAGAIN, std::generic_category(), "thread");
        }
        return std::jthread(std::move(body));
      };
      const outcome got = convert(input.wod, std::string::npos, 0, table, false, run);
      EXPECT_FALSE(got.failed) << started;
      EXPECT_TRUE(got.csv == reference) << "threads started before the failure: " << started;
    }
  }
}

// The text tables of a long file are filled near the counts of its first
// records only; counts beyond them, later in the file, are formatted as met.
TEST(row_consumer, counts_beyond_the_records_read_ahead_read_the_same) {
  std::vector<std::vector<std::uint16_t>> records;
  for (unsigned r = 0; r < 800000; ++r) {
    // The first 700000 records hold 100 to 199 and the rest 60000 to 64999, far beyond a margin of
    // 4096 round the early counts. The third channel has no calibration and cycles through the
    // whole range.
    const auto count = static_cast<std::uint16_t>(r < 700000 ? 100 + r % 100 : 60000 + r % 5000);
    records.push_back(
        {count, static_cast<std::uint16_t>(count + 1), static_cast<std::uint16_t>(r)});
  }
  testing::temp_dir dir;
  testing::write_file(dir.file("wd"), wod_bytes(568000000, 568000000, 1, {0x3A, 0x07, 5}, records));
  const channel_table table =
      table_from("S\n3A BATT VOLTAGE   0.0 0.02 0.0 V\n07 TEMP           0 0 0 0 0.5 -40 C\n");
  auto convert_file = [&](std::size_t threads) {
    std::FILE* in = std::fopen(dir.file("wd").c_str(), "rb");
    std::FILE* out = std::tmpfile();
    wod_header header;
    EXPECT_TRUE(read_wod_header(in, false, header, ignore));
    const column_plan plan = make_column_plan(header, table, ignore);
    block_sink sink = make_block_sink(out);
    value_formatter formatter = make_value_formatter(plan);
    const row_layout layout = make_row_layout(header, plan);
    engine_run run;
    run.threads = threads;
    // A record count that is not negative sends convert_records down the regular-file path,
    // starting where read_wod_header left off.
    convert_records(in, header, 800000, layout, formatter, sink, run);
    EXPECT_TRUE(flush_sink(sink));
    std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(in);
    std::fclose(out);
    return text;
  };
  // The reference here is the engine itself on one thread, so the line count is checked as well:
  // it would show rows that both runs dropped.
  const std::string one = convert_file(1);
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 800000);
  EXPECT_TRUE(convert_file(3) == one);
}

}  // namespace
}  // namespace kalvero
