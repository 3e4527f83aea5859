// The samples of intervals that hold one record each, written as rows (each
// value's text three times), against the samples the statistics pass makes
// of the same records and write_sample_row writes, byte for byte: every
// count of every column, values that are not finite, a constant -0, raw
// counts, intervals longer than the records', stamps that wrap.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "csv/summary_csv.hpp"
#include "output/block_sink.hpp"
#include "plan/column_plan.hpp"
#include "rows/csv_rows.hpp"
#include "stats/run_statistics.hpp"
#include "stats/statistics_pass.hpp"
#include "support/fixtures.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {
namespace {

// Calibration text and generated records become a WOD file, whose header is read back to make a
// column plan. open_case keeps all of this in an opened_case, which two paths then read:
// measured_samples drives the statistics pass block by block for the expected bytes, and
// rows_of_samples formats the same records as rows with the layout pointed at the prepared
// samples. The other tests check when those samples are refused, compare their table of means with
// measured cells, and run the whole program on a file.
const warning_sink ignore = [](const warning&) {};

// A line; a polynomial of -0 at count 0 (its one-record mean prints "0",
// its value "-0"); one that reaches +inf; nan throughout; channel 05 is
// uncalibrated.
const std::string calibration =
    "S\n"
    "01 LINE           0.5 0.001 0 V\n"
    "02 NEGATIVE ZERO  -0.0 -0.001 0 V\n"
    "03 HUGE           1e300 0 0 0 0 0 h\n"
    "04 NOT A NUMBER   nan 0 0 u\n";

// The records start at stamp start and lie interval seconds apart; every is the length of a sample
// interval. Each case needs every <= interval, or two records could share a sample and the row
// path, which writes one row per record, would no longer match.
struct samples_case {
  std::string name;
  std::int32_t start;
  std::uint16_t interval;
  std::int64_t every;
  csv_format format;
  bool raw = false;
};

// Every count in every column, in a different order in each.
std::vector<std::vector<std::uint16_t>> every_count_records() {
  std::vector<std::vector<std::uint16_t>> records;
  // 66000 is more than the 65536 values of a 16-bit count. The factors of r (1, 3, -1, 7, 5) are
  // odd, so modulo 65536 each column runs through every count once before repeating; the last 464
  // records meet counts a second time, when a table filled as met already holds their texts.
  for (std::uint32_t r = 0; r < 66000; ++r) {
    records.push_back({static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(r * 3 + 1),
                       static_cast<std::uint16_t>(65535 - r), static_cast<std::uint16_t>(r * 7),
                       static_cast<std::uint16_t>(r * 5 + 2)});
  }
  return records;
}

// What a sink wrote (a real file: the sink makes its stream unbuffered).
std::string sink_text(std::FILE* stream, block_sink& sink) {
  // The flush has to come first: ftell then gives the length of all that was written, and the text
  // is read back from the start. The stream is closed here, so the caller must not use it or the
  // sink afterwards.
  EXPECT_TRUE(flush_sink(sink));
  std::string text(static_cast<std::size_t>(std::ftell(stream)), '\0');
  std::rewind(stream);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), stream), text.size());
  std::fclose(stream);
  return text;
}

// bytes is the whole file, header included, and the records start at header_bytes. Both paths read
// them from this string, not from the file on disk.
struct opened_case {
  testing::temp_dir dir;
  std::string bytes;
  accepted_input input;
  column_plan plan;
  std::size_t header_bytes = 0;
};

