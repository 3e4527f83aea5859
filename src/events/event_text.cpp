/*
 * Writes limit events as delimited lines, followed by a closing tally per limited column.
 * make_event_text_layout comes first and prepares the text that is the same for all events of a
 * column. append_event_lines then only looks those pieces up and formats the time, value, class
 * and bound between them. It appends to a caller's string rather than to a sink, so passing the
 * text on is left to the caller.
 */
#include "events/event_text.hpp"

#include "common/failure.hpp"
#include "format/fixed_format.hpp"

namespace kalvero {

event_text_layout make_event_text_layout(const column_plan& plan, const limits_table& limits,
                                         const csv_format& format) {
  event_text_layout layout;
  layout.plan = &plan;
  layout.limits = &limits;
  layout.format = format;
  // Each column's texts once, not once per event.
  const char d = format.delimiter;
  for (const plan_column& column : plan.columns) {
    // Both pieces carry their delimiters at either end, so append_event_lines adds none around
    // them. With a comma, channel 10 starts its piece as ",10,".
    layout.columns.push_back(d + std::to_string(column.channel) + d + quoted_text(column.name) +
                             d);
    layout.units.push_back(d + quoted_text(column.calibrated_units) + d);
  }
  return layout;
}

void write_event_header(block_sink& sink, const event_text_layout& layout) {
  std::string line;
  for (const char* field : {"time", "channel", "name", "value", "units", "class", "bound"}) {
    line.append(line.empty() ? "" : std::string(1, layout.format.delimiter)).append(field);
  }
  line.push_back('\n');
  append_text(sink, line);
}

// text is extended, not cleared. An event's column number indexes layout.columns and layout.units,
// so it must refer to the plan the layout was made from.
void append_event_lines(std::string& text, const event_text_layout& layout,
                        const limit_event* events, std::size_t count) {
  for (std::size_t e = 0; e < count; ++e) {
    const limit_event& event = events[e];
    char time[max_time_column_length];
    text.append(time, format_time_column(time, event.time, layout.format.time));
    text += layout.columns[event.column];
    char value[max_fixed6_length + 16];
    text.append(value, format_fixed6(value, event.value));
    text += layout.units[event.column];
    text += limit_class_name(event.to);
    text += layout.format.delimiter;
    text += event_bound_text(*layout.limits, *layout.plan, event);
    text += '\n';
  }
}

void write_limit_tallies(block_sink& sink, const column_plan& plan, const limit_results& results) {
  std::string text;
  for (const column_limit_tally& tally : results.columns) {
    const plan_column& column = plan.columns[tally.column];
    text += format_message("# %02X %s:", column.channel, column.name.c_str());
    // The loop index is cast to limit_class for the name and also indexes the counts, so records
    // must follow the order of the enumeration.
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
