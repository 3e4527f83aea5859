#include "run/run_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "common/file_handle.hpp"
#include "compress/text_compression.hpp"
#include "csv/csv_header.hpp"
#include "csv/summary_csv.hpp"
#include "derive/derived_columns.hpp"
#include "derive/derived_summary.hpp"
#include "events/event_text.hpp"
#include "merge/merged_series.hpp"
#include "output/block_sink.hpp"
#include "output/output_guard.hpp"
#include "output/staged_output.hpp"
#include "pipeline/block_operators.hpp"
#include "pipeline/record_pipeline.hpp"
#include "report/html_report.hpp"
#include "rows/csv_rows.hpp"
#include "rows/row_consumer.hpp"
#include "run/output_writers.hpp"
#include "run/pass_plan.hpp"
#include "run/run_input.hpp"
#include "states/column_states.hpp"
#include "states/state_consumer.hpp"
#include "stats/statistics_pass.hpp"

namespace kalvero {

// Compares the text with output_format_name for each format listed here, so the accepted spellings
// are exactly the ones messages print. A new format needs an entry in this list as well as a case
// in the switch below. The match is exact: "CSV" is refused.
output_format parse_output_format(const std::string& text) {
  for (const output_format format :
       {output_format::csv, output_format::csv_gz, output_format::csv_zst, output_format::netcdf}) {
    if (text == output_format_name(format)) {
      return format;
    }
  }
  throw run_failure(
      format_message("Invalid format %s: give csv, csv.gz, csv.zst or netcdf.\n", text.c_str()),
      failure_kind::usage);
}

const char* output_format_name(output_format format) {
  switch (format) {
    case output_format::csv:
      return "csv";
    case output_format::csv_gz:
      return "csv.gz";
    case output_format::csv_zst:
      return "csv.zst";
    case output_format::netcdf:
      return "netcdf";
  }
  // Reached only by a value outside the enumeration, as each case above returns.
  return "csv";
}

// Reads an optional sign and decimal digits, and nothing else: "-5" gives -5 and "+3" gives 3,
// while "3x", " 3" and the empty text are refused. Whether the level suits the format is settled
// later by check_run_request, since the format may depend on the output's name.
int parse_compress_level(const std::string& text) {
  // A sign is skipped only when something follows it. For "-" alone the position stays 0, the loop
  // stops at once, and the position short of the end refuses the text.
  std::size_t at = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  long long level = 0;
  // The bound on level keeps a long run of digits from overflowing: the largest value the loop can
  // leave is 999999 * 10 + 9 = 9999999. The text "1000000" is read to its end, so the level test
  // below is what refuses it.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && level < 1000000; ++at) {
    level = level * 10 + (text[at] - '0');
  }
  if (text.empty() || at != text.size() || text.find_first_of("0123456789") == std::string::npos ||
      level >= 1000000) {
    throw run_failure(
        format_message("Invalid compression level %s: give a whole number.\n", text.c_str()),
        failure_kind::usage);
  }
  return static_cast<int>(text[0] == '-' ? -level : level);
}

const char* output_format_suffix(output_format format) {
  switch (format) {
    case output_format::csv:
      return ".csv";
    case output_format::csv_gz:
      return ".csv.gz";
    case output_format::csv_zst:
      return ".csv.zst";
    case output_format::netcdf:
      return ".nc";
  }
  return ".csv";
}

bool writes_netcdf(const run_request& request) {
  return request.records != records_output::none &&
         records_format(request) == output_format::netcdf;
}

time_window time_window_of(const std::optional<std::string>& begin, const std::string& begin_text,
                           const std::optional<std::string>& end, const std::string& end_text) {
  std::optional<time_argument> first;
  std::optional<time_argument> last;
  if (begin) {
    first = parse_time(*begin);
  }
  if (end) {
    last = parse_time(*end);
  }
  return make_time_window(first, begin_text, last, end_text);
}

