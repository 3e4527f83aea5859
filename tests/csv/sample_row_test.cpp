// The samples' rows against printf's text of the same figures, with the
// counts' texts formatted each time and from tables filled as they are met.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "csv/summary_csv.hpp"
#include "output/block_sink.hpp"
#include "stats/run_statistics.hpp"

namespace kalvero {
namespace {

std::string printed(double value) {
  char text[400];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

struct row_case {
  std::string name;
  std::vector<std::uint16_t> min_counts;  // one a column
  std::vector<std::uint16_t> max_counts;
  std::uint64_t records;
};

TEST(write_sample_row, gives_the_figures_text_with_and_without_tables) {
  const std::vector<column_value> columns = {
      {{-40.0, 0.5, 0, 0, 0, 0}, false},      // linear
      {{0, 1, 0, 0, 0, 0}, true},             // a raw count, printed as a whole number
      {{3.25, 0.001, 1e-7, 0, 0, 0}, false},  // quadratic
      {{0, 1, 0, 0, 0, 0}, false}};           // the count as a value
  const std::vector<row_case> cases = {
      {"one record: every figure one value", {10, 20, 30, 40}, {10, 20, 30, 40}, 1},
      {"two records, apart", {10, 20, 30, 40}, {11, 25, 65535, 41}, 2},
      {"three records, one value", {7, 7, 7, 7}, {7, 7, 7, 7}, 3},
      {"zero counts", {0, 0, 0, 0}, {0, 1, 0, 2}, 2}};
  for (const bool tables : {false, true}) {
    value_formatter formatter = make_value_formatter(columns);
    if (tables) {
      attach_text_tables(formatter);
    }
    for (const row_case& r : cases) {
      interval_sample sample;
      sample.start = 1780272000;
      sample.records = r.records;
      std::string expected = std::to_string(sample.start);
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const double low = evaluate_calibration(columns[c].coefficients, r.min_counts[c]);
        const double high = evaluate_calibration(columns[c].coefficients, r.max_counts[c]);
        // As the records would sum: the lowest once, the highest the rest.
        double sum = 0;
        double lost = 0;
        add_compensated(sum, lost, low);
        for (std::uint64_t k = 1; k < r.records; ++k) {
          add_compensated(sum, lost, high);
        }
        sample.cells.push_back({low, high, sum, lost, r.min_counts[c], r.max_counts[c]});
        auto text = [&](std::uint16_t count, double value) {
          return columns[c].count_text ? std::to_string(count) : printed(value);
        };
        expected.append(",").append(text(r.min_counts[c], low));
        expected.append(",").append(printed(cell_mean(sample.cells.back(), r.records)));
        expected.append(",").append(text(r.max_counts[c], high));
      }
      expected += "\n";
      std::FILE* stream = std::tmpfile();
      ASSERT_NE(stream, nullptr);
      {
        block_sink sink = make_block_sink(stream);
        // Twice: the second time the tables' slots are filled.
        write_sample_row(sink, sample, formatter, csv_format{});
        write_sample_row(sink, sample, formatter, csv_format{});
        ASSERT_TRUE(flush_sink(sink));
      }
      std::rewind(stream);
      std::string got;
      for (int ch = 0; (ch = std::fgetc(stream)) != EOF;) {
        got.push_back(static_cast<char>(ch));
      }
      std::fclose(stream);
      EXPECT_EQ(got, expected + expected) << r.name << (tables ? ", with tables" : "");
    }
  }
}

}  // namespace
}  // namespace kalvero
