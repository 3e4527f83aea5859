/*
 * Builds the CSV header in memory and appends it to the sink ahead of the rows. The units, channel
 * number and name lines grow together in one pass over the plan, so their fields stay aligned.
 * Nothing is returned: a failed write stays recorded in the sink, where convert_records finds it
 * after its first flush.
 */
#include "csv/csv_header.hpp"

#include "common/failure.hpp"
#include "common/version.hpp"
#include "format/time_text.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

void write_csv_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                      const column_plan& plan, const csv_format& format,
                      const std::vector<std::string>& merged_files, const column_states* states) {
  if (format.header == header_lines::none) {
    return;
  }
  const char d = format.delimiter;
  // The leading delimiter leaves an empty field above the time stamps.
  std::string units(1, d);
  std::string numbers(1, d);
  std::string names = "\"Timestamp\"";
  names.push_back(d);
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const char separator = i + 1 < plan.columns.size() ? d : '\n';
    const plan_column& column = plan.columns[i];
    units.append(quoted_text(column.units));
    numbers.append(std::to_string(column.channel));
    names.append(quoted_text(column.name));
    // A label column adds one field to all three lines. With ',' and channels 3 and 7, only the
    // first stated, numbers becomes ",3,,7" and a newline.
    if (const column_state* state = states != nullptr ? state_of_column(*states, i) : nullptr) {
      units.append(1, d).append("\"\"");
      numbers.push_back(d);
      names.append(1, d).append(quoted_text(state->name));
    }
    units.push_back(separator);
    numbers.push_back(separator);
    names.push_back(separator);
  }
  // Without columns the loop ends no line, so the trailing delimiter of each becomes its newline.
  if (plan.columns.empty()) {
    units.back() = numbers.back() = names.back() = '\n';
  }
  if (format.header == header_lines::block) {
    // The name lands inside quotes already in the format, so only its own quotes need doubling.
    append_text(sink, format_message("\"Converted from %s by KALVERO %1.2f\"\n",
                                     doubled_quotes(input_text(input_file, merged_files)).c_str(),
                                     program_version));
    append_text(sink, format_message("\"Start time:\"%c%ld%c%s UTC\n", d,
                                     static_cast<long>(header.start_time), d,
                                     format_time_text(header.start_time).c_str()));
    append_text(
        sink, format_message("\"End time:\"%c%ld%c%s UTC\n", d, static_cast<long>(header.end_time),
                             d, format_time_text(header.end_time).c_str()));
    append_text(sink, units);
    append_text(sink, numbers);
  }
  append_text(sink, names);
}

}  // namespace kalvero
