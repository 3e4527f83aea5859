// The CSV rows must carry exactly what a plain conversion prints: the
// polynomial by Horner's rule, formatted with snprintf("%lf"), whatever text
// the writer caches or skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "calibration/calibration_loader.hpp"
#include "csv/csv_writer.hpp"

namespace kalvero {
namespace {

std::string reference_value(const std::array<double, 6>& c, std::uint16_t raw) {
  const double x = raw;
  // The order of operations is part of the reference: each step rounds, so an algebraically equal
  // form could differ in the last bits and print another sixth decimal. The constant is added
  // last.
  const double value = x * (c[1] + x * (c[2] + x * (c[3] + x * (c[4] + x * (c[5] + 0.0))))) + c[0];
  char text[400];
  std::snprintf(text, sizeof text, "%lf", value);
  return text;
}

// Flushes, reads the whole file back and drops the six header lines, leaving the rows alone. It
// closes the stream, so it must be the last use of both writer and stream.
std::string csv_rows(csv_writer& writer, std::FILE* stream) {
  EXPECT_TRUE(flush_csv(writer));
  std::string text(static_cast<std::size_t>(std::ftell(stream)), '\0');
  std::rewind(stream);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), stream), text.size());
  std::fclose(stream);
  std::size_t start = 0;
  for (int line = 0; line < 6; ++line) {
    start = text.find('\n', start) + 1;
  }
  return text.substr(start);
}

TEST(fast_path, every_count_of_hard_and_random_channels_matches_the_reference) {
  // The eight hard channels aim at single dangers: ties in rounding, a sign kept on a value that
  // rounds to zero, texts of great length, and results that are not finite. For TIES, count 1
  // gives 0.0078125, which lies exactly between two sixth decimals and prints as 0.007812.
  std::string calibration =
      "HARD\n"
      "01 TIES           0.0 0.0078125 0.0 t\n"  // x/128: exact ties at the 7th decimal
      "02 NEG ZERO       -1e-9 0 0 n\n"          // prints -0.000000 for every count
      "03 HUGE           1e10 0 0 0 0 0 h\n"     // too long for a cached slot
      "04 OVERFLOW       1e300 0 0 0 0 0 o\n"    // inf from 1 upwards
      "05 TINY           1e-300 1e-300 0 s\n"
      "06 NAN            inf -inf 0 0 0 0 q\n"  // inf - inf
      "07 RAW            0 1 0 r\n"             // the identity: raw counts
      "08 NEAR HALF      0 0 0 0 1.00000049999999997e-6 -0.5e-6 m\n";
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> mantissa(-9.99, 9.99);
  char line[200];
  // More calibrated channels than get cached text, in both line forms.
  for (int n = 0x10; n < 0x30; ++n) {
    // The factors shrink as the powers grow, so that no term drowns the others at high counts. In
    // the six-number form the fifth power has 1e-22, and 65535^5 is about 1.2e24, which gives
    // about 120; the linear term has 1e-3 and gives about 66, next to a constant scaled by 100.
    if (n % 2 == 0) {
      std::snprintf(line, sizeof line,
                    "%02X RANDOM %02X      %.17g %.17g %.17g %.17g %.17g %.17g u\n", n, n,
                    mantissa(random) * 1e-22, mantissa(random) * 1e-17, mantissa(random) * 1e-13,
                    mantissa(random) * 1e-8, mantissa(random) * 1e-3, mantissa(random) * 100);
    } else {
      std::snprintf(line, sizeof line, "%02X RANDOM %02X      %.17g %.17g %.17g v\n", n, n,
                    mantissa(random) * 100, mantissa(random) * 1e-2, mantissa(random) * 1e-7);
    }
    calibration += line;
  }
  channel_table table;
  const std::vector<std::string> subsystems{"HARD"};
  bool in_section = false;
  std::size_t pos = 0;
  // Lines are applied in order because in_section carries over from one call to the next: the HARD
  // line has to be seen before its channels. Each piece keeps its newline, so the text must end
  // with one for the last search to succeed. A warning about any line fails the test.
  while (pos < calibration.size()) {
    const std::size_t end = calibration.find('\n', pos) + 1;
    apply_calibration_line(calibration.substr(pos, end - pos).c_str(), subsystems, in_section,
                           table, [](const std::string& w) { FAIL() << w; });
    pos = end;
  }
  wod_header header;
  // All rows carry this one stamp, so rows differ only in their values.
  header.start_time = header.end_time = 568000000;
  header.interval = 1;
  for (int n = 1; n <= 8; ++n) {
    // The count doubles as the next free index; after both loops it is 40, eight hard channels and
    // 32 random ones.
    header.channels[header.channel_count++] = static_cast<std::uint8_t>(n);
  }
  for (int n = 0x10; n < 0x30; ++n) {
    header.channels[header.channel_count++] = static_cast<std::uint8_t>(n);
  }
  for (int i = 0; i < header.channel_count; ++i) {
    // A channel whose line was not taken would leave its polynomial untested, so the test stops
    // here.
    ASSERT_TRUE(table.entries[header.channels[i]].defined) << i;
  }

  std::FILE* stream = std::tmpfile();
  csv_writer writer = make_csv_writer(stream);
  write_csv_header(writer, "f", header, table, [](const std::string&) {});
  std::string expected;
  std::vector<std::uint16_t> samples(header.channel_count);
  // Every count once in order, then again in another order once the texts are cached.
  for (int pass = 0; pass < 2; ++pass) {
    for (int count = 0; count < 65536; ++count) {
      const auto raw = static_cast<std::uint16_t>(pass == 0 ? count : count * 40503 + 7);
      expected += "568000000";
      for (int i = 0; i < header.channel_count; ++i) {
        samples[i] = raw;
        expected += ',';
        expected += reference_value(table.entries[header.channels[i]].coefficients, raw);
      }
      expected += '\n';
      write_csv_row(writer, samples.data(), samples.data(), 568000000);
    }
  }
  const std::string rows = csv_rows(writer, stream);
  // Both texts run to millions of values, so only the row with the first difference is shown. Its
  // start is just after the newline before the difference; in the first row rfind finds none, and
  // npos + 1 wraps to 0. If the output merely runs on past the expected text, the excerpt is
  // empty.
  if (rows != expected) {
    const auto difference =
        std::mismatch(rows.begin(), rows.end(), expected.begin(), expected.end());
    const std::size_t at = static_cast<std::size_t>(difference.second - expected.begin());
    const std::size_t row_start = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;
    FAIL() << "first difference in the row that should read\n" << expected.substr(row_start, 300);
  }
}

}  // namespace
}  // namespace kalvero
