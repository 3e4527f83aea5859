/*
 * Checks the CSV text of a conversion character by character: the header lines written through a
 * block_sink, and the rows that format_csv_rows prints from packed 16-bit counts. A plan of
 * columns gives a value_formatter, which may have text tables attached and filled; the text must
 * be the same with them as without. The row functions write into a buffer the caller has sized
 * with row_length_bound and return the end of what they wrote. The last test covers a sink whose
 * stream refuses data.
 */
#include "rows/csv_rows.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>

#include "csv/csv_header.hpp"
#include "format/table_sample.hpp"
#include "output/block_sink.hpp"

namespace kalvero {
namespace {

// What the sink writes (a real file: the sink makes its stream unbuffered).
struct captured_output {
  std::FILE* stream = std::tmpfile();
  // Flushing comes first, because the sink can hold text back and ftell would then give too short
  // a length; the rewind is needed to turn from writing to reading. The stream is closed at the
  // end, so finish works once and each case opens its own output.
  std::string finish(block_sink& sink) {
    EXPECT_TRUE(flush_sink(sink));
    std::string text(static_cast<std::size_t>(std::ftell(stream)), '\0');
    std::rewind(stream);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), stream), text.size());
    std::fclose(stream);
    return text;
  }
};

wod_header make_header(std::int32_t start, std::int32_t end, std::size_t channels) {
  wod_header header;
  header.start_time = start;
  header.end_time = end;
  header.interval = 60;
  header.channel_count = static_cast<std::uint8_t>(channels);
  return header;
}

std::string record_bytes(const std::vector<std::uint16_t>& counts) {
  std::string bytes;
  for (const std::uint16_t count : counts) {
    // The low byte comes first, as the row functions read it: 250 becomes FA 00 and 65535 becomes
    // FF FF.
    bytes.push_back(static_cast<char>(count & 0xFF));
    bytes.push_back(static_cast<char>(count >> 8));
  }
  return bytes;
}

// Each column's sample at its own place in the record, as in a plan of every channel.
column_plan in_record_order(column_plan plan) {
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    plan.columns[i].position = i;
  }
  return plan;
}

std::string rows(const column_plan& plan, const value_formatter& formatter,
                 const std::string& bytes, std::size_t records, std::uint32_t time_stamp,
                 std::uint16_t interval, const csv_format& format = {}) {
  // The channel count is worked out from the data: 8 bytes in 2 records are 2 counts each. So
  // records must not be 0, and bytes must hold whole records of one count per column.
  const row_layout layout =
      make_row_layout(make_header(0, 0, bytes.size() / records / 2), in_record_order(plan), format);
  std::string text(records * (row_length_bound(formatter) + 16), '\0');
  const char* end =
      format_csv_rows(layout, formatter, reinterpret_cast<const unsigned char*>(bytes.data()),
                      records, time_stamp, interval, text.data());
  text.resize(static_cast<std::size_t>(end - text.data()));
  return text;
}

// Coefficients run from the constant term up, so this is 0 + 1 * count: each count comes out as
// itself, with six decimals where the column is not marked raw.
const std::array<double, 6> raw_counts{0, 1, 0, 0, 0, 0};

TEST(csv_layout, header_lines_from_the_plan) {
  column_plan plan;
  plan.columns = {{0x0A, "Unknown0A", "counts", raw_counts, true},
                  {0x3A, "BATT VOLTAGE", "V", {0.0, 0.02, 0, 0, 0, 0}},
                  {0x0A, "Unknown0A", "counts", raw_counts, true},
                  {0xFF, "SW \"ON\"", "\"a\",b", raw_counts}};
  captured_output output;
  block_sink sink = make_block_sink(output.stream);
  // Quotes inside a file name, column name or unit are doubled, and the comma in "a",b stays
  // inside its quoted cell. The units and channel lines open with an empty cell to stand over the
  // time stamps, and channels print in decimal, 0x3A as 58.
  write_csv_header(sink, "wd\"1", make_header(568000000, 568000600, 4), plan);
  EXPECT_EQ(output.finish(sink),
            "\"Converted from file wd\"\"1 by KALVERO 0.03\"\n"
            "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
            "\"End time:\",568000600,Fri Jan 01 01:56:40 1988 UTC\n"
            ",\"counts\",\"V\",\"counts\",\"\"\"a\"\",b\"\n"
            ",10,58,10,255\n"
            "\"Timestamp\",\"Unknown0A\",\"BATT VOLTAGE\",\"Unknown0A\",\"SW \"\"ON\"\"\"\n");
}