// Fills an object of the caller's because ASSERT_NE returns without a value and so needs a void
// function.
void open_case(opened_case& o, const samples_case& c, const channel_table& table) {
  const std::vector<std::uint8_t> channels = {1, 2, 3, 4, 5};
  o.bytes = testing::wod_bytes(c.start, c.start, c.interval, channels, every_count_records());
  testing::write_file(o.dir.file("wd"), o.bytes);
  std::FILE* file = std::fopen(o.dir.file("wd").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  o.input = accept_wod_header(file, "wd", false, ignore);
  // Reading the header leaves the file at the first record, so the position is the header's
  // length. It must be taken before the file is closed.
  o.header_bytes = static_cast<std::size_t>(ftello(file));
  std::fclose(file);
  column_choice choice;
  choice.raw = c.raw;
  o.plan = make_column_plan(o.input.header, table, ignore, choice);
}

// The samples as the statistics pass measures them, written by write_sample_row.
std::string measured_samples(const opened_case& o, const samples_case& c) {
  const value_formatter formatter = make_value_formatter(o.plan);
  std::FILE* stream = std::tmpfile();
  block_sink sink = make_block_sink(stream);
  // The callback holds sink, formatter and c by reference, so they must live until
  // finish_statistics has returned. Each sample is written as soon as it is handed over.
  statistics_wanted wanted{false, c.every, [&](const interval_sample& sample) {
                             write_sample_row(sink, sample, formatter, c.format);
                             return true;
                           }};
  statistics_totals totals;
  const block_consumer consumer = make_statistics_consumer(o.plan, o.input.header, wanted, totals);
  const std::size_t size = record_size(o.input.header);
  const auto* records = reinterpret_cast<const unsigned char*>(o.bytes.data() + o.header_bytes);
  // The 4096 given to start is the largest block the loop below hands to process.
  consumer.start({1, 4096}, 1);
  const auto total = static_cast<std::size_t>(o.input.records);
  // In blocks of 4096 records, as the engine hands them on.
  for (std::size_t first = 0; first < total; first += 4096) {
    // 66000 records make 16 full blocks and a last one of 464. Each block is delivered before the
    // next is processed, which keeps the samples in time order.
    const std::size_t count = std::min<std::size_t>(4096, total - first);
    // Unsigned arithmetic lets the stamps pass 2^31 - 1 without signed overflow: from 2147453647,
    // the block at record 32768 starts at 2147486415.
    const auto stamp =
        static_cast<std::uint32_t>(c.start) + static_cast<std::uint32_t>(first) * c.interval;
    consumer.process({records + first * size, count, first, stamp}, 0, 0);
    EXPECT_TRUE(consumer.deliver(0));
  }
  // This can still hand samples to the callback, so it has to run before sink_text flushes and
  // closes the stream.
  finish_statistics(totals, wanted);
  return sink_text(stream, sink);
}

// Where a value's text comes from: formatted attaches no tables, filled_as_met attaches them and
// lets the row writer fill them, filled_first fills them before any row is written. All three must
// give the same bytes.
enum class texts { formatted, filled_as_met, filled_first };

// The same as rows of the records' texts.
std::string rows_of_samples(const opened_case& o, const samples_case& c,
                            const single_record_samples& samples, texts how) {
  value_formatter formatter = make_value_formatter(o.plan);
  row_layout layout = make_row_layout(o.input.header, o.plan, c.format);
  // This pointer makes the rows sample rows. The layout does not own the samples, so they must
  // outlive the formatting calls below.
  layout.samples = &samples;
  const auto count = static_cast<std::size_t>(o.input.records);
  // The row writers get a bare pointer and return the end of what they wrote, so room for the
  // longest possible rows has to exist up front, with 16 bytes more for each. The text is cut to
  // its real length at the end.
  std::string text(count * (row_length_bound(layout, formatter) + 16), '\0');
  const auto* records = reinterpret_cast<const unsigned char*>(o.bytes.data() + o.header_bytes);
  char* end = nullptr;
  if (how == texts::filled_first) {
    // The tables must be attached before they are filled, and filled before format_csv_rows; the
    // other branch calls the variant that copes with missing texts.
    attach_text_tables(formatter);
    fill_text_tables(formatter, 0, 1);
    end = format_csv_rows(layout, formatter, records, count, static_cast<std::uint32_t>(c.start),
                          c.interval, text.data());
  } else {
    if (how == texts::filled_as_met) {
      attach_text_tables(formatter);
    }
    end = format_csv_rows_filling(layout, formatter, records, count,
                                  static_cast<std::uint32_t>(c.start), c.interval, text.data());
  }
  text.resize(static_cast<std::size_t>(end - text.data()));
  return text;
}

TEST(single_record_samples, the_same_bytes_as_the_samples_measured) {
  channel_table table;
  // fmemopen takes a non-const pointer, but mode "r" only reads the string. The size leaves out
  // the terminating null, so the loader sees just the text.
  std::FILE* cal = fmemopen(const_cast<char*>(calibration.data()), calibration.size(), "r");
  load_calibration_stream(cal, "CAL", {"S"}, table, ignore);
  std::fclose(cal);
  const std::vector<samples_case> cases = {
      {"every second, records a second apart", 568000000, 1, 1, {}},
      {"ISO time and semicolons", 568000000, 1, 1, {';', header_lines::block, time_column::iso}},
      {"intervals shorter than the records' spacing", 568000003, 5, 3, {}},
      {"intervals as long, starts between records", 568000030, 60, 60, {}},
      {"stamps that wrap past 2^31 - 1", 2147483647 - 30000, 1, 1, {}},
      {"the same in ISO time",
       2147483647 - 30000,
       1,
       1,
       {',', header_lines::block, time_column::iso}},
      {"raw counts: every mean printed apart", 568000000, 1, 1, {}, true},
  };
  for (const samples_case& c : cases) {
    opened_case o;
    open_case(o, c, table);
    ASSERT_EQ(o.input.records, 66000) << c.name;
    const value_formatter formatter = make_value_formatter(o.plan);
    // The cap on how many means may be kept apart. Raw counts need 65536 for each column, while
    // the calibrated columns stay well below 4096.
    const std::size_t most_other = c.raw ? 65536 * o.plan.columns.size() : 4096;
    const std::optional<single_record_samples> samples =
        single_record_sample_texts(o.plan, formatter, c.every, most_other);
    ASSERT_TRUE(samples.has_value()) << c.name;
    // The -0 column's count 0, and every raw count, print their means apart.
    const std::size_t marked = c.raw ? 65536 : 1;
    EXPECT_EQ(samples->means[1].size(), marked) << c.name;
    EXPECT_EQ(samples->means[0].size(), c.raw ? 65536 : 0) << c.name;
    const std::string expected = measured_samples(o, c);
    // One row for each record, also where intervals are shorter than the spacing: 66000 records 5
    // s apart span about 110000 intervals of 3 s, and the empty ones give no row.
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 66000) << c.name;
    for (const texts how : {texts::formatted, texts::filled_as_met, texts::filled_first}) {
      const std::string got = rows_of_samples(o, c, *samples, how);
      // Compared as a bool so that a failure prints the first 200 characters of each text instead
      // of megabytes.
      EXPECT_TRUE(got == expected) << c.name << ", texts " << static_cast<int>(how) << ": "
                                   << got.substr(0, 200) << "\nagainst\n"
                                   << expected.substr(0, 200);
    }
  }
}