void check_input_files(const std::vector<std::string>& files, bool merge) {
  if (files.empty()) {
    throw run_failure("No input file specified.\n", failure_kind::usage);
  }
  if (files.size() > 1 && !merge) {
    throw run_failure("Only one input file may be specified.\n", failure_kind::usage);
  }
}

std::vector<std::size_t> merge_order(const std::vector<std::int64_t>& starts,
                                     const std::vector<std::string>& names) {
  std::vector<std::size_t> order(std::min(starts.size(), names.size()));
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return merge_file_before(starts[a], names[a], a, starts[b], names[b], b);
  });
  return order;
}

void check_merged_inputs(const run_inputs& inputs, const time_window& window,
                         const warning_sink& warnings) {
  auto series = std::make_shared<const merged_series>(
      open_merged_series(inputs.files, inputs.check_length, warnings));
  const merged_input merged = prepare_merged_input(std::move(series), window, false, warnings);
  warn_of_empty_window(inputs.files.front(), merged.input.header, window, merged.input.stamps,
                       false, warnings, merged.input.merged_files, merged.range.known_rows);
}

netcdf_layout records_netcdf_layout(const run_request& request, const accepted_input& input,
                                    const column_plan& plan, const limits_table& limits,
                                    std::int64_t every) {
  const run_inputs& inputs = request.inputs;
  return make_netcdf_layout(plan, input.header, every,
                            inputs.limits_file.empty() ? nullptr : &limits,
                            netcdf_facts_of(inputs.files, inputs.subsystems, input, plan));
}

namespace {

// The outputs that do not show states yet refuse them, rather than leave
// them out without a word.
void refuse_states_outputs(const run_request& request, output_format format) {
  auto refuse = [](const char* message) { throw run_failure(message, failure_kind::usage); };
  if (!request.inputs.limits_file.empty()) {
    refuse(
        "--states cannot be given with --limits: the changes of state are no limit events yet.\n");
  }
  if (!request.report.empty() || request.report_given) {
    refuse("--states cannot be given with --report: the report draws no states yet.\n");
  }
  if (format == output_format::netcdf && request.records != records_output::none) {
    refuse("--states cannot be given with a NetCDF file: its variables hold no states yet.\n");
  }
  if (request.arrays || request.keep_summary || request.keep_samples || request.keep_events) {
    refuse("--states is taken by the command line's outputs only.\n");
  }
}

}  // namespace