TEST(csv_layout, rows_carry_the_time_stamps_and_every_column) {
  column_plan plan;
  plan.columns = {{7, "", "", raw_counts}, {0x3A, "", "", {0.0, 0.02, 0, 0, 0, 0}}};
  const value_formatter formatter = make_value_formatter(plan);
  EXPECT_EQ(rows(plan, formatter, record_bytes({0, 250, 65535, 1}), 2, 568000000, 60),
            "568000000,0.000000,5.000000\n568000060,65535.000000,0.020000\n");
  // The time stamp wraps modulo 2^32 and prints as a signed 32-bit number.
  EXPECT_EQ(rows(plan, formatter, record_bytes({1, 0, 2, 0}), 2, 2147483647u, 1),
            "2147483647,1.000000,0.000000\n-2147483648,2.000000,0.000000\n");
}

// The derived channels' values follow each row's columns as printf's "%lf"
// writes them, the table and the plain formatter alike.
TEST(csv_layout, a_tail_of_values_follows_each_row) {
  column_plan plan;
  plan.columns = {{7, "", "", raw_counts}};
  value_formatter tabled = make_value_formatter(plan);
  attach_text_tables(tabled);
  fill_text_tables(tabled, 0, 1);
  // A tail's values lie column by column, while the counts lie record by record: row r of column c
  // is values[c * 2 + r]. The first row so gets 1.5, NaN, -2.0000005, -1e300 and 0.5, the second
  // the values between them.
  const double values[] = {1.5,  -0.0,   std::nan(""), 1e20, -2.0000005,
                           1e-7, -1e300, INFINITY,     0.5,  123456.7890125};
  const row_tail tail{values, 2, 5};  // five columns of two rows
  csv_format format;
  format.delimiter = ';';
  for (const bool with_tables : {true, false}) {
    const value_formatter* formatter = with_tables ? &tabled : nullptr;
    const value_formatter plain = make_value_formatter(plan);
    const value_formatter& used = formatter != nullptr ? *formatter : plain;
    const row_layout layout = make_row_layout(make_header(0, 0, 1), in_record_order(plan), format);
    // The tail needs room of its own: -1e300 alone prints as 309 characters, a sign, 301 digits,
    // the point and six decimals.
    std::string text(2 * (row_length_bound(used) + row_tail_length_bound(5, false, false) + 16), '\0');
    const std::string bytes = record_bytes({3, 4});
    const char* end =
        format_csv_rows(layout, used, reinterpret_cast<const unsigned char*>(bytes.data()), 2, 100,
                        60, text.data(), tail);
    text.resize(static_cast<std::size_t>(end - text.data()));
    std::string expected;
    for (std::size_t r = 0; r < 2; ++r) {
      char field[400];
      std::snprintf(field, sizeof field, "%u;%lf", unsigned(100 + 60 * r), double(3 + r));
      expected += field;
      for (std::size_t c = 0; c < 5; ++c) {
        std::snprintf(field, sizeof field, ";%lf", values[c * 2 + r]);
        expected += field;
      }
      expected += "\n";
    }
    EXPECT_EQ(text, expected) << (formatter != nullptr ? "tables" : "plain");
  }
}

// A tail is short where "%lf" writes each value in short_fixed6_length.
TEST(csv_layout, a_tail_is_short_below_two_to_the_32) {
  const struct {
    double value;
    bool is_short;
  } rows[] = {{0.0, true},           {-4294967295.999999, true}, {4294967296.0, false},
              {-4294967296.0, false}, {NAN, true},                {INFINITY, false},
              {1e-300, true}};
  for (const auto& row : rows) {
    // The 1.0 is short by itself, so the answer hangs on the second value. The limit is by size
    // and not by printed length: infinity prints in a few letters and still is not short, while
    // NaN is.
    const double values[] = {1.0, row.value};
    const std::size_t which[] = {0, 1};
    EXPECT_EQ(row_tail_is_short({values, 1, 2, which}), row.is_short) << row.value;
    char text[400];
    if (row.is_short && std::isfinite(row.value)) {
      EXPECT_LE(std::snprintf(text, sizeof text, "%lf", row.value),
                static_cast<int>(short_fixed6_length));
    }
  }
}

