/*
 * Checks the CSV writer's text byte for byte, and that it reports a stream that takes no data. A
 * test makes a writer on a stream, writes the header and then the rows; captured_output then
 * flushes the writer and reads the temporary file back. Expected values come either from literal
 * text or from the calibration polynomial printed with snprintf.
 */
#include "csv/csv_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace kalvero {
namespace {

// Collects what the writer writes (a real file: the writer makes its stream unbuffered).
struct captured_output {
  std::FILE* stream = std::tmpfile();
  // The flush must come first, because the size is taken from the stream position, which stands at
  // the end of the text only once everything is written. The stream is closed here, so this can be
  // called once and the writer must not be used afterwards.
  std::string finish(csv_writer& writer) {
    EXPECT_TRUE(flush_csv(writer));
    std::string text(static_cast<std::size_t>(std::ftell(stream)), '\0');
    std::rewind(stream);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), stream), text.size());
    std::fclose(stream);
    return text;
  }
};

wod_header make_header(std::int32_t start, std::int32_t end, std::vector<std::uint8_t> channels) {
  wod_header header;
  header.start_time = start;
  header.end_time = end;
  header.interval = 60;
  header.channel_count = static_cast<std::uint8_t>(channels.size());
  std::copy(channels.begin(), channels.end(), header.channels.begin());
  return header;
}

std::string reference_value(double value) {
  // The longest finite double prints 309 digits before the point; with sign, point, six decimals
  // and the ending zero that is 318 characters.
  char text[400];
  std::snprintf(text, sizeof text, "%lf", value);
  return text;
}

TEST(write_csv_header, six_lines_with_warnings_in_header_order) {
  channel_table table;
  table.entries[0x3A] = {"BATT VOLTAGE", {0.0, 0.02, 0, 0, 0, 0}, "V", true};
  std::string warnings;
  captured_output output;
  csv_writer writer = make_csv_writer(output.stream);
  // Channel 0A appears twice: it gets two columns but only one warning. Only 3A is calibrated, so
  // its count 250 prints as 250 * 0.02 = 5, and the others print their raw counts.
  write_csv_header(writer, "wd051300", make_header(568000000, 568000600, {0x0A, 0x3A, 0x0A, 0xFF}),
                   table, [&](const std::string& w) { warnings += w; });
  const std::uint16_t samples[] = {0, 250, 65535, 7};
  write_csv_row(writer, samples, samples, 568000000);
  EXPECT_EQ(output.finish(writer),
            "\"Converted from file wd051300 by KALVERO 0.03\"\n"
            "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
            "\"End time:\",568000600,Fri Jan 01 01:56:40 1988 UTC\n"
            ",\"counts\",\"V\",\"counts\",\"counts\"\n"
            ",10,58,10,255\n"
            "\"Timestamp\",\"Unknown0A\",\"BATT VOLTAGE\",\"Unknown0A\",\"UnknownFF\"\n"
            "568000000,0.000000,5.000000,65535.000000,7.000000\n");
  EXPECT_EQ(warnings, "Uncalibrated channel 0A\nUncalibrated channel FF\n");
}

TEST(write_csv_row, every_channel_kind_matches_the_reference_conversion) {
  // More calibrated channels than are given cached text, values too long for a
  // cached slot, and the raw-count identity: all must print as "%lf" would.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> coefficient(-3.0, 3.0);
  channel_table table;
  std::vector<std::uint8_t> channels;
  for (int n = 0; n < 40; ++n) {
    channels.push_back(static_cast<std::uint8_t>(n));
    // Odd channels stay undefined and must print as raw counts.
    if (n % 2 == 0) {
      std::array<double, 6> c{};
      for (int k = 0; k < 6; ++k) {
        // Each higher power gets a coefficient 10000 times smaller, while the power itself grows
        // by up to 65535. For channel 6 the fifth coefficient reaches 3e-14 and 65535^5 is about
        // 1.2e24, so values can pass 1e10.
        c[k] = coefficient(random) * std::pow(10.0, n % 7 - 4 * k);
      }
      table.entries[n] = channel_record{std::string(1, 'C'), c, std::string(1, 'u'), true};
    }
  }
  captured_output output;
  csv_writer writer = make_csv_writer(output.stream);
  write_csv_header(writer, "f", make_header(568000000, 568000000, channels), table,
                   [](const std::string&) {});
  std::string expected;
  std::vector<std::uint16_t> samples(channels.size());
  for (int row = 0; row < 3000; ++row) {
    expected += std::to_string(568000000 + row);
    for (std::size_t i = 0; i < channels.size(); ++i) {
      // Every third row gives all channels the same count, and the other rows draw one for each
      // channel.
      samples[i] =
          row % 3 == 0 ? static_cast<std::uint16_t>(row) : static_cast<std::uint16_t>(random());
      expected.append(",").append(reference_value(
          evaluate_calibration(table.entries[channels[i]].coefficients, samples[i])));
    }
    expected += "\n";
    write_csv_row(writer, samples.data(), samples.data(), 568000000 + row);
  }
  const std::string text = output.finish(writer);
  // The column names are the last header line, so the rows start after the newline that follows
  // them.
  const std::size_t rows_start = text.find("\"Timestamp\"");
  ASSERT_NE(rows_start, std::string::npos);
  EXPECT_EQ(text.substr(text.find('\n', rows_start) + 1), expected);
}

TEST(flush_csv, reports_a_short_write) {
  // On Linux this device opens normally but fails every write for lack of space, so the error
  // appears only when the writer's data reaches the stream.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  csv_writer writer = make_csv_writer(full);
  channel_table table;
  write_csv_header(writer, "f", make_header(568000000, 568000000, {1}), table,
                   [](const std::string&) {});
  EXPECT_FALSE(flush_csv(writer));
  EXPECT_TRUE(writer.failed);
  std::fclose(full);
}

}  // namespace
}  // namespace kalvero
