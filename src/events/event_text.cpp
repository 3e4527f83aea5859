#include "events/event_text.hpp"

#include <algorithm>
#include <cstring>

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
    layout.columns.push_back(d + std::to_string(column.channel) + d + quoted_text(column.name) + d);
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

void write_event_lines(block_sink& sink, const event_text_layout& layout, const limit_event* events,
                       std::size_t count) {
  const char d = layout.format.delimiter;
  for (std::size_t e = 0; e < count; ++e) {
    const limit_event& event = events[e];
    const std::string& column = layout.columns[event.column];
    const std::string& units = layout.units[event.column];
    const std::string& bound = event_bound_text(*layout.limits, *layout.plan, event);
    const char* const name = limit_class_name(event.to);
    const std::size_t name_length = std::strlen(name);
    // Each line made in place in the sink: a flood of events is the run.
    char* out = reserve_text(sink, max_time_column_length + column.size() + max_fixed6_length +
                                       units.size() + name_length + bound.size() + 2);
    out = format_time_column(out, event.time, layout.format.time);
    out = std::copy(column.begin(), column.end(), out);
    out = format_fixed6(out, event.value);
    out = std::copy(units.begin(), units.end(), out);
    out = std::copy(name, name + name_length, out);
    *out++ = d;
    out = std::copy(bound.begin(), bound.end(), out);
    *out++ = '\n';
    commit_text(sink, out);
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
