#include "events/event_text.hpp"

#include "common/failure.hpp"
#include "format/fixed_format.hpp"

namespace kalvero {

event_text_layout make_event_text_layout(const column_plan& plan, const limits_table& limits,
                                         const value_formatter& formatter,
                                         const csv_format& format) {
  event_text_layout layout;
  layout.plan = &plan;
  layout.limits = &limits;
  layout.formatter = &formatter;
  layout.format = format;
  // Each column's quoted name and units once, not once per event.
  for (const plan_column& column : plan.columns) {
    layout.names.push_back(quoted_text(column.name));
    layout.units.push_back(quoted_text(column.units));
  }
  return layout;
}

void append_event_lines(std::string& text, const event_text_layout& layout,
                        const limit_event* events, std::size_t count) {
  const value_formatter& formatter = *layout.formatter;
  for (std::size_t e = 0; e < count; ++e) {
    const limit_event& event = events[e];
    char value[max_fixed6_length + 16];
    const channel_format& format = formatter.formats[formatter.columns[event.column]];
    const char* const value_end = format_directly(format, value, event.count);
    char time[max_time_column_length];
    text.append(time, format_time_column(time, event.time, layout.format.time));
    text += ',';
    text += layout.names[event.column];
    text += ',';
    text.append(value, static_cast<std::size_t>(value_end - value));
    text += ',';
    text += layout.units[event.column];
    text += ',';
    text += limit_class_name(event.to);
    text += ',';
    text += event_bound_text(*layout.limits, *layout.plan, event);
    text += '\n';
  }
}

void write_limit_tallies(block_sink& sink, const column_plan& plan, const limit_results& results) {
  std::string text;
  for (const column_limit_tally& tally : results.columns) {
    const plan_column& column = plan.columns[tally.column];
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
