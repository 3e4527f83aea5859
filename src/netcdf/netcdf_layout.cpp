/*
 * Builds, in memory, the description of a NetCDF file: its variables, their attributes and the
 * file's own attributes. Nothing is written here. The run's file names and subsystems first become
 * short texts, which then go with the column plan, the record header and any limits into one
 * layout. A derived channel's variable is made separately and is not added to a layout here.
 */
#include "netcdf/netcdf_layout.hpp"

#include <algorithm>
#include <set>

#include "common/failure.hpp"
#include "common/version.hpp"

namespace kalvero {

namespace {

// The type is left at its default, which is text.
netcdf_attribute text_attribute(const char* key, std::string text) {
  netcdf_attribute attribute;
  attribute.key = key;
  attribute.text = std::move(text);
  return attribute;
}

// The value is held as a long long whatever the type, so a caller whose value may need more than
// 32 bits has to ask for int64, as sample_interval does.
netcdf_attribute whole_attribute(const char* key, long long value,
                                 netcdf_attribute::kind type = netcdf_attribute::kind::int32) {
  netcdf_attribute attribute;
  attribute.key = key;
  attribute.type = type;
  attribute.whole = value;
  return attribute;
}

netcdf_attribute number_attribute(const char* key, std::vector<double> numbers) {
  netcdf_attribute attribute;
  attribute.key = key;
  attribute.type = netcdf_attribute::kind::float64;
  attribute.numbers = std::move(numbers);
  return attribute;
}

}  // namespace

// files must hold at least one name, since the title takes the first even for a merge.
netcdf_facts netcdf_facts_of(const std::vector<std::string>& files,
                             const std::vector<std::string>& subsystems,
                             const accepted_input& input, const column_plan& plan) {
  netcdf_facts facts;
  const bool merged = input.merged_files.size() > 1;
  const std::string source = merged ? quoted_file_list(input.merged_files) : files.front();
  facts.title = "KALVERO conversion of " + input_text(files.front(), input.merged_files);
  facts.source = source;
  facts.history = format_message("Converted by KALVERO %1.2f", program_version);
  std::vector<std::string> sections = subsystems;
  // With no subsystems given, the columns' sections stand in, each once and in order of first
  // appearance: columns of A, none, B, A give A, B.
  if (sections.empty()) {
    for (const plan_column& column : plan.columns) {
      if (!column.section.empty() &&
          std::find(sections.begin(), sections.end(), column.section) == sections.end()) {
        sections.push_back(column.section);
      }
    }
  }
  facts.sections = file_list(sections);
  return facts;
}

netcdf_layout make_netcdf_layout(const column_plan& plan, const wod_header& header,
                                 std::int64_t every, const limits_table* limits,
                                 const netcdf_facts& facts) {
  netcdf_layout layout;
  netcdf_variable time;
  time.name = "time";
  time.is_time = true;
  time.shuffle = true;
  time.attributes = {
      text_attribute("standard_name", "time"),
      text_attribute("long_name", every > 0 ? "start of the interval" : "time of the record"),
      text_attribute("units", "seconds since 1970-01-01 00:00:00"),
      text_attribute("calendar", "standard"), text_attribute("axis", "T")};
  // Time has to come first: the writer puts times in variable 0 and column v - 1 in variable v.
  layout.variables.push_back(std::move(time));
  const std::vector<std::string> names = netcdf_variable_names(plan, every);
  static const char* const statistics[] = {" min", " mean", " max"};
  for (std::size_t v = 0; v < names.size(); ++v) {
    // Sample names come in threes, in the order min, mean, max, which the writer's cells follow
    // too. So v = 7 is column 7 / 3 = 2 and statistic 7 % 3 = 1, its mean.
    const std::size_t c = every > 0 ? v / 3 : v;
    const plan_column& column = plan.columns[c];
    netcdf_variable variable;
    variable.name = names[v];
    variable.column = c;
    // Samples are float64 even for a raw plan, as the writer stores eight bytes for each of their
    // values.
    variable.counts = every == 0 && plan.sources.raw;
    // A sample's mean is no whole number.
    variable.shuffle = (column.raw_count || column.uncalibrated) && !(every > 0 && v % 3 == 1);
    variable.attributes = {
        text_attribute("long_name", every > 0 ? column.name + statistics[v % 3] : column.name),
        text_attribute("units", column.units), whole_attribute("channel", column.channel),
        text_attribute("section", column.section),
        number_attribute("coefficients", {column.calibration.begin(), column.calibration.end()})};
    if (limits != nullptr) {
      if (const auto& limited = limits->channels[column.channel]) {
        static const char* const keys[] = {"limit_red_low", "limit_yellow_low", "limit_yellow_high",
                                           "limit_red_high"};
        // The keys stand in the order of the bounds. A bound that is not set gets no attribute, so
        // a reader can tell it from a bound of zero.
        for (std::size_t b = 0; b < 4; ++b) {
          if (limited->bounds[b]) {
            variable.attributes.push_back(number_attribute(keys[b], {*limited->bounds[b]}));
          }
        }
        // Written for a channel with a limits entry even if none of its four bounds is set.
        variable.attributes.push_back(
            whole_attribute("limit_persistence", static_cast<long long>(limited->persistence)));
      }
    }
    layout.variables.push_back(std::move(variable));
  }
  layout.globals = {
      text_attribute("Conventions", "CF-1.8"),    text_attribute("title", facts.title),
      text_attribute("source", facts.source),     text_attribute("history", facts.history),
      text_attribute("sections", facts.sections), whole_attribute("interval", header.interval)};
  // A file of records has no sample_interval, so its presence marks a file of samples.
  if (every > 0) {
    layout.globals.push_back(
        whole_attribute("sample_interval", every, netcdf_attribute::kind::int64));
  }
  return layout;
}

// The flags keep their defaults, so the values are float64 and deflated without shuffling.
netcdf_variable derived_netcdf_variable(const std::string& name, const std::string& units,
                                        const std::string& expression, std::size_t column) {
  netcdf_variable variable;
  variable.name = name;
  variable.column = column;
  variable.attributes = {text_attribute("long_name", name), text_attribute("units", units),
                         text_attribute("expression", expression)};
  return variable;
}

}  // namespace kalvero
