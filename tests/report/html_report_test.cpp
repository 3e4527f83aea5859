// The charts' numbers in a report page: written to the decimals a chart can
// show where that is exact enough, as the doubles they are where not. The
// events a page lists.
#include "report/html_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/time_text.hpp"

namespace kalvero {
namespace {

// A table cell holding the time t, as the page writes it.
std::string time_cell(std::int32_t t) {
  char text[32];
  std::string cell = ">";
  cell.append(text, format_iso_time(text, t));
  cell.push_back('<');
  return cell;
}

// A file from 568000000 to end, records interval seconds apart.
accepted_input input_of(std::int32_t end, std::uint16_t interval, std::uint8_t channels) {
  accepted_input input;
  input.header.start_time = 568000000;
  input.header.end_time = end;
  input.header.interval = interval;
  input.header.channel_count = channels;
  return input;
}

// The text of one column's rows in the page.
std::string rows_of(const std::string& page, const std::string& name) {
  std::string key = "{name: \"";
  key += name;
  key += '"';
  const std::size_t at = page.find(key);
  const std::size_t from = page.find("rows: [", at);
  const std::size_t to = page.find("]}", from);
  return at == std::string::npos ? "" : page.substr(from + 7, to - from - 7);
}

TEST(html_report, chart_numbers_as_fine_as_a_chart_shows_and_never_coarser_than_the_values) {
  accepted_input input = input_of(568000120, 60, 3);
  input.records = 2;
  column_plan plan;
  for (const std::string& name : std::vector<std::string>{"WIDE", "HUGE", "FLAT"}) {
    plan_column column;
    column.channel = static_cast<std::uint8_t>(plan.columns.size() + 1);
    column.name = name;
    column.units.push_back('u');
    column.coefficients = {0, 1, 0, 0, 0, 0};
    column.position = plan.columns.size();
    plan.columns.push_back(column);
    plan.sources.positions.push_back(column.position);
    plan.sources.coefficients.push_back(column.coefficients);
  }
  records_summary summary;
  summary.columns.resize(3);
  summary.records = 2;
  // Per column: the two intervals' lowest, highest and total (of one record).
  const std::vector<std::vector<sample_cell>> cells = {
      {{-195.88967860269233, -56.08613721064955, -195.0, 0, 0, 0},
       {-194.49564513696214, 34.17541788466382, -160.3202272522983, 0, 0, 0}},
      {{1e15 + 0.25, 1e15 + 0.5, 1e15 + 0.5, 0, 0, 0},
       {1e15 + 0.5, 1e15 + 0.75, 1e15 + 0.75, 0, 0, 0}},
      {{7.1, 7.1, 7.1, 0, 0, 0}, {7.1, 7.1, 7.1, 0, 0, 0}}};
  std::vector<interval_sample> samples(2);
  for (std::size_t i = 0; i < 2; ++i) {
    samples[i].start = 568000000 + 60 * static_cast<std::int64_t>(i);
    samples[i].records = 1;
    for (std::size_t c = 0; c < 3; ++c) {
      samples[i].cells.push_back(cells[c][i]);
    }
  }
  const std::string page = html_report({"wd", {"S"}, 60}, input, plan, summary, samples,
                                       make_value_formatter(plan), chart_library{});
  EXPECT_NE(page.find("const times = [568000000000,568000060000];"), std::string::npos);
  // A span of 230: a step of a thousandth is below a hundred-thousandth of it.
  EXPECT_EQ(rows_of(page, "WIDE"), "[-195.890,-195.000,-56.086],[-194.496,-160.320,34.175]");
  // Values near 1e15 that differ by a quarter: no fixed step is exact there.
  EXPECT_EQ(rows_of(page, "HUGE"),
            "[1000000000000000.2,1000000000000000.5,1000000000000000.5],"
            "[1000000000000000.5,1000000000000000.8,1000000000000000.8]");
  // Nothing to span: the values as they are.
  EXPECT_EQ(rows_of(page, "FLAT"), "[7.1,7.1,7.1],[7.1,7.1,7.1]");
}

// A flood of events is listed as far as a page can hold, and says so.
TEST(html_report, lists_the_first_thousand_events_and_how_many_there_are) {
  const accepted_input input = input_of(568010000, 1, 1);
  column_plan plan;
  plan_column column;
  column.channel = 0x3A;
  column.name = "BATT";
  column.coefficients = {0, 1, 0, 0, 0, 0};
  plan.columns.push_back(column);
  plan.sources.positions.push_back(0);
  plan.sources.coefficients.push_back(column.coefficients);
  records_summary summary;
  summary.columns.resize(1);
  for (const std::size_t events : {std::size_t{3}, std::size_t{1000}, std::size_t{1203}}) {
    // The run lists the first events it meets, and counts them all.
    limits_table limits;
    limits.channels[0x3A].emplace();
    limits.channels[0x3A]->texts[red_high] = "30";
    report_limits checked;
    checked.limits = &limits;
    for (std::size_t e = 0; e < std::min(events, most_listed_events); ++e) {
      checked.first_events.push_back({static_cast<std::int32_t>(568000000 + e), 0, 40,
                                      limit_class::normal, limit_class::red_high, red_high, 40.0});
    }
    checked.results.events = events;
    const std::string page = html_report({"wd", {"S"}, 60}, input, plan, summary, {},
                                         make_value_formatter(plan), chart_library{}, &checked);
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = page.find(">RED_HIGH<", at)) != std::string::npos; ++at) {
      ++rows;
    }
    EXPECT_EQ(rows, std::min<std::size_t>(events, 1000)) << events;
    EXPECT_EQ(page.find("The first 1000 of 1203 events") != std::string::npos, events == 1203)
        << events;
    // In time order: the last listed is the thousandth, the next is not.
    const auto last = static_cast<std::int32_t>(568000000 + std::min<std::size_t>(events, 1000));
    EXPECT_NE(page.find(time_cell(last - 1)), std::string::npos) << events;
    EXPECT_EQ(page.find(time_cell(last)), std::string::npos) << events;
  }
}

