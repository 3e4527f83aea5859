/*
 * Runs the following of one growing input from the checks to the closing tallies. It loads the
 * tables, guards the outputs against the files read, waits for a whole header and only then opens
 * the outputs and builds the consumers. Records take one of two paths into the same consumers: a
 * long stretch already in the file goes through the parallel engine, and the rest comes from the
 * follow session a batch at a time. Rows and limit events each have a live_output, whose sink is
 * flushed after every batch so that a reader sees them as they come. A failed write is remembered
 * in the sink and thrown as a run_failure at the next check.
 */
#include "follow/follow_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "compress/text_compression.hpp"
#include "csv/csv_header.hpp"
#include "events/event_text.hpp"
#include "output/block_sink.hpp"
#include "output/output_guard.hpp"
#include "output/staged_output.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/time_window.hpp"
#include "rows/row_consumer.hpp"
#include "run/pass_plan.hpp"

namespace kalvero {

// Tests run in order and the first conflict throws, so one message is given even where several
// options clash. It looks only at the request and the options and touches no file.
void check_follow_request(const run_request& request, const follow_options& options) {
  auto refuse = [](const char* message) { throw run_failure(message, failure_kind::usage); };
  if (request.inputs.merge) {
    refuse("--follow follows one file: --merge cannot be given with it.\n");
  }
  if (request.inputs.files.size() == 1 && request.inputs.files.front() == "-") {
    refuse("--follow follows a file by its name: standard input cannot be followed.\n");
  }
  if (request.inputs.check_length) {
    refuse("--check_length checks a whole file against its header, and a followed file grows.\n");
  }
  // These are made when a run ends, and a followed file has no end.
  if (request.records == records_output::summary) {
    refuse("--summary is written at the end of a run: it cannot be given with --follow.\n");
  }
  if (request.records == records_output::samples) {
    refuse("--every is written at the end of a run: it cannot be given with --follow.\n");
  }
  // report_given catches the option given with an empty name, which the name alone would not show.
  if (!request.report.empty() || request.report_given) {
    refuse("--report is written at the end of a run: it cannot be given with --follow.\n");
  }
  // The format matters only where records are written: with records_output::none a NetCDF format
  // passes.
  if (request.records != records_output::none && records_format(request) == output_format::netcdf) {
    refuse(
        "A NetCDF file cannot be read while it is written: give another --format with "
        "--follow.\n");
  }
  if (!request.inputs.states_file.empty()) {
    refuse("--follow does not follow states yet: --states cannot be given with it.\n");
  }
  if (options.stale > 0 && request.inputs.limits_file.empty()) {
    refuse("--stale needs --limits: its STALE and RESUMED events go to the limit events.\n");
  }
}

namespace {

// An output of the following, written in place as the records come.
struct live_output {
  output_place place;
  std::FILE* stream = nullptr;
  // Set only for a stream opened here, so that standard output and standard error are left open.
  bool owned = false;
  block_sink sink;
  live_output() = default;
  live_output(const live_output&) = delete;
  live_output& operator=(const live_output&) = delete;
  // Closes the file when a failure unwinds the run. The result of fclose is not looked at, since a
  // destructor has no way to report it; the regular end goes through close_live_output, which does
  // check.
  ~live_output() {
    if (owned) {
      std::fclose(stream);
    }
  }
};

// Fits a noun into the middle of a message: "Output file" gives "Error opening output file NAME".
// Only ASCII capitals change, and an empty text comes back as it is.
std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Fills stream, owned and sink from the place, which must be set before. The guards have to be
// done by then too, because opening truncates a file that exists.
void open_live_output(live_output& output) {
  const output_place& place = output.place;
  if (place.to_standard_error || place.standard_output()) {
    output.stream = place.to_standard_error ? stderr : stdout;
  } else {
    // O_NOCTTY keeps a terminal given as the output from becoming the controlling terminal of the
    // process.
    const int fd =
        open(place.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    output.stream = fd < 0 ? nullptr : fdopen(fd, "w");
    if (output.stream == nullptr) {
      // fdopen leaves the descriptor open when it fails, so it is closed by hand here.
      if (fd >= 0) {
        close(fd);
      }
      throw file_failure(place.path, "Error opening %s %s: ", lower_first(place.noun).c_str(),
                         place.path.c_str());
    }
    // Set after the failure branch, so the destructor cannot be led to close a null stream.
    output.owned = true;
  }
  // Plain: each write goes out whole, at once, in order with the warnings.
  output.sink = make_block_sink(output.stream, true);
}

void flush_live_output(live_output& output) {
  if (!flush_sink(output.sink)) {
    throw output_write_failure(output.place, output.sink.error);
  }
}

// The sink is flushed before the stream is closed, as it may still hold text. A standard stream is
// flushed and left open.
void close_live_output(live_output& output) {
  flush_live_output(output);
  if (output.owned) {
    // Cleared before fclose, which gives up the stream even when it fails: the throw below would
    // otherwise have the destructor close it a second time.
    output.owned = false;
    errno = 0;
    if (std::fclose(output.stream) != 0) {
      throw output_write_failure(output.place, errno);
    }
  }
}

// "TIME,,,,,STALE,": an event of the whole file, not of a channel.
void write_follow_event(block_sink& sink, const csv_format& format, std::int32_t time,
                        const char* what) {
  // Five delimiters after the time leave four empty columns, which puts the word in the sixth; the
  // delimiter after it leaves an empty seventh.
  std::string line = time_column_text(time, format.time);
  line.append(5, format.delimiter).append(what).append(1, format.delimiter).append("\n");
  append_text(sink, line);
}

// The header block as one compressed frame of its own, before the batches'.
void write_compressed_header(live_output& rows, compression kind, int level,
                             const std::string& input_name, const wod_header& header,
                             const column_plan& plan, const csv_format& format) {
  std::FILE* squeezing = open_compressing_stream(rows.stream, kind, level);
  if (squeezing == nullptr) {
    throw output_write_failure(rows.place, errno);
  }
  block_sink sink = make_block_sink(squeezing, true);
  write_csv_header(sink, input_name, header, plan, format);
  // The result is kept and the stream closed in either case, so a failed write does not leak it.
  // Closing can fail on its own, as the last compressed bytes may go out only then.
  const bool written = flush_sink(sink);
  errno = 0;
  const bool closed = std::fclose(squeezing) == 0;
  if (!written || !closed) {
    // The earlier fault is the one told: the sink's error if the write failed, otherwise the errno
    // left by fclose, which was zeroed before so that no older value shows.
    throw output_write_failure(rows.place, written ? errno : sink.error);
  }
}

}  // namespace

// The lambdas below hold references to rows, events, event_layout and frames, so these must stay
// in place for as long as the limit pass and the consumers are used.
int run_follow(const run_request& request, const follow_options& options,
               const warning_sink& warnings) {
  check_follow_request(request, options);
  check_input_files(request.inputs.files, false);
  const run_inputs& inputs = request.inputs;
  const std::string& input_name = inputs.files.front();
  channel_table table;
  load_calibration(inputs.calibration_file, inputs.subsystems, table, warnings);
  follow_session session = open_follow_session(input_name, options, request.window, warnings);
  const bool limiting = !inputs.limits_file.empty();
  limits_table limits;
  if (limiting) {
    limits = load_limits(inputs.limits_file);
  }

  // The outputs, checked against the files read and each other before any
  // is opened, as every run's.
  const bool writing_rows = request.records == records_output::rows;
  live_output rows;
  rows.place = {"-o", "Output file", request.output, request.output_given};
  live_output events;
  events.place = {"--limits-report", "Limits report file", request.limits_report};
  // An empty name counts as no name only if the option was not given. One given empty stays a
  // file's place and is passed to refuse_unnamed_output later.
  if (request.limits_report.empty() && !request.limits_report_given) {
    events.place = {"--limits-report", "Limit events", "", false, true};
  }
  // Only outputs this run will write are checked: the rows' place is left out where no rows are
  // written, the events' place where there are no limits.
  std::vector<output_place> places;
  if (writing_rows) {
    places.push_back(rows.place);
  }
  if (limiting) {
    places.push_back(events.place);
  }
  std::vector<guarded_file> files;
  mount_table mounts;
  // The input is guarded by the identity the session holds, not by a new stat of its name, which
  // could by now lead to another file.
  guard_file(files, mounts, input_name, session.file.identity, "input file");
  struct stat status {};
  // A name that stat cannot reach, an empty one included, adds no entry to the guarded files.
  if (stat(inputs.calibration_file.c_str(), &status) == 0) {
    guard_file(files, mounts, inputs.calibration_file, status, "calibration file");
  }
  if (limiting && stat(inputs.limits_file.c_str(), &status) == 0) {
    guard_file(files, mounts, inputs.limits_file, status, "limits file");
  }
  for (const output_place& place : places) {
    refuse_output_onto(place, files);
  }
  refuse_shared_outputs(places);

  // Nothing is opened before the header is whole and accepted.
  follow_end end = follow_end::none;
  // The infinite limit leaves only --idle or a signal to end this wait. Returning here leaves the
  // output files uncreated and untouched.
  if (!await_follow_header(session, std::numeric_limits<double>::infinity(), end)) {
    return 0;
  }
  // A copy, so that the plan, the layouts and the consumers keep the header they were built from
  // whatever the session does with its own.
  const wod_header header = session.file.header;
  const column_plan plan = make_column_plan(header, table, warnings, request.columns, input_name);
  if (limiting) {
    accepted_input accepted;
    accepted.header = header;
    warn_of_limited_channels_missing(limits, inputs.limits_file, input_name, accepted, plan,
                                     warnings);
  }
  for (const output_place& place : places) {
    refuse_unnamed_output(place);
  }
  value_formatter formatter = make_value_formatter(plan);
  const row_layout layout = make_row_layout(header, plan, request.format);
  std::optional<event_text_layout> event_layout;
  limit_pass_handle limit_pass;
  if (limiting) {
    event_layout = make_event_text_layout(plan, limits, request.format);
    // The callback tells the limit pass through its result whether the events' sink still takes
    // text; delivered below turns the failure into an exception.
    limit_pass =
        start_limit_pass(header, plan, limits, [&](const limit_event* found, std::size_t count) {
          write_event_lines(events.sink, *event_layout, found, count);
          return !events.sink.failed;
        });
  }

  // The plan of a growing input decides the outputs and the consumers, as
  // it does every run's; what it could hold beyond these was refused above.
  input_facts facts;
  facts.growing = true;
  facts.known_rows = -1;
  facts.limits_check_columns = limit_pass && checks_any_column(*limit_pass);
  const pass_plan pass = plan_pass(request, facts);
  // Thrown wherever the plan holds something this function has no branch for, so that an output is
  // not left out in silence when plan_pass learns a new kind.
  auto unplanned = [&pass]() {
    return run_failure("Internal error: a followed file cannot make the pass " + plan_text(pass) +
                       ".\n");
  };
  // What the file holds now goes through the engine, on its workers, where
  // it is long enough to pay for them; what comes after, a batch at a time.
  const held_records held = records_held(session);
  const std::uint64_t held_bytes = held.count * record_size(header);
  const bool catch_up = held_bytes >= parallel_input_bytes && request.threads != 1;
  time_window held_window = request.window;
  // The session applies --until to batches only, so the first pass needs it in its window: with a
  // window ending at 500 and --until 300, it stops at 300.
  if (options.until) {
    held_window.end = std::min(held_window.end, *options.until);
  }
  const record_range held_range =
      catch_up ? window_range(header, held_window, static_cast<long long>(held.count), held.fd,
                              held.offset)
               : record_range{};
  block_frames frames;
  row_text_options row_options;
  if (catch_up) {
    row_options.first_records = held_range.pieces;
    row_options.expected_rows = held_range.known_rows;
  }
  // Looks up rows.sink at each call, so the sink can be exchanged around the first pass without
  // building the consumers anew.
  const std::function<bool(std::string_view)> write_rows = [&rows](std::string_view text) {
    return write_block(rows.sink, text.data(), text.size());
  };
  // Each header is written and flushed here, before any record is processed, so it stands first in
  // its output and a reader has it even while no records come.
  for (const writer_entry& writer : pass.writers) {
    switch (writer.kind) {
      case writer_kind::csv_rows:
        open_live_output(rows);
        write_csv_header(rows.sink, input_name, header, plan, request.format);
        flush_live_output(rows);
        break;
      case writer_kind::compressed_rows: {
        open_live_output(rows);
        const compression kind =
            pass.format == output_format::csv_gz ? compression::gzip : compression::zstd;
        const int level = request.compress_level.value_or(compression_levels(kind).preset);
        write_compressed_header(rows, kind, level, input_name, header, plan, request.format);
        flush_live_output(rows);
        // Each batch's rows a frame of their own.
        frames.kind = kind;
        frames.level = level;
        // start readies the frames for the number of workers and slots that apply then names by
        // index.
        row_options.step.start = [&frames](std::size_t workers, std::size_t slots,
                                           std::size_t text_bytes) {
          start_block_frames(frames, workers, slots, text_bytes);
        };
        row_options.step.apply = [&frames](std::string_view text, std::size_t slot,
                                           std::size_t worker) {
          return compress_block(frames, text, slot, worker);
        };
        break;
      }
      case writer_kind::events:
        open_live_output(events);
        write_event_header(events.sink, *event_layout);
        flush_live_output(events);
        break;
      default:
        throw unplanned();
    }
  }
  std::vector<block_consumer> consumers;
  for (const consumer_entry& entry : pass.consumers) {
    if (entry.kind == consumer_kind::rows) {
      consumers.push_back(make_row_consumer(layout, formatter, write_rows, row_options));
    } else if (entry.kind == consumer_kind::limits && !entry.on_values) {
      consumers.push_back(limit_consumer(*limit_pass));
    } else {
      throw unplanned();
    }
  }
  if (!pass.operators.empty()) {
    throw unplanned();
  }
  // A consumer says only that something failed. The events' sink is looked at first, so that the
  // message names the output at fault; otherwise the rows are taken to be it.
  auto delivered = [&](bool ok) {
    if (!ok) {
      if (limiting && events.sink.failed) {
        throw output_write_failure(events.place, events.sink.error);
      }
      throw output_write_failure(rows.place, rows.sink.error);
    }
  };
  if (catch_up && !consumers.empty()) {
    // Pointers into consumers: the vector must not grow or shrink while the engine uses them.
    std::vector<const block_consumer*> used;
    for (const block_consumer& consumer : consumers) {
      used.push_back(&consumer);
    }
    // The long first text in aligned runs, as a pass writes it; the batches
    // after it each go out whole, at once.
    if (writing_rows) {
      rows.sink = make_block_sink(rows.stream);
    }
    const record_reading reading = reading_for(header, held_range);
    const engine_choice engine = choose_engine(reading, request.threads, used);
    pipeline_options threads;
    threads.threads = request.threads;
    reading_outcome outcome;
    // Without the memory for the workers' buffers, the batches take it all.
    if (read_record_blocks(reading, used, engine, threads, outcome)) {
      if (outcome.error != 0) {
        throw input_read_failure(input_name, outcome.error);
      }
      delivered(!(writing_rows && rows.sink.failed) && !(limiting && events.sink.failed));
      if (outcome.cut_short) {
        throw run_failure(format_message("Error reading input file %s: the file is shorter than "
                                         "when the run began.\n",
                                         input_name.c_str()),
                          failure_kind::input_output);
      }
      // Only now does the session step over the held records. Where the engine could not run, its
      // position is unchanged and the loop below starts from the same first record.
      pass_records_read(session, held.count);
      // Records past --until were kept out by held_window, yet the file's last stamp still shows
      // that it was reached: with --until 300 and a last stamp of 310, the batch loop is skipped.
      if (options.until && session.file.last_stamp >= *options.until) {
        end = follow_end::until;
      }
    }
    if (writing_rows) {
      // Flushed before the exchange, or text still held in the old sink would be lost.
      flush_live_output(rows);
      rows.sink = make_block_sink(rows.stream, true);
    }
  }
  // One worker, one slot: a batch is delivered as soon as it is read.
  const engine_choice choice{1, session.batch_records};
  // One worker and one slot here match the zeros given to process and deliver in the loop below.
  for (block_consumer& consumer : consumers) {
    if (consumer.start) {
      consumer.start(choice, 1);
    }
  }

  // The end is tested only after a batch is written, so records that come together with an end are
  // not dropped. Within a batch RESUMED goes before the records' own events and STALE after them.
  while (end == follow_end::none) {
    const follow_batch batch =
        next_follow_batch(session, std::numeric_limits<double>::infinity(), warnings);
    end = batch.end;
    if (batch.resumed_at && limiting) {
      write_follow_event(events.sink, request.format, *batch.resumed_at, "RESUMED");
    }
    if (batch.block.count > 0) {
      for (block_consumer& consumer : consumers) {
        consumer.process(batch.block, 0, 0);
      }
      for (block_consumer& consumer : consumers) {
        // A consumer without a deliver step has nothing that could fail and counts as delivered.
        delivered(!consumer.deliver || consumer.deliver(0));
      }
    }
    if (batch.stale_at && limiting) {
      write_follow_event(events.sink, request.format, *batch.stale_at, "STALE");
    }
    // Flushed even when the batch is empty. This is also where a failed write of a STALE or
    // RESUMED line comes to light, since write_follow_event returns nothing.
    if (writing_rows) {
      flush_live_output(rows);
    }
    if (limiting) {
      flush_live_output(events);
    }
  }

  limit_results checked;
  if (limit_pass && checks_any_column(*limit_pass)) {
    // Done while the events' output is still open, because the limit pass writes through a
    // callback into its sink.
    checked = finish_limit_pass(*limit_pass);
  }
  if (writing_rows) {
    close_live_output(rows);
  }
  if (limiting) {
    write_limit_tallies(events.sink, plan, checked);
    close_live_output(events);
  }
  // Where no column was checked, checked keeps its initial state.
  return checked.red ? 3 : 0;
}

}  // namespace kalvero
