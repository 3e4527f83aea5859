#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "format/text_layout.hpp"
#include "format/value_formatter.hpp"
#include "limits/limit_check.hpp"
#include "limits/limits_file.hpp"
#include "output/block_sink.hpp"
#include "plan/column_plan.hpp"

namespace kalvero {

// How the limit events are written, one line each:
// TIME,"NAME",VALUE,"UNITS",CLASS,BOUND, the time as the time column prints
// it and the value as the rows print it; decided once.
struct event_text_layout {
  const column_plan* plan = nullptr;
  const limits_table* limits = nullptr;
  const value_formatter* formatter = nullptr;
  csv_format format;
  std::vector<std::string> names;  // each column's, quoted
  std::vector<std::string> units;
};

// plan, limits and formatter must outlive it.
event_text_layout make_event_text_layout(const column_plan& plan, const limits_table& limits,
                                         const value_formatter& formatter,
                                         const csv_format& format);

// Appends the events' lines to text.
void append_event_lines(std::string& text, const event_text_layout& layout,
                        const limit_event* events, std::size_t count);

// After the events: a line "# NN NAME: NORMAL n, YELLOW_LOW n, ...; longest
// out of limits: n records" for each limited column.
void write_limit_tallies(block_sink& sink, const column_plan& plan, const limit_results& results);

}  // namespace kalvero