TEST(single_record_samples, none_where_too_many_means_print_apart) {
  channel_table table;
  std::FILE* cal = fmemopen(const_cast<char*>(calibration.data()), calibration.size(), "r");
  load_calibration_stream(cal, "CAL", {"S"}, table, ignore);
  std::fclose(cal);
  for (const bool raw : {false, true}) {
    opened_case o;
    open_case(o, {"", 568000000, 1, 1, {}, raw}, table);
    const value_formatter formatter = make_value_formatter(o.plan);
    // Raw counts print every mean apart; calibrated values only -0's.
    EXPECT_EQ(single_record_sample_texts(o.plan, formatter, 1).has_value(), !raw);
    // With a cap of 0 the single mean of the -0 column is already too many, so calibrated values
    // are refused too.
    EXPECT_EQ(single_record_sample_texts(o.plan, formatter, 1, 0).has_value(), false);
  }
}

// Each polynomial's means that print apart, found by measuring every count
// as an interval of its own (the plain way), against those the samples keep.
TEST(single_record_samples, the_means_apart_of_every_count_measured) {
  // c5 down to c0: zeros of either sign, overflow to either infinity,
  // subnormals, coefficients that are not finite.
  const std::vector<std::string> polynomials = {
      "0 0 0 0 -1 -0",
      "0 0 0 0 1 -0",
      "0 0 0 0 -0 -0",
      "-0 -0 -0 -0 -0 -0",
      "0 0 0 0 0 -0",
      "0 0 0 -1e-300 0 -0",
      "0 0 0 0 -5e-324 -0",
      "0 0 0 0 5e-324 0",
      "1e308 0 0 0 0 0",
      "-1e308 1e308 0 0 0 -0",
      "1e308 -1e308 1e308 -1e308 1e308 -1e308",
      "0 0 0 0 1.7e308 -1.7e308",
      "-2e-5 3e-4 -1e-3 2 -7 -0",
      "0 0 0 0 inf 0",
      "0 0 0 0 -inf -0",
      "0 0 0 -inf inf 1",
      "nan 0 0 0 0 1",
      "0 0 0 0 0 inf",
  };
  std::string text = "S\n";
  std::vector<std::uint8_t> channels;
  for (std::size_t i = 0; i < polynomials.size(); ++i) {
    char line[160];
    // Channel numbers are hexadecimal, so the tenth polynomial is channel 0A and the eighteenth
    // 12. The same number goes into channels, which keeps column c on polynomial c.
    std::snprintf(line, sizeof line, "%02zX POLYNOMIAL %02zX  %s V\n", i + 1, i + 1,
                  polynomials[i].c_str());
    text += line;
    channels.push_back(static_cast<std::uint8_t>(i + 1));
  }
  channel_table table;
  std::FILE* cal = fmemopen(text.data(), text.size(), "r");
  load_calibration_stream(cal, "CAL", {"S"}, table, ignore);
  std::fclose(cal);
  for (const bool raw : {false, true}) {
    // No records are needed: the plan comes from the header alone, and the counts to measure are
    // made below.
    const std::string bytes = testing::wod_bytes(568000000, 568000000, 1, channels, {});
    testing::temp_dir dir;
    testing::write_file(dir.file("wd"), bytes);
    std::FILE* file = std::fopen(dir.file("wd").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const accepted_input input = accept_wod_header(file, "wd", false, ignore);
    std::fclose(file);
    column_choice choice;
    choice.raw = raw;
    const column_plan plan = make_column_plan(input.header, table, ignore, choice);
    ASSERT_EQ(plan.columns.size(), polynomials.size());
    const value_formatter formatter = make_value_formatter(plan);
    // The cap allows every count of every column, so the samples can't be refused for their
    // number, even with raw counts.
    const std::optional<single_record_samples> samples =
        single_record_sample_texts(plan, formatter, 1, 65536 * polynomials.size());
    ASSERT_TRUE(samples.has_value());
    for (std::size_t c = 0; c < plan.columns.size(); ++c) {
      // A kernel for this column alone, reading position 0 of two-byte records. Record n holds
      // count n, low byte first: 258 is stored as 2, 1.
      column_sources one;
      one.raw = plan.sources.raw;
      one.positions = {0};
      one.coefficients = {plan.sources.coefficients[c]};
      const statistics_kernel kernel = make_statistics_kernel(one, false);
      std::vector<unsigned char> records(2 * 65536);
      for (std::size_t n = 0; n < 65536; ++n) {
        records[2 * n] = static_cast<unsigned char>(n & 0xFF);
        records[2 * n + 1] = static_cast<unsigned char>(n >> 8);
      }
      // With every length 1, cells[n] holds the figures of count n alone, and its min is the value
      // itself.
      const std::vector<std::size_t> lengths(65536, 1);
      std::vector<sample_cell> cells(65536);
      measure_cells(kernel, records.data(), 2, lengths.data(), lengths.size(), cells.data());
      std::vector<std::pair<std::uint16_t, std::uint64_t>> expected;
      for (std::size_t n = 0; n < 65536; ++n) {
        const double mean = cell_mean(cells[n], 1);
        // Bits are compared because == would take -0 for 0 and would find a nan unequal to itself.
        if (raw ||
            std::bit_cast<std::uint64_t>(mean) != std::bit_cast<std::uint64_t>(cells[n].min)) {
          expected.emplace_back(static_cast<std::uint16_t>(n), std::bit_cast<std::uint64_t>(mean));
        }
      }
      std::vector<std::pair<std::uint16_t, std::uint64_t>> got;
      for (const auto& [count, mean] : samples->means[c]) {
        got.emplace_back(count, std::bit_cast<std::uint64_t>(mean));
        // The bitmap has 64 counts to a word: count 130 is bit 2 of word 2. Each mean kept must
        // have its bit set.
        EXPECT_TRUE(samples->other_mean[c][count >> 6] >> (count & 63) & 1);
      }
      // expected was built by rising count, so the kept means must be in that order too.
      EXPECT_EQ(got, expected) << polynomials[c] << (raw ? ", raw" : "");
    }
  }
}

// End to end: the samples of a long file, every second, on one thread and
// on several, as rows of the records' texts three times, and the same bytes
// as the samples of a run that also checks limits (which measures them).
TEST(single_record_samples, a_long_file_every_second_end_to_end) {
  testing::temp_dir dir;
  testing::write_file(dir.file("cal"), calibration);
  testing::write_file(dir.file("L"), "01 - - 40 50\n");
  // Channel 02 is left out: its value at count 0 prints "-0" but its mean "0", so repeating the
  // value three times would not give the sample's row.
  testing::write_file(dir.file("wd"), testing::wod_bytes(568000000, 568000000, 1, {1, 3, 4, 5, 6},
                                                         every_count_records()));
  const std::vector<std::string> common = {"-s", "S", "-c", "cal", "--csv-header=none"};
  // Each run writes the same out.csv, so its text is returned before another run replaces it.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    const testing::program_result result = testing::run_kalvero(dir.path, args);
    EXPECT_TRUE(result.status == 0 || result.status == 3) << result.err;
    return testing::read_file(dir.file("out.csv"));
  };
  // Each row's values three times.
  const std::string rows = run({"-o", "out.csv", "wd"});
  std::string expected;
  for (std::size_t at = 0; at < rows.size();) {
    const std::size_t end = rows.find('\n', at);
    std::size_t field = rows.find(',', at);
    expected.append(rows, at, field - at);
    while (field < end) {
      // The minimum ends the row's last field at the line break, whether the next comma is in a
      // later row or find returns npos, the largest value. Each copy takes its leading comma
      // along: "t,1,2" becomes "t,1,1,1,2,2,2".
      const std::size_t next = std::min(rows.find(',', field + 1), end);
      for (int k = 0; k < 3; ++k) {
        expected.append(rows, field, next - field);
      }
      field = next;
    }
    expected.push_back('\n');
    at = end + 1;
  }
  // Without this count, two empty outputs would pass as equal.
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 66000);
  for (const std::string threads : {"--threads=1", "--threads=4"}) {
    EXPECT_TRUE(run({threads, "--every=1", "-o", "out.csv", "wd"}) == expected) << threads;
    EXPECT_TRUE(run({threads, "--every=1", "--limits=L", "--limits-report=/dev/null", "-o",
                     "out.csv", "wd"}) == expected)
        << threads;
  }
}

}  // namespace
}  // namespace kalvero