void check_run_request(const run_request& request) {
  auto refuse = [](const char* message) { throw run_failure(message, failure_kind::usage); };
  if (request.records == records_output::summary && request.every > 0) {
    refuse("--summary and --every cannot be given together.\n");
  }
  // An option none of the outputs uses would be ignored without a word.
  if (request.inputs.limits_file.empty() &&
      (!request.limits_report.empty() || request.limits_report_given)) {
    refuse("--limits-report needs --limits: without a limits file there are no events.\n");
  }
  if (request.header_given && request.records != records_output::rows &&
      request.records != records_output::samples) {
    refuse(
        "--csv-header chooses the header lines of the rows and the samples, and neither is "
        "written.\n");
  }
  if (request.file_format && request.records == records_output::none) {
    refuse(
        "--format chooses how the records are written, and none are: give -o, --every or "
        "no other output.\n");
  }
  const output_format format = records_format(request);
  // The derived channels reach the rows (CSV, or NetCDF of values) and the
  // summary alone so far: anywhere else they would be missing without a word.
  if (!request.inputs.derive_file.empty() &&
      ((request.records == records_output::samples && format == output_format::netcdf) ||
       (request.records == records_output::none && !request.arrays) ||
       (format == output_format::netcdf && request.columns.raw) ||
       (request.arrays && request.columns.raw) || !request.report.empty() || request.report_given ||
       !request.inputs.limits_file.empty() || request.keep_summary || request.keep_samples ||
       request.keep_events)) {
    refuse(
        "--derive adds its channels to the rows, --summary and --every only: not yet to "
        "--report, --limits, Python's summary and samples, a NetCDF file of samples, or a "
        "NetCDF file or Python's arrays under --raw.\n");
  }
  const bool to_standard_output = !request.output_given || request.output == "-";
  if (format == output_format::netcdf) {
    if (request.records == records_output::summary) {
      refuse(
          "A NetCDF file holds the rows or the samples, not the summary: give another "
          "--format with --summary.\n");
    }
    if (to_standard_output) {
      refuse("A NetCDF file cannot be written to standard output: give -o FILE.nc.\n");
    }
    if (request.header_given) {
      refuse("--csv-header chooses the CSV's header lines, and a NetCDF file has none.\n");
    }
    if (request.delimiter_given && request.inputs.limits_file.empty()) {
      refuse("--delimiter separates the fields of a text, and a NetCDF file has none.\n");
    }
  }
  if (!request.inputs.states_file.empty()) {
    if (!request.inputs.derive_file.empty()) {
      refuse(
          "--states cannot be given with --derive yet: a derived channel has no states, and the "
          "rows do not hold the labels beside the derived columns.\n");
    }
    refuse_states_outputs(request, format);
  }
  if (request.compress_level) {
    const auto kind = compression_of(format);
    if (!kind && format != output_format::netcdf) {
      refuse(
          "--compress-level needs a compressed format: csv.gz, csv.zst or netcdf (by "
          "--format or the name of -o's file).\n");
    }
    const level_range levels =
        kind ? compression_levels(*kind)
             : level_range{netcdf_lowest_level, netcdf_highest_level, netcdf_default_level};
    if (*request.compress_level < levels.lowest || *request.compress_level > levels.highest) {
      throw run_failure(format_message("Compression level %d is out of range for %s: give %d "
                                       "to %d.\n",
                                       *request.compress_level, output_format_name(format),
                                       levels.lowest, levels.highest),
                        failure_kind::usage);
    }
  }
}

namespace {

// The progress of a pass as its blocks are delivered, told at most ten times
// a second: a look at the clock a block costs nothing beside the block.
struct progress_state {
  std::function<void(const run_progress&)> tell;
  run_progress now;
  const std::vector<std::uint64_t>* file_ends = nullptr;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point next;
  // process notes a block's size under its slot and deliver looks it up there, as deliver is told
  // only the slot. The total in now is changed at delivery alone, so workers do not share it.
  std::vector<std::size_t> counts;  // each slot's block
};

// Returns early when less than 100 ms have passed since the last report, unless this is the last
// one. The final call therefore gets through however soon it comes.
void tell_progress(progress_state& p, bool last) {
  const auto at = std::chrono::steady_clock::now();
  if (!last && at < p.next) {
    return;
  }
  p.next = at + std::chrono::milliseconds(100);
  p.now.seconds = std::chrono::duration<double>(at - p.start).count();
  // Counts the files whose end lies at or before the records delivered. With ends at 100 and 250,
  // 99 records give 0 files, 100 give 1 and 250 give 2. A single input has no ends and gives 0.
  p.now.files = static_cast<std::size_t>(
      std::upper_bound(p.file_ends->begin(), p.file_ends->end(), p.now.records) -
      p.file_ends->begin());
  p.now.last = last;
  p.tell(p.now);
}

// The callbacks hold a reference to the state, which must outlive the pass. deliver returns true
// throughout, so progress does not stop the reading.
block_consumer progress_consumer(progress_state& p) {
  block_consumer consumer;
  consumer.start = [&p](const engine_choice&, std::size_t slots) {
    p.counts.assign(slots, 0);
    p.start = std::chrono::steady_clock::now();
    p.next = p.start + std::chrono::milliseconds(100);
  };
  consumer.process = [&p](const record_block& block, std::size_t slot, std::size_t) {
    p.counts[slot] = block.count;
  };
  consumer.deliver = [&p](std::size_t slot) {
    p.now.records += p.counts[slot];
    tell_progress(p, false);
    return true;
  };
  return consumer;
}

}  // namespace

