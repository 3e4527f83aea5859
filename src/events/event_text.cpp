/*
 * Turns limit events into delimited text lines, and the tallies into closing comment lines.
 * Whatever depends only on the column, class and bound is built once in the layout, so that a line
 * is a time, a prepared text, a formatted value and a prepared ending copied one after the other.
 * The lines go out either straight into a sink's buffer or through the functions handed to the
 * limit check, and both ways share the same line writer.
 */
#include "events/event_text.hpp"

#include <algorithm>
#include <cstring>

#include "common/failure.hpp"
#include "format/fixed_format.hpp"

namespace kalvero {

// Keeps pointers to plan and limits, but copies the format.
event_text_layout make_event_text_layout(const column_plan& plan, const limits_table& limits,
                                         const csv_format& format) {
  event_text_layout layout;
  layout.plan = &plan;
  layout.limits = &limits;
  layout.format = format;
  // Each column's texts once, not once per event.
  const char d = format.delimiter;
  for (const plan_column& column : plan.columns) {
    // Carries its delimiters at both ends, so the time can stand directly before it and the value
    // directly after.
    layout.columns.push_back(d + std::to_string(column.channel) + d + quoted_text(column.name) + d);
    layout.units.push_back(d + quoted_text(column.calibrated_units) + d);
    // What follows the value, for each class entered and bound named.
    const auto& found = limits.channels[column.channel];
    std::array<std::string, event_line_ends> ends;
    for (std::size_t to = 0; to < 5; ++to) {
      for (std::size_t bound = 0; bound < 5; ++bound) {
        // Class and bound share one index: class 2 without a bound is 2 * 5 + 4 = 14, and the
        // highest is 4 * 5 + 4 = 24, the last of the 25. A channel without limits, or the fifth
        // bound, gets an empty last field.
        ends[to * 5 + bound] = layout.units.back() +
                               limit_class_name(static_cast<limit_class>(to)) + d +
                               (found && bound < 4 ? found->texts[bound] : std::string()) + '\n';
      }
    }
    layout.ends.push_back(std::move(ends));
  }
  return layout;
}

void write_event_header(block_sink& sink, const event_text_layout& layout) {
  std::string line;
  for (const char* field : {"time", "channel", "name", "value", "units", "class", "bound"}) {
    // The line is empty only before the first field, so the delimiter stands between fields and
    // not in front.
    line.append(line.empty() ? "" : std::string(1, layout.format.delimiter)).append(field);
  }
  line.push_back('\n');
  append_text(sink, line);
}

namespace {

// An event's end of line in its column's ends.
const std::string& line_end(const event_text_layout& layout, const limit_event& event) {
  // A negative bound means none is named and takes the fifth place, where the layout put the empty
  // text.
  const std::size_t bound = event.bound < 0 ? 4 : static_cast<std::size_t>(event.bound);
  return layout.ends[event.column][static_cast<std::size_t>(event.to) * 5 + bound];
}

}  // namespace

// Takes the longest of the column's endings, since the class and bound are not known yet when room
// is asked for.
std::size_t event_line_room(const event_text_layout& layout, std::uint32_t column) {
  std::size_t end = 0;
  for (const std::string& text : layout.ends[column]) {
    end = std::max(end, text.size());
  }
  return max_time_column_length + layout.columns[column].size() + max_fixed6_length + end;
}

// Checks no room itself: the caller must have reserved it. The newline is part of the ending, and
// no terminating zero is written.
char* write_event_line(char* out, const event_text_layout& layout, const limit_event& event) {
  const std::string& column = layout.columns[event.column];
  const std::string& end = line_end(layout, event);
  out = format_time_column(out, event.time, layout.format.time);
  out = std::copy(column.begin(), column.end(), out);
  out = format_fixed6(out, event.value);
  return std::copy(end.begin(), end.end(), out);
}

void write_event_lines(block_sink& sink, const event_text_layout& layout, const limit_event* events,
                       std::size_t count) {
  for (std::size_t e = 0; e < count; ++e) {
    const limit_event& event = events[e];
    // Each line made in place in the sink: a flood of events is the run.
    char* const out =
        reserve_text(sink, max_time_column_length + layout.columns[event.column].size() +
                               max_fixed6_length + line_end(layout, event).size());
    // The returned end tells the sink how much of the reserved room was used, as the time and
    // value are often shorter than their maximum.
    commit_text(sink, write_event_line(out, layout, event));
  }
}

limit_event_lines event_line_maker(block_sink& sink, const event_text_layout& layout) {
  // What the header left buffered goes first: the lines are then written
  // as they come, without a copy.
  flush_sink(sink);
  // The functions hold references to layout and sink, not copies. The last one passes on the
  // result of write_block to its caller.
  return {[&layout](std::uint32_t column) { return event_line_room(layout, column); },
          [&layout](char* out, const limit_event& event) {
            return write_event_line(out, layout, event);
          },
          [&sink](const char* text, std::size_t size) { return write_block(sink, text, size); }};
}

void write_limit_tallies(block_sink& sink, const column_plan& plan, const limit_results& results) {
  std::string text;
  for (const column_limit_tally& tally : results.columns) {
    const plan_column& column = plan.columns[tally.column];
    // The channel is in two hexadecimal digits here but in decimal in the event lines: channel 26
    // is 1A here and 26 there.
    text += format_message("# %02X %s:", column.channel, column.name.c_str());
    for (std::size_t c = 0; c < 5; ++c) {
      text += format_message("%s %s %llu", c == 0 ? "" : ",",
                             limit_class_name(static_cast<limit_class>(c)),
                             static_cast<unsigned long long>(tally.records[c]));
    }
    text += format_message("; longest out of limits: %llu records\n",
                           static_cast<unsigned long long>(tally.longest_out));
  }
  append_text(sink, text);
}

}  // namespace kalvero
