#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/text_compression.hpp"
#include "events/event_text.hpp"
#include "format/value_formatter.hpp"
#include "netcdf/netcdf_output.hpp"
#include "output/block_sink.hpp"
#include "output/output_guard.hpp"
#include "output/staged_output.hpp"
#include "report/html_report.hpp"
#include "rows/row_consumer.hpp"
#include "run/pass_plan.hpp"
#include "states/column_states.hpp"
#include "states/state_consumer.hpp"
#include "stats/statistics_pass.hpp"

namespace kalvero {

// A text output's sink and where it goes: the staged file, or a stream that
// compresses into it.
struct text_output {
  output_place place;
  staged_output staged;
  std::FILE* compressing = nullptr;
  block_sink sink;
};

// What the writers of a run read: set once the input is accepted.
struct writer_facts {
  const run_request* request = nullptr;
  const std::string* input_name = nullptr;
  const accepted_input* input = nullptr;
  const column_plan* plan = nullptr;
  const limits_table* limits = nullptr;
  long long known_rows = -1;
  std::optional<compression> squeezed;  // a compressed CSV's
  int level = 0;                        // the compression's, or the NetCDF file's
  const operator_stage* values = nullptr;
  // The samples of one-record intervals, made as rows.
  const single_record_samples* single_samples = nullptr;
  // The stated columns (none: no states), and their tallies, made by the pass.
  const column_states* states = nullptr;
  state_totals* state_tallies = nullptr;
};

// The records' output (-o or standard output), one writer whatever its kind:
// started before the pass (the file staged beside its target, the header
// lines written), fed the rows' text, each block's frame or the samples as
// the pass goes, the summary once it is over, and committed when whole. A
// failure before the commit leaves the target as it was.
struct records_writer {
  writer_kind kind = writer_kind::csv_rows;
  text_output out;
  bool header_written = true;  // the rows' header block reached its file
  block_frames frames;         // each block's rows compressed on its worker
  staged_output netcdf_staged;
  netcdf_writer netcdf;
  row_text_options row_options;
  row_layout layout;  // the rows', or the samples' made as rows
  const column_states* states = nullptr;
  state_totals* state_tallies = nullptr;  // the samples take each interval's states
};

// Starts the writer of the records' output the plan names; place is its own.
void start_records(records_writer& writer, const writer_entry& entry, const output_place& place,
                   const writer_facts& facts, value_formatter& formatter);

// A block's text (or frame), in order; false once a write failed.
bool take_text(records_writer& writer, std::string_view text);
// One interval's sample, in time order; false stops the reading.
bool take_sample(records_writer& writer, const interval_sample& sample,
                 const value_formatter& formatter, const csv_format& format);

// The rows (text or NetCDF) written whole and put in place: flushed where
// they are read as they come, then committed. Throws the write's failure.
bool flush_rows(records_writer& writer);
void commit_rows(records_writer& writer);
// The samples or the summary, once the statistics are finished.
void commit_figures(records_writer& writer, const writer_facts& facts,
                    const records_summary& summary, const value_formatter& formatter,
                    const limit_results* checked);

// The limit events' text (to --limits-report, or standard error): its header
// written as it starts, each block's events as they come, the tallies at
// the end.
struct events_writer {
  text_output out;
  std::optional<event_text_layout> layout;
};

void start_events(events_writer& writer, const output_place& place, const writer_facts& facts);
bool take_events(events_writer& writer, const limit_event* events, std::size_t count);
// What is said so far reaches its file (before the warnings, where both
// go to standard error).
void flush_events(events_writer& writer);
void commit_events(events_writer& writer, const column_plan& plan, const limit_results& checked);
// The first failure of the events' writes, thrown.
void refuse_failed_events(const events_writer& writer);

// The report's page, written whole beside its file and put in place.
void write_report(const output_place& place, const std::string& page);

}  // namespace kalvero
