#include "csv/csv_header.hpp"

#include <string_view>

#include "common/failure.hpp"
#include "common/version.hpp"
#include "format/time_text.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

namespace {

// A double quote inside a quoted text is written twice, so that CSV readers see
// the text whole; a text without one keeps its exact bytes.
std::string escape_quotes(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    escaped.push_back(c);
    if (c == '"') {
      escaped.push_back('"');
    }
  }
  return escaped;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string text_in_quotes;
  text_in_quotes.reserve(text.size() + 2);
  text_in_quotes.push_back('"');
  text_in_quotes.append(escape_quotes(text));
  text_in_quotes.push_back('"');
  return text_in_quotes;
}

namespace {}  // namespace

void write_csv_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                      const column_plan& plan, const csv_format& format,
                      const std::vector<std::string>& merged_files) {
  if (format.header == header_lines::none) {
    return;
  }
  const char d = format.delimiter;
  std::string units(1, d);
  std::string numbers(1, d);
  std::string names = "\"Timestamp\"";
  names.push_back(d);
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const char separator = i + 1 < plan.columns.size() ? d : '\n';
    const plan_column& column = plan.columns[i];
    units.append(quoted_text(column.units)).push_back(separator);
    numbers.append(std::to_string(column.channel)).push_back(separator);
    names.append(quoted_text(column.name)).push_back(separator);
  }
  if (plan.columns.empty()) {
    units.back() = numbers.back() = names.back() = '\n';
  }
  if (format.header == header_lines::block) {
    append_text(sink, format_message("\"Converted from %s by KALVERO %1.2f\"\n",
                                     escape_quotes(input_text(input_file, merged_files)).c_str(),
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