TEST(csv_layout, every_channel_kind_matches_the_reference_conversion) {
  // More polynomials than get text tables, values too long for a cached slot,
  // and the raw-count identity: all must print as "%lf" would, filled as met.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> coefficient(-3.0, 3.0);
  column_plan plan;
  for (int n = 0; n < 40; ++n) {
    // Odd n keep the identity, so half of the forty columns print plain counts; even n get a
    // random polynomial.
    std::array<double, 6> c = raw_counts;
    if (n % 2 == 0) {
      for (int k = 0; k < 6; ++k) {
        // A count reaches 65535, so each further power can add nearly five decades. Taking four
        // back per power keeps the terms within a few decades of one another for large counts, and
        // n % 7 then scales the polynomial as a whole.
        c[k] = coefficient(random) * std::pow(10.0, n % 7 - 4 * k);
      }
    }
    plan.columns.push_back({static_cast<std::uint8_t>(n), "C", "u", c});
  }
  value_formatter formatter = make_value_formatter(plan);
  attach_text_tables(formatter);
  std::string expected;
  std::vector<std::uint16_t> counts;
  for (int row = 0; row < 3000; ++row) {
    expected += std::to_string(568000000 + row);
    for (const plan_column& column : plan.columns) {
      counts.push_back(row % 3 == 0 ? static_cast<std::uint16_t>(row)
                                    : static_cast<std::uint16_t>(random()));
      char value[400];
      std::snprintf(value, sizeof value, "%lf",
                    evaluate_calibration(column.coefficients, counts.back()));
      expected.append(",").append(value);
    }
    expected += "\n";
  }
  const std::string bytes = record_bytes(counts);
  std::string text(3000 * (row_length_bound(formatter) + 16), '\0');
  const row_layout layout =
      make_row_layout(make_header(0, 0, plan.columns.size()), in_record_order(plan));
  const char* end = format_csv_rows_filling(layout, formatter,
                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                            3000, 568000000, 1, text.data());
  text.resize(static_cast<std::size_t>(end - text.data()));
  EXPECT_TRUE(text == expected);
  EXPECT_TRUE(rows(plan, formatter, bytes, 3000, 568000000, 1) == expected);
}

TEST(csv_layout, header_lines_and_rows_in_every_layout) {
  column_plan plan;
  // TEMP is -40 + 0.5 * count, so 100 gives 10 and 0 gives -40. The name N;1 contains the
  // semicolon used as a delimiter below and is kept whole by its quotes.
  plan.columns = {{7, "TEMP", "C", {-40, 0.5, 0, 0, 0, 0}}, {9, "N;1", "counts", raw_counts}};
  const wod_header header = make_header(568000000, 568000060, 2);
  const std::string bytes = record_bytes({100, 3, 0, 65535});
  struct layout_case {
    const char* name;
    csv_format format;
    std::string header_text;
    std::string row_text;
  };
  const std::string block_lines =
      "\"Converted from file wd by KALVERO 0.03\"\n"
      "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
      "\"End time:\",568000060,Fri Jan 01 01:47:40 1988 UTC\n"
      ",\"C\",\"counts\"\n,7,9\n\"Timestamp\",\"TEMP\",\"N;1\"\n";
  const std::string plain_rows =
      "568000000,10.000000,3.000000\n568000060,-40.000000,65535.000000\n";
  // Fields left out of a csv_format keep their defaults: comma, full header block, time stamps in
  // seconds. The delimiter does not touch the first line, which is a single cell, and ISO time
  // changes the rows alone; the header's start and end lines stay as they were.
  const std::vector<layout_case> cases = {
      {"default", {}, block_lines, plain_rows},
      {"names only", {',', header_lines::names}, "\"Timestamp\",\"TEMP\",\"N;1\"\n", plain_rows},
      {"no header", {',', header_lines::none}, "", plain_rows},
      {"semicolons",
       {';'},
       "\"Converted from file wd by KALVERO 0.03\"\n"
       "\"Start time:\";568000000;Fri Jan 01 01:46:40 1988 UTC\n"
       "\"End time:\";568000060;Fri Jan 01 01:47:40 1988 UTC\n"
       ";\"C\";\"counts\"\n;7;9\n\"Timestamp\";\"TEMP\";\"N;1\"\n",
       "568000000;10.000000;3.000000\n568000060;-40.000000;65535.000000\n"},
      {"tabs, names only",
       {'\t', header_lines::names},
       "\"Timestamp\"\t\"TEMP\"\t\"N;1\"\n",
       "568000000\t10.000000\t3.000000\n568000060\t-40.000000\t65535.000000\n"},
      {"ISO time",
       {',', header_lines::block, time_column::iso},
       block_lines,
       "1988-01-01T01:46:40Z,10.000000,3.000000\n1988-01-01T01:47:40Z,-40.000000,65535.000000\n"},
  };
  const value_formatter formatter = make_value_formatter(plan);
  for (const layout_case& c : cases) {
    captured_output output;
    block_sink sink = make_block_sink(output.stream);
    write_csv_header(sink, "wd", header, plan, c.format);
    EXPECT_EQ(output.finish(sink), c.header_text) << c.name;
    EXPECT_EQ(rows(plan, formatter, bytes, 2, 568000000, 60, c.format), c.row_text) << c.name;
  }
}

