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
#include "run/pass_plan.hpp"
#include "stats/statistics_pass.hpp"

namespace kalvero {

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
  return "csv";
}

int parse_compress_level(const std::string& text) {
  std::size_t at = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  long long level = 0;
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
    return name.size() > size && name.compare(name.size() - size, size, end) == 0;
  };
  return ends_with(".nc")    ? output_format::netcdf
         : ends_with(".gz")  ? output_format::csv_gz
         : ends_with(".zst") ? output_format::csv_zst
                             : output_format::csv;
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

// The compression of a compressed CSV format.
std::optional<compression> compression_of(output_format format) {
  return format == output_format::csv_gz    ? std::optional<compression>(compression::gzip)
         : format == output_format::csv_zst ? std::optional<compression>(compression::zstd)
                                            : std::nullopt;
}

// The deflate levels of a NetCDF file's variables.
constexpr int netcdf_lowest_level = 0;
constexpr int netcdf_highest_level = 9;
constexpr int netcdf_default_level = 1;

int compress_level_of(const run_request& request, output_format format) {
  if (const auto kind = compression_of(format)) {
    return request.compress_level.value_or(compression_levels(*kind).preset);
  }
  return request.compress_level.value_or(netcdf_default_level);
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

// The input as the run reads it: one file, a stream, or a merged series.
struct opened_input {
  std::vector<std::uint64_t> file_ends;  // a merge's, for the progress
  file_handle file;
  std::FILE* stream = nullptr;  // one input's, a file or standard input
  std::shared_ptr<const merged_series> series;
  accepted_input accepted;
  column_plan plan;
  record_range range;
  bool is_stream = false;  // read once, in turn: its length is known at its end
};

// The files the run reads, for the outputs' guard: the input or each merged
// file, the calibration file and the limits file.
std::vector<guarded_file> files_read(const opened_input& input, const run_inputs& inputs) {
  std::vector<guarded_file> files;
  mount_table mounts;
  struct stat status {};
  if (input.series) {
    for (const merge_file& merged : input.series->files) {
      guard_file(files, mounts, merged.name, merged.status, "input file");
    }
  } else if (fstat(fileno(input.stream), &status) == 0) {
    const std::string& name = inputs.files.front();
    if (name == "-") {
      files.push_back({status, "input file"});
    } else {
      guard_file(files, mounts, name, status, "input file");
    }
  }
  if (stat(inputs.calibration_file.c_str(), &status) == 0) {
    guard_file(files, mounts, inputs.calibration_file, status, "calibration file");
  }
  if (!inputs.limits_file.empty() && stat(inputs.limits_file.c_str(), &status) == 0) {
    guard_file(files, mounts, inputs.limits_file, status, "limits file");
  }
  return files;
}

// Reads and accepts the header (each merged file's is read already),
// resolves the columns and the window.
void prepare_input(opened_input& input, const run_request& request, const channel_table& table,
                   const warning_sink& warnings) {
  const std::string& name = request.inputs.files.front();
  if (input.series) {
    const merge_file& first = input.series->files.front();
    input.plan = make_column_plan(first.input.header, table, warnings, request.columns, first.name);
    merged_input merged = prepare_merged_input(input.series, request.window,
                                               request.format.time == time_column::iso, warnings);
    input.accepted = std::move(merged.input);
    input.range = std::move(merged.range);
    input.file_ends = std::move(merged.file_ends);
    return;
  }
  input.accepted = accept_wod_header(input.stream, name, request.inputs.check_length, warnings);
  input.plan = make_column_plan(input.accepted.header, table, warnings, request.columns, name);
  input.is_stream = input.accepted.records < 0;
  const off_t base = input.is_stream ? 0 : ftello(input.stream);
  input.range = window_range(input.accepted.header, request.window, input.accepted.records,
                             input.is_stream ? -1 : fileno(input.stream), base);
}

// The progress of a pass as its blocks are delivered, told at most ten times
// a second: a look at the clock a block costs nothing beside the block.
struct progress_state {
  std::function<void(const run_progress&)> tell;
  run_progress now;
  const std::vector<std::uint64_t>* file_ends = nullptr;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point next;
  std::vector<std::size_t> counts;  // each slot's block
};

void tell_progress(progress_state& p, bool last) {
  const auto at = std::chrono::steady_clock::now();
  if (!last && at < p.next) {
    return;
  }
  p.next = at + std::chrono::milliseconds(100);
  p.now.seconds = std::chrono::duration<double>(at - p.start).count();
  p.now.files = static_cast<std::size_t>(
      std::upper_bound(p.file_ends->begin(), p.file_ends->end(), p.now.records) -
      p.file_ends->begin());
  p.now.last = last;
  p.tell(p.now);
}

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

// A NetCDF file is written with seeks, by a writer this build may lack.
void refuse_netcdf_target(const output_place& place, bool can_write) {
  if (!can_write) {
    throw run_failure("This build of kalvero does not write NetCDF files.\n");
  }
  struct stat status {};
  if (stat(place.path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
      !S_ISDIR(status.st_mode)) {
    throw run_failure(
        format_message("A NetCDF file cannot be written to %s: it is not a "
                       "regular file.\n",
                       place.path.c_str()));
  }
}

// An existing file the rows' CSV may not write is refused as opening it
// would be, though a new file renamed over it would take its place.
void refuse_unwritable_file(const output_place& place) {
  struct stat status {};
  if (place.standard_output() || stat(place.path.c_str(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    return;
  }
  const int fd = open(place.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw file_failure(place.path, "Error opening output file %s: ", place.path.c_str());
  }
  close(fd);
}

// A text output's sink and where it goes: the staged file, or a stream that
// compresses into it.
struct text_output {
  output_place place;
  staged_output staged;
  std::FILE* compressing = nullptr;
  block_sink sink;
};

void start_text_output(text_output& output, const std::optional<compression>& kind = {},
                       int level = 0) {
  output.staged = stage_output(output.place);
  if (kind) {
    output.compressing = open_compressing_stream(output.staged.stream, *kind, level);
    if (output.compressing == nullptr) {
      throw output_write_failure(output.place, errno);
    }
  }
  output.sink =
      make_block_sink(output.compressing != nullptr ? output.compressing : output.staged.stream,
                      output.place.to_standard_error);
}

// The compressing stream's last frame written: from here on the sink writes
// the staged file as it is (the rows' frames, made by the workers).
void end_compressing(text_output& output) {
  if (output.compressing == nullptr) {
    return;
  }
  const bool written = flush_sink(output.sink);
  const int error = output.sink.error;
  errno = 0;
  const bool closed = std::fclose(output.compressing) == 0;
  output.compressing = nullptr;
  if (!written || !closed) {
    throw output_write_failure(output.place, written ? errno : error);
  }
  output.sink = make_block_sink(output.staged.stream, output.place.to_standard_error);
}

// Writes what the sink holds and puts the output in place.
void finish_text_output(text_output& output) {
  end_compressing(output);
  if (!flush_sink(output.sink)) {
    throw output_write_failure(output.place, output.sink.error);
  }
  commit_output(output.staged, output.place);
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
  const pass_plan outputs_asked = plan_pass(request, {});
  const bool writing_records = request.records != records_output::none;
  const bool reporting = find_writer(outputs_asked, writer_kind::report) != nullptr;
  const bool writing_events = find_writer(outputs_asked, writer_kind::events) != nullptr;
  const bool to_netcdf = find_writer(outputs_asked, writer_kind::netcdf) != nullptr;
  text_output records{{"-o", "Output file", request.output, request.output_given}, {}, nullptr, {}};
  text_output events{
      {"--limits-report", "Limits report file", request.limits_report}, {}, nullptr, {}};
  if (request.limits_report.empty() && !request.limits_report_given) {
    events.place = {"--limits-report", "Limit events", "", false, true};
  }
  const output_place report_place{"--report", "Report file", request.report};
  std::vector<output_place> places;
  if (writing_records) {
    places.push_back(records.place);
  }
  if (reporting) {
    places.push_back(report_place);
  }
  if (writing_events) {
    places.push_back(events.place);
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
  if (to_netcdf) {
    refuse_netcdf_target(records.place, request.make_netcdf != nullptr);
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
  if (limiting) {
    warn_of_limited_channels_missing(results.limits, inputs.limits_file, input_name, input.accepted,
                                     plan, warnings);
  }
  // One formatter for every text: the rows' tables, once filled, are only
  // read, and the other texts format their few values directly.
  value_formatter formatter = make_value_formatter(plan);

  // The limit check's pass, fed in record order; its events go to every
  // output that shows them.
  std::optional<event_text_layout> event_layout;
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
  input_facts facts;
  facts.stream = input.is_stream;
  facts.merge = input.series != nullptr;
  facts.known_rows = input.range.known_rows;
  facts.limits_check_columns = limit_pass != nullptr;
  facts.one_record_intervals = request.records == records_output::samples &&
                               input.series == nullptr && header.interval >= request.every &&
                               input.range.known_rows >= single_samples_rows;
  pass_plan pass = plan_pass(request, facts);
  std::optional<single_record_samples> single_samples;
  if (find_consumer(pass, consumer_kind::sample_rows) != nullptr) {
    single_samples = single_record_sample_texts(plan, formatter, request.every);
    if (!single_samples) {
      facts.one_record_intervals = false;
      pass = plan_pass(request, facts);
    }
  }
  // How the records' output is written.
  const output_format format = pass.format;
  const std::optional<compression> squeezed = compression_of(format);
  const int level = compress_level_of(request, format);
  const bool plain_rows = find_writer(pass, writer_kind::csv_rows) != nullptr;
  const bool squeezed_rows = find_writer(pass, writer_kind::compressed_rows) != nullptr;
  const bool samples_text = find_writer(pass, writer_kind::samples_csv) != nullptr;
  const bool summary_text = find_writer(pass, writer_kind::summary_csv) != nullptr;
  const bool netcdf_rows = to_netcdf && request.records == records_output::rows;

  // The rows' CSV is made now, once the input is accepted: a regular file
  // (or a new name) beside its file, put in place whole; a pipe, a device or
  // standard output as the rows come.
  row_layout layout;
  std::function<bool(std::string_view)> write_rows;
  block_frames frames;
  row_text_options row_options;
  bool rows_header_written = true;
  if (plain_rows) {
    refuse_unwritable_file(records.place);
    start_text_output(records);
    write_csv_header(records.sink, input_name, header, plan, request.format,
                     input.accepted.merged_files);
    // The header block goes first, from this thread.
    rows_header_written = flush_sink(records.sink);
    write_rows = [&records](std::string_view text) {
      return write_block(records.sink, text.data(), text.size());
    };
  }
  if (squeezed_rows) {
    start_text_output(records, squeezed, level);
    write_csv_header(records.sink, input_name, header, plan, request.format,
                     input.accepted.merged_files);
    end_compressing(records);
    // Each block's rows are compressed as a frame of their own on its worker.
    frames.kind = *squeezed;
    frames.level = level;
    row_options.step.start = [&frames](std::size_t workers, std::size_t slots,
                                       std::size_t text_bytes) {
      start_block_frames(frames, workers, slots, text_bytes);
    };
    row_options.step.apply = [&frames](std::string_view text, std::size_t slot,
                                       std::size_t worker) {
      return compress_block(frames, text, slot, worker);
    };
    write_rows = [&records](std::string_view frame) {
      return write_block(records.sink, frame.data(), frame.size());
    };
  }
  layout = make_row_layout(header, plan, request.format);
  // The samples go beside their target as they come; where their rows are
  // many, their counts' texts are kept in tables as they are met.
  row_layout samples_layout;
  if (samples_text) {
    const long long sample_rows =
        input.range.known_rows > 0
            ? input.range.known_rows * std::max<long long>(header.interval, 1) / request.every
            : 0;
    if (text_tables_pay(sample_rows, false) && !single_samples) {
      attach_text_tables(formatter);
    }
    start_text_output(records, squeezed, level);
    write_samples_header(records.sink, input_name, header, plan, request.format,
                         input.accepted.merged_files);
    if (single_samples) {
      // The header block goes first, from this thread.
      flush_sink(records.sink);
      samples_layout = make_row_layout(header, plan, request.format);
      samples_layout.samples = &*single_samples;
      write_rows = [&records](std::string_view text) {
        return write_block(records.sink, text.data(), text.size());
      };
    }
  }
  if (writing_events) {
    start_text_output(events);
  }
  // Each block's values, made once on its worker for every consumer that reads them.
  std::optional<operator_stage_handle> stage;
  if (!pass.operators.empty()) {
    stage = make_operator_stage(plan.sources, record_size(header), header.interval);
  }
  const operator_stage* const values = stage ? stage->stage.get() : nullptr;
  // A NetCDF file is made beside its target and put in place when whole.
  staged_output netcdf_staged;
  netcdf_writer netcdf;
  if (to_netcdf) {
    netcdf_staged = stage_output(records.place);
    netcdf_request asked;
    asked.path = staged_path(netcdf_staged, records.place);
    asked.plan = &plan;
    asked.header = &header;
    asked.rows = request.records == records_output::rows ? input.range.known_rows : -1;
    asked.every = request.records == records_output::samples ? request.every : 0;
    asked.level = level;
    asked.values = values;
    asked.layout =
        records_netcdf_layout(request, input.accepted, plan, results.limits, asked.every);
    netcdf = request.make_netcdf(asked, request.output);
  }

  // What the statistics consumers work out, and for whom.
  statistics_wanted records_wanted;
  records_wanted.summary = request.records == records_output::summary || request.keep_summary;
  records_wanted.every =
      request.records == records_output::samples || request.keep_samples ? request.every : 0;
  records_wanted.each_interval = [&](const interval_sample& sample) {
    if (request.keep_samples) {
      results.samples.push_back(sample);
    }
    if (request.records == records_output::samples && to_netcdf) {
      return netcdf.each_interval(sample);
    }
    if (samples_text) {
      write_sample_row(records.sink, sample, formatter, request.format);
      return !records.sink.failed;
    }
    return true;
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
  if (writing_events) {
    event_layout = make_event_text_layout(plan, results.limits, request.format);
    write_event_header(events.sink, *event_layout);
    if (limit_pass) {
      make_event_lines(*limit_pass, event_line_maker(events.sink, *event_layout));
    }
  }
  value_rider rider;
  const consumer_entry* limits_entry = find_consumer(pass, consumer_kind::limits);
  if (limits_entry != nullptr && limits_entry->on_values) {
    rider = limit_value_rider(*limit_pass);
  }
  progress_state progress;

  // The consumers of the plan, in its order, after the operators that make
  // the values some of them read.
  std::vector<block_consumer> consumers;
  consumers.reserve(pass.consumers.size() + 1);
  if (stage) {
    consumers.push_back(stage->consumer);
  }
  for (const consumer_entry& entry : pass.consumers) {
    const value_rider* riding = entry.carries_limits ? &rider : nullptr;
    switch (entry.kind) {
      case consumer_kind::rows:
        if (rows_header_written) {
          row_options.first_records = input.range.pieces;
          row_options.expected_rows = input.range.known_rows;
          consumers.push_back(make_row_consumer(layout, formatter, write_rows, row_options));
        }
        break;
      case consumer_kind::netcdf:
        consumers.push_back(netcdf.rows);
        break;
      case consumer_kind::sample_rows:
        row_options.first_records = input.range.pieces;
        row_options.expected_rows = input.range.known_rows;
        consumers.push_back(make_row_consumer(samples_layout, formatter, write_rows, row_options));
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
        consumers.push_back(
            make_array_consumer(plan, header, input.range.known_rows, results.arrays, values));
        break;
      case consumer_kind::limits:
        if (!entry.on_values) {
          consumers.push_back(limit_consumer(*limit_pass));
        }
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
  for (std::size_t threads = request.threads; pass.reads && (!used.empty() || input.is_stream);
       threads = 1) {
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
  const bool rows_written = !plain_rows || flush_sink(records.sink);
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
  if (writing_events && events.sink.failed) {
    throw output_write_failure(events.place, events.sink.error);
  }
  if (plain_rows && !rows_written) {
    throw output_write_failure(records.place, records.sink.error);
  }
  if (plain_rows || squeezed_rows) {
    finish_text_output(records);
  }
  if (netcdf_rows) {
    netcdf.finish();
    commit_output(netcdf_staged, records.place);
  }
  const records_summary summary = finish_statistics(records_totals, records_wanted);
  if (limit_pass) {
    results.checked = finish_limit_pass(*limit_pass);
  } else if (limiting) {
    results.checked = {};
  }
  const limit_results* checked = limiting ? &results.checked : nullptr;
  // The last interval's sample is taken as the statistics finish.
  if (to_netcdf && !netcdf_rows) {
    netcdf.finish();
    commit_output(netcdf_staged, records.place);
  } else if (samples_text) {
    finish_text_output(records);
  }
  if (summary_text) {
    start_text_output(records, squeezed, level);
    write_summary_csv(records.sink, plan, summary, formatter, request.format, checked);
    finish_text_output(records);
  }
  if (reporting) {
    const records_summary report_summary =
        report_shares ? summary : finish_statistics(report_totals, report_wanted);
    shown.results = results.checked;
    report.threads = workers;
    const std::string page =
        html_report(report, input.accepted, plan, report_summary, report_samples, formatter,
                    library, limiting ? &shown : nullptr);
    staged_output staged = stage_output(report_place);
    if (std::fwrite(page.data(), 1, page.size(), staged.stream) != page.size()) {
      throw output_write_failure(report_place, errno);
    }
    commit_output(staged, report_place);
  }
  // The events said so far come before the warning, where both go to standard error.
  if (writing_events && !flush_sink(events.sink)) {
    throw output_write_failure(events.place, events.sink.error);
  }
  if (!results.cancelled) {
    const record_stamps stamps =
        input.is_stream ? stamps_of(header, outcome.stream_records) : input.accepted.stamps;
    warn_of_empty_window(input_name, header, request.window, stamps,
                         request.format.time == time_column::iso, warnings,
                         input.accepted.merged_files, input.range.known_rows);
  }
  if (writing_events) {
    write_limit_tallies(events.sink, plan, results.checked);
    finish_text_output(events);
  }
  if (request.keep_summary) {
    results.summary = summary;
  }
  results.status = results.checked.red ? 3 : 0;
  results.input = std::move(input.accepted);
  results.plan = std::move(input.plan);
  return results;
}

}  // namespace kalvero
