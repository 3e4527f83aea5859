// Arbitrary calibration text and subsystem names, then CSV rows for channels
// 00 to FE with hard counts. Every value
// in the CSV must be exactly what snprintf("%lf") prints for the polynomial.
//
// Input layout: up to 9 subsystem names separated by '\n', then a 0 byte, then
// the calibration text.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "csv/csv_header.hpp"
#include "fuzz_streams.hpp"
#include "output/block_sink.hpp"
#include "plan/column_plan.hpp"
#include "rows/csv_rows.hpp"

namespace {

// Both ends of the 16-bit range and the steps where a sign bit appears: 128 sets it in the low
// byte, 32768 in the high byte, so reading either as signed would change the row.
constexpr std::uint16_t counts[] = {0, 1, 2, 127, 128, 1000, 32767, 32768, 65534, 65535};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  if (split == nullptr) {
    return 0;
  }
  std::vector<std::string> subsystems;
  std::string names(reinterpret_cast<const char*>(data), static_cast<std::size_t>(split - data));
  // At least one name comes out, an empty one if the input starts with the 0 byte. Without a
  // further newline, end is npos and substr clamps the huge length to the rest. Names after the
  // ninth are dropped.
  for (std::size_t start = 0; subsystems.size() < 9;) {
    const std::size_t end = names.find('\n', start);
    subsystems.push_back(names.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::size_t text_size = size - static_cast<std::size_t>(split + 1 - data);
  std::FILE* text = kalvero::fuzzing::memory_file(split + 1, text_size);
  kalvero::channel_table table;
  std::string warnings;
  kalvero::load_calibration_stream(text, "fuzz", subsystems, table,
                                   [&](const kalvero::warning& w) { warnings += w.text; });
  std::fclose(text);

  // The row formatting itself, with text tables from the first row.
  std::string csv;
  std::FILE* out = kalvero::fuzzing::string_output(csv);
  // Copied before the plan is given the table, so the expected values rest on the coefficients
  // exactly as loaded.
  const kalvero::channel_table loaded = table;
  kalvero::wod_header header;
  header.start_time = header.end_time = 568000000;
  header.interval = 1;
  header.channel_count = 255;
  for (int n = 0; n < 255; ++n) header.channels[n] = static_cast<std::uint8_t>(n);
  const kalvero::column_plan plan =
      kalvero::make_column_plan(header, table, [](const kalvero::warning&) {});
  kalvero::block_sink sink = kalvero::make_block_sink(out);
  kalvero::write_csv_header(sink, "fuzz", header, plan);
  kalvero::value_formatter formatter = kalvero::make_value_formatter(plan);
  kalvero::attach_text_tables(formatter);
  const kalvero::row_layout layout = kalvero::make_row_layout(header, plan);
  std::string record;
  for (int n = 0; n < 255; ++n) record += "  ";
  for (int pass = 0; pass < 2; ++pass) {  // the second pass reads the cached texts
    for (std::uint16_t count : counts) {
      for (int n = 0; n < 255; ++n) {
        // Low byte first: 1000 is 0x03E8 and is stored as E8 03. The assignments overwrite the
        // blanks that only gave the record its 510 bytes.
        record[2 * n] = static_cast<char>(count & 0xFF);
        record[2 * n + 1] = static_cast<char>(count >> 8);
      }
      char* const text = kalvero::reserve_text(sink, kalvero::row_length_bound(formatter) + 16);
      kalvero::commit_text(
          sink, kalvero::format_csv_rows_filling(
                    layout, formatter, reinterpret_cast<const unsigned char*>(record.data()), 1,
                    568000000, 1, text));
    }
  }
  if (!kalvero::flush_sink(sink)) {
    __builtin_trap();
  }
  // Closing pushes what stdio still buffers into csv, so the comparison has to come after it.
  std::fclose(out);

  std::string expected;
  // The longest double prints as a sign, 309 digits, a point and 6 decimals; with the comma and
  // the final 0 that is 319 bytes.
  char value[400];
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint16_t count : counts) {
      expected += "568000000";
      for (int n = 0; n < 255; ++n) {
        // An undefined channel prints its count, through the polynomial 0 + 1x: count 1000 gives
        // ",1000.000000".
        const auto& c = loaded.entries[n].defined ? loaded.entries[n].coefficients
                                                  : std::array<double, 6>{0, 1, 0, 0, 0, 0};
        const double x = count;
        // The order of operations matters, since another order can round differently and the texts
        // must match exactly. Adding 0.0 turns a c5 of -0.0 into +0.0.
        std::snprintf(value, sizeof value, ",%lf",
                      x * (c[1] + x * (c[2] + x * (c[3] + x * (c[4] + x * (c[5] + 0.0))))) + c[0]);
        expected += value;
      }
      expected += '\n';
    }
  std::size_t rows = 0;
  // Moves past the six header lines to the first row. The comparison then runs to the end of csv,
  // so a missing or extra row fails too.
  for (int line = 0; line < 6; ++line) rows = csv.find('\n', rows) + 1;
  if (csv.compare(rows, std::string::npos, expected) != 0) {
    __builtin_trap();
  }
  return 0;
}
