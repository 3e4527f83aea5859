#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "limits/limit_check.hpp"
#include "limits/limits_file.hpp"
#include "plan/column_plan.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

// The chart library the report carries inside it, as Debian's libjs-dygraphs
// installs it; read when a report is written, so the page needs no network.
struct chart_library {
  std::string script;
  std::string style;
};

// Throws an input_output failure naming the file that cannot be read.
chart_library load_chart_library(const std::string& script_file, const std::string& style_file);

// What the page tells of its input besides the records.
struct report_facts {
  std::string input_file;
  std::vector<std::string> subsystems;
  std::int64_t every = 1;   // the seconds of each chart's intervals
  std::size_t threads = 1;  // that make the charts' numbers
};

// The seconds of an interval that keeps a chart of the window's records at
// 2,000 intervals at most: a whole number of the records' own.
std::int64_t report_interval(const accepted_input& input, const time_window& window,
                             const record_range& range);

// A flood of events (a noisy channel at a bound) would make a page no
// browser opens: the page lists the first ones and says how many there are.
inline constexpr std::size_t most_listed_events = 1000;

// The limit check as the page shows it.
struct report_limits {
  const limits_table* limits = nullptr;
  std::vector<limit_event> first_events;  // in time order, most_listed_events at most
  limit_results results;                  // every event counted, and each column's classes
};

// The whole page: the input's name, span, record count and sections, the
// summary as a table, and one chart per column of its samples (lowest, mean
// and highest value per interval), time in UTC, units on the value axis.
// With limits checked, each chart shows its channel's yellow and red bands,
// and the page lists the events. Every text from a file is shown as text.
std::string html_report(const report_facts& facts, const accepted_input& input,
                        const column_plan& plan, const records_summary& summary,
                        const std::vector<interval_sample>& samples,
                        const value_formatter& formatter, const chart_library& library,
                        const report_limits* limits = nullptr);

}  // namespace kalvero
