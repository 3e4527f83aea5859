#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "format/text_layout.hpp"
#include "limits/limit_check.hpp"
#include "limits/limits_file.hpp"
#include "output/block_sink.hpp"
#include "plan/column_plan.hpp"

namespace kalvero {

inline constexpr std::size_t event_line_ends = 25;

// How the limit events are written, a table with one header line,
// "time,channel,name,value,units,class,bound", and one line an event:
// the time as the time column prints it, the channel in decimal, the name
// and units quoted (the units the limits are given in), the calibrated value
// with six decimals, the new class and the bound it names, as the limits
// file writes it; separated as --delimiter sets. Decided once.
struct event_text_layout {
  const column_plan* plan = nullptr;
  const limits_table* limits = nullptr;
  csv_format format;
  std::vector<std::string> columns;  // each column's "CHANNEL,NAME," part
  std::vector<std::string> units;    // quoted, with the delimiters around them
  // Each column's units, class and bound to the line's end, for each class
  // entered (by five) and bound named (the fifth: none).
  std::vector<std::array<std::string, event_line_ends>> ends;
};

// plan and limits must outlive it.
event_text_layout make_event_text_layout(const column_plan& plan, const limits_table& limits,
                                         const csv_format& format);

// The header line.
void write_event_header(block_sink& sink, const event_text_layout& layout);

// The most an event's line of a column of the plan takes.
std::size_t event_line_room(const event_text_layout& layout, std::uint32_t column);

// An event's line, written at out (room for it there); returns its end.
char* write_event_line(char* out, const event_text_layout& layout, const limit_event& event);

// Writes the events' lines to sink.
void write_event_lines(block_sink& sink, const event_text_layout& layout, const limit_event* events,
                       std::size_t count);

// The lines made by the limit check's workers, written to sink as each
// block is delivered (sink and layout must outlive the check): what sink
// holds so far is written first.
limit_event_lines event_line_maker(block_sink& sink, const event_text_layout& layout);

// After the events: a line "# NN NAME: NORMAL n, YELLOW_LOW n, ...; longest
// out of limits: n records" for each limited column.
void write_limit_tallies(block_sink& sink, const column_plan& plan, const limit_results& results);

}  // namespace kalvero
