#include "run/output_writers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "csv/csv_header.hpp"
#include "csv/summary_csv.hpp"
#include "rows/csv_rows.hpp"

namespace kalvero {

namespace {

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

void start_records(records_writer& writer, const writer_entry& entry, const output_place& place,
                   const writer_facts& facts, value_formatter& formatter) {
  const run_request& request = *facts.request;
  const wod_header& header = facts.input->header;
  const column_plan& plan = *facts.plan;
  const std::vector<std::string>& merged = facts.input->merged_files;
  writer.kind = entry.kind;
  writer.out.place = place;
  writer.states = facts.states;
  writer.state_tallies = facts.state_tallies;
  text_output& out = writer.out;
  // The rows' CSV is made now, once the input is accepted: a regular file
  // (or a new name) beside its file, put in place whole; a pipe, a device or
  // standard output as the rows come.
  switch (entry.kind) {
    case writer_kind::csv_rows:
      refuse_unwritable_file(place);
      start_text_output(out);
      write_csv_header(out.sink, *facts.input_name, header, plan, request.format, merged,
                       facts.states);
      // The header block goes first, from this thread.
      writer.header_written = flush_sink(out.sink);
      break;
    case writer_kind::compressed_rows:
      start_text_output(out, facts.squeezed, facts.level);
      write_csv_header(out.sink, *facts.input_name, header, plan, request.format, merged,
                       facts.states);
      end_compressing(out);
      // Each block's rows are compressed as a frame of their own on its worker.
      writer.frames.kind = *facts.squeezed;
      writer.frames.level = facts.level;
      writer.row_options.step.start = [&writer](std::size_t workers, std::size_t slots,
                                                std::size_t text_bytes) {
        start_block_frames(writer.frames, workers, slots, text_bytes);
      };
      writer.row_options.step.apply = [&writer](std::string_view text, std::size_t slot,
                                                std::size_t worker) {
        return compress_block(writer.frames, text, slot, worker);
      };
      break;
    case writer_kind::samples_csv: {
      // The samples go beside their target as they come; where their rows
      // are many, their counts' texts are kept in tables as they are met.
      const long long sample_rows =
          facts.known_rows > 0
              ? facts.known_rows * std::max<long long>(header.interval, 1) / request.every
              : 0;
      if (text_tables_pay(sample_rows, false) && facts.single_samples == nullptr) {
        attach_text_tables(formatter);
      }
      start_text_output(out, facts.squeezed, facts.level);
      write_samples_header(out.sink, *facts.input_name, header, plan, request.format, merged,
                           facts.states);
      if (facts.single_samples != nullptr) {
        // The header block goes first, from this thread.
        flush_sink(out.sink);
        writer.layout = make_row_layout(header, plan, request.format);
        writer.layout.samples = facts.single_samples;
      }
      break;
    }
    case writer_kind::netcdf: {
      // A NetCDF file is made beside its target and put in place when whole.
      writer.netcdf_staged = stage_output(place);
      netcdf_request asked;
      asked.path = staged_path(writer.netcdf_staged, place);
      asked.plan = &plan;
      asked.header = &header;
      asked.rows = request.records == records_output::rows ? facts.known_rows : -1;
      asked.every = request.records == records_output::samples ? request.every : 0;
      asked.level = facts.level;
      asked.values = facts.values;
      asked.layout = records_netcdf_layout(request, *facts.input, plan, *facts.limits, asked.every);
      writer.netcdf = request.make_netcdf(asked, request.output);
      break;
    }
    case writer_kind::summary_csv:  // made whole once the pass is over
    case writer_kind::report:
    case writer_kind::events:
      break;
  }
  if (entry.kind == writer_kind::csv_rows || entry.kind == writer_kind::compressed_rows) {
    writer.layout = make_row_layout(header, plan, request.format);
    writer.layout.states = facts.states;
  }
}

bool take_text(records_writer& writer, std::string_view text) {
  return write_block(writer.out.sink, text.data(), text.size());
}

bool take_sample(records_writer& writer, const interval_sample& sample,
                 const value_formatter& formatter, const csv_format& format) {
  if (writer.kind == writer_kind::netcdf) {
    return writer.netcdf.each_interval(sample);
  }
  if (writer.kind == writer_kind::samples_csv && writer.states != nullptr) {
    // The states consumer is delivered first: the interval's states are there.
    std::vector<std::uint16_t> held;
    if (!take_interval_states(*writer.state_tallies, sample.start, held)) {
      throw run_failure(format_message("The states of the interval at %lld were not tallied.\n",
                                       static_cast<long long>(sample.start)));
    }
    write_sample_row(writer.out.sink, sample, formatter, format, writer.states, held.data());
    return !writer.out.sink.failed;
  }
  if (writer.kind == writer_kind::samples_csv) {
    write_sample_row(writer.out.sink, sample, formatter, format);
    return !writer.out.sink.failed;
  }
  return true;
}

bool flush_rows(records_writer& writer) {
  return writer.kind != writer_kind::csv_rows || flush_sink(writer.out.sink);
}

void commit_rows(records_writer& writer) {
  if (writer.kind == writer_kind::csv_rows || writer.kind == writer_kind::compressed_rows) {
    finish_text_output(writer.out);
  } else if (writer.kind == writer_kind::netcdf) {
    writer.netcdf.finish();
    commit_output(writer.netcdf_staged, writer.out.place);
  }
}

void commit_figures(records_writer& writer, const writer_facts& facts,
                    const records_summary& summary, const value_formatter& formatter,
                    const limit_results* checked) {
  // The last interval's sample is taken as the statistics finish.
  if (writer.kind == writer_kind::netcdf) {
    writer.netcdf.finish();
    commit_output(writer.netcdf_staged, writer.out.place);
  } else if (writer.kind == writer_kind::samples_csv) {
    finish_text_output(writer.out);
  } else if (writer.kind == writer_kind::summary_csv) {
    start_text_output(writer.out, facts.squeezed, facts.level);
    write_summary_csv(
        writer.out.sink, *facts.plan, summary, formatter, facts.request->format, checked,
        {facts.states, facts.state_tallies != nullptr ? &facts.state_tallies->columns : nullptr,
         facts.input->header.interval});
    finish_text_output(writer.out);
  }
}

void start_events(events_writer& writer, const output_place& place, const writer_facts& facts) {
  writer.out.place = place;
  start_text_output(writer.out);
  writer.layout = make_event_text_layout(*facts.plan, *facts.limits, facts.request->format);
  write_event_header(writer.out.sink, *writer.layout);
}

bool take_events(events_writer& writer, const limit_event* events, std::size_t count) {
  write_event_lines(writer.out.sink, *writer.layout, events, count);
  return !writer.out.sink.failed;
}

void refuse_failed_events(const events_writer& writer) {
  if (writer.out.sink.failed) {
    throw output_write_failure(writer.out.place, writer.out.sink.error);
  }
}

void flush_events(events_writer& writer) {
  if (!flush_sink(writer.out.sink)) {
    throw output_write_failure(writer.out.place, writer.out.sink.error);
  }
}

void commit_events(events_writer& writer, const column_plan& plan, const limit_results& checked) {
  write_limit_tallies(writer.out.sink, plan, checked);
  finish_text_output(writer.out);
}

void write_report(const output_place& place, const std::string& page) {
  staged_output staged = stage_output(place);
  if (std::fwrite(page.data(), 1, page.size(), staged.stream) != page.size()) {
    throw output_write_failure(place, errno);
  }
  commit_output(staged, place);
}

}  // namespace kalvero