TEST(csv_layout, raw_counts_are_integers) {
  column_plan plan;
  // The last flag makes the column print its count as it is: the coefficients -40 and 0.5 are not
  // applied, so 250 prints as 250 and not as 85.000000. With polynomials out of play both columns
  // share one format.
  plan.columns = {{7, "", "counts", {-40, 0.5, 0, 0, 0, 0}, false, true},
                  {8, "", "counts", raw_counts, true, true}};
  value_formatter formatter = make_value_formatter(plan);
  EXPECT_EQ(formatter.formats.size(), 1u);  // one text for every raw count
  const std::string bytes = record_bytes({0, 65535, 250, 7});
  EXPECT_EQ(rows(plan, formatter, bytes, 2, 568000000, 1), "568000000,0,65535\n568000001,250,7\n");
  attach_text_tables(formatter);
  fill_text_tables(formatter, 0, 1);
  EXPECT_EQ(rows(plan, formatter, bytes, 2, 568000000, 1), "568000000,0,65535\n568000001,250,7\n");
}

// The tables are filled near the sample's counts: a margin either side,
// clamped to the counts; a format the sample never holds, whole. Counts
// spread over the whole range cover it, and then more records change nothing.
TEST(csv_layout, the_sample_narrows_what_the_tables_fill) {
  column_plan plan;
  plan.columns = {{1, "", "", {0.0, 0.5, 0, 0, 0, 0}},
                  {2, "", "", {1.0, 0.5, 0, 0, 0, 0}},
                  {3, "", "", {0.0, 0.5, 0, 0, 0, 0}}};
  value_formatter formatter = make_value_formatter(plan);
  ASSERT_EQ(formatter.formats.size(), 2u);  // columns 1 and 3 share a polynomial
  const row_layout layout =
      make_row_layout(make_header(0, 0, 3), in_record_order(plan), csv_format{});
  auto widen = [&](sample_ranges& ranges, const std::string& bytes) {
    // Three channels of two bytes make a record of 6. The result tells whether the sample already
    // covers all counts, so that reading more of it would change nothing.
    return widen_sample_ranges(ranges, formatter, layout.positions, layout.record_size,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size() / 6);
  };
  sample_ranges ranges = start_sample_ranges(formatter);
  EXPECT_FALSE(widen(ranges, record_bytes({5000, 100, 6000, 5500, 200, 9000})));
  fill_near_sample(formatter, ranges);
  // Columns 1 and 3 share this format, so it sees 5000, 6000, 5500 and 9000 and is filled from 904
  // to 13096.
  EXPECT_EQ(formatter.formats[0].fill_first, 5000 - 4096);
  EXPECT_EQ(formatter.formats[0].fill_last, 9000 + 4096);
  // Column 2 held 100 and 200; 100 - 4096 is below the smallest count and is cut to 0.
  EXPECT_EQ(formatter.formats[1].fill_first, 0);
  EXPECT_EQ(formatter.formats[1].fill_last, 200 + 4096);

  std::string spread;
  for (int r = 0; r < 200; ++r) {
    // 10 and 65530 lie within 4096 of the two ends, so with the margin the range reaches 0 and
    // 65535.
    const auto count = static_cast<std::uint16_t>(r % 2 == 0 ? 10 : 65530);
    spread += record_bytes({count, count, count});
  }
  sample_ranges covering = start_sample_ranges(formatter);
  EXPECT_TRUE(widen(covering, spread));
  value_formatter whole = make_value_formatter(plan);
  fill_near_sample(whole, covering);
  EXPECT_EQ(whole.formats[0].fill_first, 0);
  EXPECT_EQ(whole.formats[0].fill_last, 65535);

  value_formatter unsampled = make_value_formatter(plan);
  fill_near_sample(unsampled, start_sample_ranges(unsampled));
  EXPECT_EQ(unsampled.formats[1].fill_first, 0);
  EXPECT_EQ(unsampled.formats[1].fill_last, 65535);
}

TEST(block_sink, keeps_the_first_failure_with_its_errno) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  block_sink sink = make_block_sink(full);
  // The device refuses written data with ENOSPC. A text this short may wait in the sink, so the
  // failure is looked for after the flush.
  append_text(sink, "some text\n");
  EXPECT_FALSE(flush_sink(sink));
  EXPECT_TRUE(sink.failed);
  EXPECT_EQ(sink.error, ENOSPC);
  // The failure sticks: a later block is refused as well, so output cannot resume after a gap.
  EXPECT_FALSE(write_block(sink, "more", 4));
  std::fclose(full);
}

}  // namespace
}  // namespace kalvero