// How many times text occurs in page.
std::size_t count_of(const std::string& page, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = page.find(text, at)) != std::string::npos; at += text.size()) {
    ++n;
  }
  return n;
}

// A name or units from a file reach the page's script as the text they are
// (the script shows them as text), in a literal that cannot end the script or
// open a comment; the page's markup has them escaped once.
TEST(html_report, texts_from_a_file_reach_the_script_as_they_are_and_the_markup_escaped_once) {
  struct text_case {
    std::string raw;
    std::string literal;  // in the page's script
    std::string markup;   // in the chart's heading, after "10 "
  };
  const std::vector<text_case> cases = {
      {"</script>", R"("\u003c/script>")", "&lt;/script&gt;"},
      {"<!--", R"("\u003c!--")", "&lt;!--"},
      {"&amp;", R"("&amp;")", "&amp;amp;"},
      {R"("'x)", R"("\"'x")", "&quot;&#39;x"},
      {R"(a\b)", R"("a\\b")", R"(a\b)"},
      {"__proto__", R"("__proto__")", "__proto__"},
  };
  const accepted_input input = input_of(568000120, 60, 1);
  for (const text_case& text : cases) {
    column_plan plan;
    plan_column column;
    column.channel = 0x10;
    column.name = text.raw;
    column.units = text.raw;
    column.coefficients = {0, 1, 0, 0, 0, 0};
    plan.columns.push_back(column);
    plan.sources.positions.push_back(0);
    plan.sources.coefficients.push_back(column.coefficients);
    records_summary summary;
    summary.columns.resize(1);
    const std::string page = html_report({"wd", {"S"}, 60}, input, plan, summary, {},
                                         make_value_formatter(plan), chart_library{});
    EXPECT_NE(page.find("{name: " + text.literal + ", units: " + text.literal + ","),
              std::string::npos)
        << text.raw;
    EXPECT_NE(page.find("<h3>10 " + text.markup + "</h3>"), std::string::npos) << text.raw;
    EXPECT_EQ(count_of(page, "<!--"), 0U) << text.raw;
    EXPECT_EQ(count_of(page, "</script"), count_of(page, "<script")) << text.raw;
  }
}

}  // namespace
}  // namespace kalvero
