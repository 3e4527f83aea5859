/*
 * Turns a run's request and the facts of its input into the plan of a single pass, and prints that
 * plan as one line of text. The output format is settled first, since the compression, the level
 * and the kind of writer follow from it; then come the writers, the consumers and last the
 * operators, which depend on what the consumers read. Nothing is opened or read here. The order of
 * entries in the plan carries meaning: writers stand in starting order, and the states come before
 * the statistics that need them.
 */
#include "run/pass_plan.hpp"

#include <cstring>

namespace kalvero {

// An explicit format wins over the name, and standard output without one is plain CSV. Otherwise
// the ending of the name decides, case and all, so run.NC gives CSV.
output_format records_format(const run_request& request) {
  if (request.file_format) {
    return *request.file_format;
  }
  const std::string& name = request.output;
  if (!request.output_given || name == "-") {
    return output_format::csv;
  }
  auto ends_with = [&name](const char* end) {
    const std::size_t size = std::strlen(end);
    // The strict comparison keeps the subtraction from wrapping and asks for something before the
    // ending: run.nc (6 characters against 3) matches from position 3, while a file named just .nc
    // falls through to CSV.
    return name.size() > size && name.compare(name.size() - size, size, end) == 0;
  };
  return ends_with(".nc")    ? output_format::netcdf
         : ends_with(".gz")  ? output_format::csv_gz
         : ends_with(".zst") ? output_format::csv_zst
                             : output_format::csv;
}

std::optional<compression> compression_of(output_format format) {
  return format == output_format::csv_gz    ? std::optional<compression>(compression::gzip)
         : format == output_format::csv_zst ? std::optional<compression>(compression::zstd)
                                            : std::nullopt;
}

// Plain CSV has no compression and so gets the NetCDF fallback too; its level has no effect, as
// the text writers use one only together with a compression.
int compress_level_of(const run_request& request, output_format format) {
  if (const auto kind = compression_of(format)) {
    return request.compress_level.value_or(compression_levels(*kind).preset);
  }
  return request.compress_level.value_or(netcdf_default_level);
}

pass_plan plan_pass(const run_request& request, const input_facts& facts) {
  pass_plan plan;
  // The facts can overlap, so the order ranks them: growing over merge, merge over stream.
  plan.input = facts.growing  ? plan_input::growing
               : facts.merge  ? plan_input::merge
               : facts.stream ? plan_input::stream
                              : plan_input::file;
  plan.format = records_format(request);
  const output_format format = plan.format;
  plan.squeezed = compression_of(format);
  plan.level = compress_level_of(request, format);
  // The format is worked out even when no records are written, so it may say NetCDF while this is
  // false.
  const bool netcdf = request.records != records_output::none && format == output_format::netcdf;
  const bool squeezed = format == output_format::csv_gz || format == output_format::csv_zst;
  const bool to_standard_output = !request.output_given || request.output == "-";
  const bool reporting = !request.report.empty() || request.report_given;
  const bool limiting = !request.inputs.limits_file.empty();
  const bool limit_pass = limiting && facts.limits_check_columns;
  const bool raw = request.columns.raw;
  // The NetCDF writer and the arrays calibrate each count as they store it,
  // faster than the stage's values while the calibration is the only
  // operator: they read the stage's values once operators add columns.
  const bool added = facts.added_operators > 0;

  // The outputs, in the order they are started.
  auto write = [&plan](writer_kind kind, bool standard = false) {
    plan.writers.push_back({kind, standard});
  };
  switch (request.records) {
    case records_output::rows:
      write(netcdf     ? writer_kind::netcdf
            : squeezed ? writer_kind::compressed_rows
                       : writer_kind::csv_rows,
            to_standard_output);
      break;
    case records_output::samples:
      // Compressed samples keep the samples_csv kind and take their compression from
      // plan.squeezed; compressed rows have a kind of their own because their blocks are
      // compressed on the workers.
      write(netcdf ? writer_kind::netcdf : writer_kind::samples_csv, to_standard_output);
      break;
    case records_output::summary:
      write(writer_kind::summary_csv, to_standard_output);
      break;
    case records_output::none:
      break;
  }
  // This asks for limiting, not limit_pass: a limits file that checks no column still gets its
  // events output, though no limits consumer is planned.
  if (limiting && !request.keep_events) {
    write(writer_kind::events, request.limits_report.empty() && !request.limits_report_given);
  }
  if (reporting) {
    write(writer_kind::report);
  }

  // The consumers that ride the one pass.
  auto& consumers = plan.consumers;
  if (request.records == records_output::rows) {
    consumers.push_back({netcdf ? consumer_kind::netcdf : consumer_kind::rows});
    // The mark is for NetCDF alone; rows made as CSV text leave it unset, and so bring no
    // operators into the plan.
    consumers.back().reads_values = netcdf && !raw && added;
  }
  // The statistics of the records' output (or of what is kept), and the
  // report's (its summary and samples to chart), in one consumer where the
  // output takes no samples of its own.
  const bool samples = request.records == records_output::samples;
  const bool record_statistics = samples || request.records == records_output::summary ||
                                 request.keep_summary || request.keep_samples;
  consumer_entry records_figures{consumer_kind::statistics};
  records_figures.summary = request.records == records_output::summary || request.keep_summary;
  records_figures.every = samples || request.keep_samples ? request.every : 0;
  records_figures.for_records = true;
  // An entry has room for one interval, and the report needs its own unless the records take no
  // samples. A summary with a report thus shares one pass of statistics, while samples every 60
  // with a report make two entries.
  const bool report_shares = reporting && record_statistics && records_figures.every == 0;
  if (report_shares) {
    records_figures.for_report = true;
  }
  // Samples can be made as plain rows when each interval holds one record and nothing else needs
  // the statistics. Limits rule it out as well, because the check would have no statistics entry
  // to ride on.
  const bool sample_rows = samples && !netcdf && !squeezed && !request.keep_samples &&
                           !request.keep_summary && !reporting && !limiting &&
                           facts.one_record_intervals && !facts.stated_columns;
  // A limit check alone rides on a pass of values; a growing file's batches
  // go to the check as they come, on the counts.
  const bool values_for_limits = limiting && !record_statistics && !reporting &&
                                 request.records != records_output::rows && !request.arrays &&
                                 !raw && !facts.growing;
  // The check rides on a pass's values where they are the calibrated ones;
  // raw counts are classed by their calibrated value, count by count.
  const bool on_values =
      limit_pass && (record_statistics || reporting || values_for_limits) && !raw;
  // At most one statistics entry carries the limits, or the same values would be checked twice.
  // The first one placed takes them, so the records' entry goes before the report's.
  bool rider_placed = false;
  auto carry_limits = [&](consumer_entry& entry) {
    if (on_values && !rider_placed) {
      entry.carries_limits = true;
      rider_placed = true;
    }
  };
  // Delivered before the statistics, so that an interval's states are
  // there when its sample is written.
  if (facts.stated_columns &&
      (samples || request.records == records_output::summary || facts.red_states)) {
    consumers.push_back({consumer_kind::states});
  }
  // Tested first because record_statistics is true here too; the rows take the place of the
  // statistics.
  if (sample_rows) {
    consumers.push_back({consumer_kind::sample_rows});
  } else if (record_statistics) {
    // The entry is copied into the list, so the limits must be marked before it is pushed.
    carry_limits(records_figures);
    consumers.push_back(records_figures);
  }
  if (reporting && !report_shares) {
    consumer_entry figures{consumer_kind::statistics};
    figures.summary = true;
    figures.for_report = true;
    figures.every = -1;  // the report's own, from the input's span
    carry_limits(figures);
    consumers.push_back(figures);
  }
  // These statistics have no summary or samples to give and exist to bring calibrated values to
  // the check. Both conditions together imply on_values, and no earlier entry has taken the
  // limits, so the mark is set.
  if (values_for_limits && limit_pass) {
    consumer_entry figures{consumer_kind::statistics};
    carry_limits(figures);
    consumers.push_back(figures);
  }
  if (request.arrays) {
    consumers.push_back({consumer_kind::arrays});
    consumers.back().reads_values = !raw && added;
  }
  if (limit_pass) {
    consumers.push_back({consumer_kind::limits});
    consumers.back().on_values = on_values;
  }
  if (request.progress) {
    consumers.push_back({consumer_kind::progress});
  }
  // The operators are listed once however many consumers read their values: with two added
  // operators the stage is calibrate, added, added. Limits checked on values do not count here, as
  // those come from the statistics.
  for (const consumer_entry& entry : consumers) {
    if (entry.reads_values) {
      plan.operators = {plan_operator::calibrate};
      plan.operators.insert(plan.operators.end(), facts.added_operators, plan_operator::added);
      break;
    }
  }
  // A stream is read through even when no consumer wants its records; other inputs are then left
  // unread.
  plan.reads = !consumers.empty() || facts.stream;
  return plan;
}

namespace {

// The switch has no default label, so compilers that warn of unhandled enumerators can point out a
// new kind; the last return serves values outside the enumeration.
const char* input_name(plan_input input) {
  switch (input) {
    case plan_input::file:
      return "file";
    case plan_input::stream:
      return "stream";
    case plan_input::merge:
      return "merge";
    case plan_input::growing:
      return "growing";
  }
  return "file";
}

const char* consumer_name(consumer_kind kind) {
  switch (kind) {
    case consumer_kind::rows:
      return "rows";
    case consumer_kind::sample_rows:
      return "sample_rows";
    case consumer_kind::statistics:
      return "statistics";
    case consumer_kind::limits:
      return "limits";
    case consumer_kind::arrays:
      return "arrays";
    case consumer_kind::netcdf:
      return "netcdf";
    case consumer_kind::progress:
      return "progress";
    case consumer_kind::states:
      return "states";
  }
  return "";
}

const char* writer_name(writer_kind kind) {
  switch (kind) {
    case writer_kind::csv_rows:
      return "csv_rows";
    case writer_kind::compressed_rows:
      return "compressed_rows";
    case writer_kind::netcdf:
      return "netcdf";
    case writer_kind::samples_csv:
      return "samples_csv";
    case writer_kind::summary_csv:
      return "summary_csv";
    case writer_kind::report:
      return "report";
    case writer_kind::events:
      return "events";
  }
  return "";
}

// Gives the consumer's name with what is asked of it in brackets, such as statistics(summary,
// every 60, limits), or the bare name when nothing is asked.
std::string consumer_text(const consumer_entry& entry) {
  std::string text = consumer_name(entry.kind);
  std::vector<std::string> asks;
  if (entry.kind == consumer_kind::statistics) {
    if (entry.summary) {
      asks.emplace_back("summary");
    }
    if (entry.every > 0) {
      asks.push_back("every " + std::to_string(entry.every));
    }
    if (entry.for_report) {
      // A negative interval marks the report's own sampling; otherwise the report shares the
      // records' entry.
      asks.emplace_back(entry.every < 0 ? "report's samples" : "report");
    }
    if (entry.carries_limits) {
      asks.emplace_back("limits");
    }
    if (!entry.for_records && !entry.for_report) {
      asks.emplace_back("values");
    }
  }
  if (entry.kind == consumer_kind::limits) {
    asks.emplace_back(entry.on_values ? "on values" : "on counts");
  }
  if (entry.reads_values) {
    asks.emplace_back("values");
  }
  for (std::size_t i = 0; i < asks.size(); ++i) {
    text += (i == 0 ? "(" : ", ") + asks[i];
  }
  return asks.empty() ? text : text + ")";
}

}  // namespace

// Four parts split by bars: input, operators, consumers, writers. CSV rows from a file to standard
// output read: file | | rows | csv_rows(-). An empty part keeps its bar, so the positions hold.
std::string plan_text(const pass_plan& plan) {
  std::string text = input_name(plan.input);
  if (!plan.reads) {
    text += " (not read)";
  }
  text += " |";
  for (const plan_operator op : plan.operators) {
    text += op == plan_operator::calibrate ? " calibrate" : " added";
  }
  text += " |";
  for (std::size_t i = 0; i < plan.consumers.size(); ++i) {
    text += (i == 0 ? " " : ", ") + consumer_text(plan.consumers[i]);
  }
  text += " |";
  for (std::size_t i = 0; i < plan.writers.size(); ++i) {
    text += (i == 0 ? " " : ", ") + std::string(writer_name(plan.writers[i].kind));
    if (plan.writers[i].kind == writer_kind::netcdf ||
        plan.writers[i].kind == writer_kind::compressed_rows) {
      text += std::string("(") + output_format_name(plan.format) + ")";
    }
    if (plan.writers[i].to_standard_stream) {
      text += "(-)";
    }
  }
  return text;
}

// Gives the first entry of the kind, or null. Statistics can appear twice, and the records' entry
// is then the one found. The pointer leads into the plan's own list, so the plan must outlive it
// and the list must not grow meanwhile.
const consumer_entry* find_consumer(const pass_plan& plan, consumer_kind kind) {
  for (const consumer_entry& entry : plan.consumers) {
    if (entry.kind == kind) {
      return &entry;
    }
  }
  return nullptr;
}

// Null when the plan has no such writer; the pointer is bound to the plan in the same way.
const writer_entry* find_writer(const pass_plan& plan, writer_kind kind) {
  for (const writer_entry& entry : plan.writers) {
    if (entry.kind == kind) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace kalvero