run_results run_outputs(const run_request& request, const warning_sink& warnings) {
  check_run_request(request);
  check_input_files(request.inputs.files, request.inputs.merge);
  return run_checked_outputs(request, warnings);
}

run_results run_checked_outputs(const run_request& request, const warning_sink& warnings) {
  run_results results;
  const run_inputs& inputs = request.inputs;
  const std::string& input_name = inputs.files.front();
  channel_table table;
  load_calibration(inputs.calibration_file, inputs.subsystems, table, warnings);

  // Under a merge every header is read and checked now; the files are
  // opened again as their records are read.
  opened_input input;
  if (inputs.merge) {
    input.series = std::make_shared<const merged_series>(
        open_merged_series(inputs.files, inputs.check_length, warnings));
  } else if (input_name == "-") {
    input.stream = stdin;  // "-" is standard input, as for most tools that read a file
  } else {
    input.file = open_input_file(input_name);
    input.stream = input.file.get();
  }
  const bool limiting = !inputs.limits_file.empty();
  if (limiting) {
    results.limits = load_limits(inputs.limits_file);
  }

  // Every output, checked against every file the run reads and against each
  // other before any is created. The outputs are the plan's; what the input
  // is does not change which.
  // What the request alone decides (the input may yet take the samples of
  // one-record intervals back to statistics).
  input_facts facts;
  facts.one_record_intervals = true;
  pass_plan pass = plan_pass(request, facts);
  const bool samples_as_rows = std::any_of(
      pass.consumers.begin(), pass.consumers.end(),
      [](const consumer_entry& entry) { return entry.kind == consumer_kind::sample_rows; });
  const bool writing_records = request.records != records_output::none;
  bool reporting = false;
  bool writing_events = false;
  bool to_netcdf = false;
  for (const writer_entry& entry : pass.writers) {
    reporting = reporting || entry.kind == writer_kind::report;
    writing_events = writing_events || entry.kind == writer_kind::events;
    to_netcdf = to_netcdf || entry.kind == writer_kind::netcdf;
  }
  const output_place records_place{"-o", "Output file", request.output, request.output_given};
  output_place events_place{"--limits-report", "Limits report file", request.limits_report};
  if (request.limits_report.empty() && !request.limits_report_given) {
    events_place = {"--limits-report", "Limit events", "", false, true};
  }
  const output_place report_place{"--report", "Report file", request.report};
  std::vector<output_place> places;
  if (writing_records) {
    places.push_back(records_place);
  }
  if (reporting) {
    places.push_back(report_place);
  }
  if (writing_events) {
    places.push_back(events_place);
  }
  // Only an output onto a file that holds data (one that exists) can be one
  // the run reads.
  struct stat target {};
  const bool may_destroy = std::any_of(places.begin(), places.end(), [&](const auto& place) {
    return output_status(place, target) && output_may_destroy(target.st_mode);
  });
  const std::vector<guarded_file> files =
      may_destroy ? files_read(input, inputs) : std::vector<guarded_file>{};
  for (const output_place& place : places) {
    refuse_output_onto(place, files);
  }
  refuse_shared_outputs(places);
  // A NetCDF file is written by a writer this build may lack.
  if (to_netcdf && request.make_netcdf == nullptr) {
    throw run_failure("This build of kalvero does not write NetCDF files.\n");
  }
  if (to_netcdf) {
    refuse_netcdf_onto_special_file(records_place);
  }
  chart_library library;
  if (reporting) {
    library = load_chart_library(request.chart_script, request.chart_style);
  }

  // Everything the file can refuse is settled before an output is touched.
  prepare_input(input, request, table, warnings);
  // An empty name is refused where a file that cannot be created would be:
  // after the input's own faults, before any output is made.
  for (const output_place& place : places) {
    refuse_unnamed_output(place);
  }
  const wod_header& header = input.accepted.header;
  const column_plan& plan = input.plan;
  // The derived channels, checked against the input's channels before any
  // output is touched.
  std::optional<derived_columns> derived;
  std::vector<std::size_t> derived_written;
  std::vector<added_column> derived_header;
  derived_blocks derived_values;
  if (!inputs.derive_file.empty()) {
    derived = make_derived_columns(inputs.derive_file, header, table);
    derived_written = picked_derived(derived->definitions, request.columns.picked_names,
                                     request.columns.pick_all);
    for (const std::size_t k : derived_written) {
      derived_header.push_back(
          {derived->definitions.channels[k].name, derived->definitions.channels[k].units});
    }
    derived_values = make_derived_blocks(*derived, header);
  }
  // The states file names the input's channels: read once they are known.
  column_states states;
  if (!inputs.states_file.empty()) {
    states = load_column_states(inputs.states_file, header, table, plan, request.format.delimiter);
  }
  const column_states* const stated = states.stated.empty() ? nullptr : &states;
  state_totals state_tallies;
  if (limiting) {
    warn_of_limited_channels_missing(results.limits, inputs.limits_file, input_name, input.accepted,
                                     plan, warnings);
  }
  // One formatter for every text: the rows' tables, once filled, are only
  // read, and the other texts format their few values directly.
  value_formatter formatter = make_value_formatter(plan);

  // The limit check's pass, fed in record order; its events go to every
  // output that shows them.
  records_writer records;
  events_writer events;
  report_limits shown;
  shown.limits = &results.limits;
  limit_pass_handle limit_pass;
  if (limiting) {
    // The events' lines are made on the workers; the events themselves
    // are kept only where they are listed.
    limit_event_sink keep;
    if (reporting || request.keep_events) {
      keep = [&](const limit_event* found, std::size_t count) {
        if (reporting && shown.first_events.size() < most_listed_events) {
          const std::size_t take = std::min(count, most_listed_events - shown.first_events.size());
          shown.first_events.insert(shown.first_events.end(), found, found + take);
        }
        if (request.keep_events) {
          results.events.insert(results.events.end(), found, found + count);
        }
        return true;
      };
    }
    limit_pass = start_limit_pass(header, plan, results.limits, std::move(keep));
    if (!checks_any_column(*limit_pass)) {
      limit_pass.reset();
    }
  }

  // The pass, planned from the request and the input as accepted. Where
  // every interval holds one record (the records as far apart as the
  // intervals, or further), each sample is its record's value three times:
  // the rows' texts, made on the workers, from a long file of one input.
  facts.stream = input.is_stream;
  facts.merge = input.series != nullptr;
  facts.known_rows = input.range.known_rows;
  facts.limits_check_columns = limit_pass != nullptr;
  facts.stated_columns = stated != nullptr;
  facts.red_states = has_red_state(states);
  std::optional<single_record_samples> single_samples;
  // A stated column's samples need its states: they stay statistics.
  if (samples_as_rows && stated == nullptr && input.series == nullptr &&
      header.interval >= request.every && input.range.known_rows >= single_samples_rows) {
    single_samples = single_record_sample_texts(plan, formatter, request.every);
  }
  facts.one_record_intervals = single_samples.has_value();
  pass = plan_pass(request, facts);
  // Each block's values, made once on its worker for every consumer that reads them.
  std::optional<operator_stage_handle> stage;
  // The derived channels' columns follow the calibrated ones, where there are any.
  const bool calibrating = std::find(pass.operators.begin(), pass.operators.end(),
                                     plan_operator::calibrate) != pass.operators.end();
  const std::size_t derived_base = calibrating ? plan.columns.size() : 0;
  std::vector<std::size_t> derived_stage_columns;
  for (const std::size_t k : derived_written) {
    derived_stage_columns.push_back(derived_base + k);
  }
  for (const std::size_t k : derived_written) {
    results.derived.push_back(derived->definitions.channels[k]);
  }
  if (!pass.operators.empty()) {
    std::vector<block_operator> after;
    if (derived) {
      after.push_back(derive_operator(derived_values));
    }
    stage = make_operator_stage(calibrating ? plan.sources : column_sources{}, record_size(header),
                                header.interval, std::move(after));
  }
  writer_facts facts_written;
  facts_written.request = &request;
  facts_written.input_name = &input_name;
  facts_written.input = &input.accepted;
  facts_written.plan = &plan;
  facts_written.limits = &results.limits;
  facts_written.known_rows = input.range.known_rows;
  facts_written.squeezed = pass.squeezed;
  facts_written.level = pass.level;
  facts_written.values = stage ? stage->stage.get() : nullptr;
  facts_written.single_samples = single_samples ? &*single_samples : nullptr;
  // The derived channels, after the plan's columns in every output that shows them.
  facts_written.added = derived_header;
  facts_written.added_base = derived_base;
  facts_written.added_columns = &derived_written;
  for (const std::size_t k : derived_written) {
    const derived_channel& channel = derived->definitions.channels[k];
    facts_written.added_variables.push_back(
        derived_netcdf_variable(channel.name, channel.units, channel.expression, derived_base + k));
  }
  const operator_stage* const values = facts_written.values;
  const bool samples_text = find_writer(pass, writer_kind::samples_csv) != nullptr;
  const bool summary_text = find_writer(pass, writer_kind::summary_csv) != nullptr;
  // The derived channels' samples, taken by the samples' rows as they come.
  std::optional<derived_samples_handle> derived_intervals;
  if (derived && samples_text && !single_samples) {
    derived_intervals = make_derived_samples(*values, derived_base, derived_written, request.every);
  }
  facts_written.states = stated;
  facts_written.state_tallies = &state_tallies;
  // The NetCDF file is staged last, once the text outputs are.
  for (const writer_entry& entry : pass.writers) {
    if (entry.kind == writer_kind::events) {
      start_events(events, events_place, facts_written);
    } else if (entry.kind != writer_kind::report && entry.kind != writer_kind::netcdf) {
      start_records(records, entry, records_place, facts_written, formatter);
    }
  }
  for (const writer_entry& entry : pass.writers) {
    if (entry.kind == writer_kind::netcdf) {
      start_records(records, entry, records_place, facts_written, formatter);
    }
  }
  if (writing_events && limit_pass) {
    make_event_lines(*limit_pass, event_line_maker(events.out.sink, *events.layout));
  }
  // The row consumers keep a reference to it: it lives as long as the pass.
  const std::function<bool(std::string_view)> write_rows = [&records](std::string_view text) {
    return take_text(records, text);
  };

  // What the statistics consumers work out, and for whom.
  statistics_wanted records_wanted;
  records_wanted.summary = request.records == records_output::summary || request.keep_summary;
  records_wanted.every =
      request.records == records_output::samples || request.keep_samples ? request.every : 0;
  records_wanted.each_interval = [&](const interval_sample& sample) {
    if (request.keep_samples) {
      results.samples.push_back(sample);
    }
    return request.records != records_output::samples ||
           take_sample(records, sample, formatter, request.format,
                       derived_intervals
                           ? take_derived_interval(*derived_intervals->state, sample.start)
                           : std::vector<counted_cell>{});
  };
  std::vector<interval_sample> report_samples;
  statistics_wanted report_wanted;
  report_facts report;
  if (reporting) {
    report.input_file = input.accepted.merged_files.size() > 1
                            ? file_list(input.accepted.merged_files)
                            : input_name;
    report.subsystems = inputs.subsystems;
    report.every = report_interval(input.accepted, request.window, input.range);
    report_wanted = {true, report.every, [&report_samples](const interval_sample& sample) {
                       report_samples.push_back(sample);
                       return true;
                     }};
  }
  bool report_shares = false;
  statistics_wanted values_wanted;
  statistics_totals records_totals;
  statistics_totals report_totals;
  value_rider rider;
  for (const consumer_entry& entry : pass.consumers) {
    if (entry.kind == consumer_kind::limits && entry.on_values) {
      rider = limit_value_rider(*limit_pass);
    }
  }
  progress_state progress;

  // The consumers of the plan, in its order, after the operators that make
  // the values some of them read.
  std::vector<block_consumer> consumers;
  consumers.reserve(pass.consumers.size() + 1);
  if (stage) {
    consumers.push_back(stage->consumer);
  }
  // Before the statistics, whose delivery writes the samples' rows.
  if (derived_intervals) {
    consumers.push_back(derived_intervals->consumer);
  }
  row_text_options& row_options = records.row_options;
  for (const consumer_entry& entry : pass.consumers) {
    const value_rider* riding = entry.carries_limits ? &rider : nullptr;
    switch (entry.kind) {
      case consumer_kind::rows:
        if (records.header_written) {
          row_options.first_records = input.range.pieces;
          row_options.expected_rows = input.range.known_rows;
          consumers.push_back(
              make_row_consumer(records.layout, formatter, write_rows, row_options));
        }
        break;
      case consumer_kind::netcdf:
        consumers.push_back(records.netcdf.rows);
        break;
      case consumer_kind::sample_rows:
        row_options.first_records = input.range.pieces;
        row_options.expected_rows = input.range.known_rows;
        consumers.push_back(make_row_consumer(records.layout, formatter, write_rows, row_options));
        break;
      case consumer_kind::statistics:
        if (entry.for_records) {
          // The report's figures ride along where the output takes no samples of its own.
          if (entry.for_report) {
            report_shares = true;
            records_wanted.summary = true;
            records_wanted.every = report_wanted.every;
            records_wanted.each_interval = report_wanted.each_interval;
          }
          consumers.push_back(
              make_statistics_consumer(plan, header, records_wanted, records_totals, riding));
        } else if (entry.for_report) {
          consumers.push_back(
              make_statistics_consumer(plan, header, report_wanted, report_totals, riding));
        } else {
          consumers.push_back(
              make_statistics_consumer(plan, header, values_wanted, records_totals, riding));
        }
        break;
      case consumer_kind::arrays:
        consumers.push_back(make_array_consumer(plan, header, input.range.known_rows,
                                                results.arrays, values, derived_stage_columns));
        break;
      case consumer_kind::limits:
        if (!entry.on_values) {
          consumers.push_back(limit_consumer(*limit_pass));
        }
        break;
      case consumer_kind::states:
        consumers.push_back(make_state_consumer(
            states, plan, header, request.records == records_output::samples ? request.every : 0,
            state_tallies, request.records != records_output::rows));
        break;
      case consumer_kind::progress:
        progress.tell = request.progress;
        progress.now.total = input.range.known_rows;
        progress.now.total_files = input.series ? input.series->files.size() : 0;
        progress.file_ends = &input.file_ends;
        consumers.push_back(progress_consumer(progress));
        break;
    }
  }
  // The derived channels' summary, from the values their operator made.
  std::optional<derived_summary_handle> derived_figures;
  if (derived && summary_text) {
    derived_figures = make_derived_summary(*values, derived_base, derived_written);
    consumers.push_back(derived_figures->consumer);
  }

  // The pass. Without the memory for many workers' buffers, one worker's may
  // still be had.
  std::vector<const block_consumer*> used;
  for (const block_consumer& consumer : consumers) {
    used.push_back(&consumer);
  }
  pipeline_options options;
  options.threads = request.threads;
  options.cancel = request.cancel;
  reading_outcome outcome;
  std::size_t workers = 1;
  // A look back (prev, dt) carries from each record to the next: one worker, in order.
  const bool looks_back = derived && derived->program.history > 0;
  // A merge's pieces do not say where their file's records begin: its window
  // starts without them.
  if (looks_back && !input.is_stream && input.series == nullptr && input.range.pieces) {
    record_piece first;
    if (piece_source pieces = input.range.pieces(); pieces && pieces(first)) {
      show_records_before(derived_values, first, header);
    }
  }
  for (std::size_t threads = looks_back ? 1 : request.threads;
       pass.reads && (!used.empty() || input.is_stream); threads = 1) {
    const record_reading reading =
        reading_for(header, input.range, input.is_stream ? input.stream : nullptr);
    const engine_choice choice = choose_engine(reading, threads, used);
    workers = choice.workers;
    if (read_record_blocks(reading, used, choice, options, outcome)) {
      break;
    }
    if (choice.workers == 1) {
      throw std::bad_alloc();
    }
  }
  results.cancelled = request.cancel != nullptr && request.cancel->load();
  if (request.progress) {
    tell_progress(progress, true);
  }
  if (request.arrays) {
    finish_arrays(results.arrays, outcome.records);
  }

  // What went wrong is told where it was found: the input first, as a read
  // error ends the records of every output.
  // The rows said so far reach a stream written in place before any message.
  const bool rows_written = flush_rows(records);
  if (outcome.error != 0 || outcome.cut_short) {
    const std::string& failed = outcome.file != nullptr ? *outcome.file : input_name;
    if (outcome.cut_short) {
      run_failure failure(format_message("Error reading input file %s: the file is shorter than "
                                         "when the run began.\n",
                                         failed.c_str()),
                          failure_kind::input_output);
      failure.error_number = EIO;
      failure.file = failed;
      throw failure;
    }
    throw input_read_failure(failed, outcome.error);
  }
  // A run stopped early writes nothing that would pass for whole.
  if (results.cancelled && !places.empty()) {
    throw run_failure("The run was stopped before its end: no output was put in place.\n");
  }
  // A failed write of the events stops the pass: no other output is whole.
  if (writing_events) {
    refuse_failed_events(events);
  }
  if (!rows_written) {
    throw output_write_failure(records.out.place, records.out.sink.error);
  }
  if (request.records == records_output::rows) {
    commit_rows(records);
  }
  if (derived_intervals) {
    finish_derived_samples(*derived_intervals->state);
  }
  // The last interval's states before the statistics hand on its sample.
  finish_state_totals(state_tallies);
  records_summary summary = finish_statistics(records_totals, records_wanted);
  if (derived_figures) {
    const std::vector<column_summary> more = finish_derived_summary(*derived_figures->state);
    summary.columns.insert(summary.columns.end(), more.begin(), more.end());
  }
  if (limit_pass) {
    results.checked = finish_limit_pass(*limit_pass);
  } else if (limiting) {
    results.checked = {};
  }
  const limit_results* checked = limiting ? &results.checked : nullptr;
  if (request.records == records_output::samples || request.records == records_output::summary) {
    commit_figures(records, facts_written, summary, formatter, checked);
  }
  if (reporting) {
    const records_summary report_summary =
        report_shares ? summary : finish_statistics(report_totals, report_wanted);
    shown.results = results.checked;
    report.threads = workers;
    write_report(report_place,
                 html_report(report, input.accepted, plan, report_summary, report_samples,
                             formatter, library, limiting ? &shown : nullptr));
  }
  // The events said so far come before the warning, where both go to standard error.
  if (writing_events) {
    flush_events(events);
  }
  if (!results.cancelled) {
    const record_stamps stamps =
        input.is_stream ? stamps_of(header, outcome.stream_records) : input.accepted.stamps;
    warn_of_empty_window(input_name, header, request.window, stamps,
                         request.format.time == time_column::iso, warnings,
                         input.accepted.merged_files, input.range.known_rows);
  }
  if (writing_events) {
    commit_events(events, plan, results.checked);
  }
  if (request.keep_summary) {
    results.summary = summary;
  }
  results.status = results.checked.red || held_red_state(states, state_tallies) ? 3 : 0;
  results.input = std::move(input.accepted);
  results.plan = std::move(input.plan);
  return results;
}

}  // namespace kalvero
