#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compress/text_compression.hpp"
#include "run/run_plan.hpp"

namespace kalvero {

// What the input is, as far as the plan needs it: known once it is accepted.
struct input_facts {
  bool stream = false;       // read once, in turn
  bool merge = false;        // a series of files
  bool growing = false;      // followed as records are appended (--follow)
  long long known_rows = 0;  // the window's records, where known (-1 for a stream)
  // The samples can be made as rows: every interval holds one record, they
  // are many, and each count's sample texts are made (true before the input
  // is known: whether the request allows it).
  bool one_record_intervals = false;
  bool limits_check_columns = false;  // the limits file checks a column of the plan
  bool stated_columns = false;        // the states file states a column of the plan
  bool red_states = false;            // and gives one of them a red state
  // Operators after the calibration (channels computed from others, the
  // states of discrete channels), which add columns to the values.
  std::size_t added_operators = 0;
};

// Where the records come from.
enum class plan_input { file, stream, merge, growing };

// What is made of each block on the worker that read it, before the
// consumers see it (pipeline/block_operators.hpp): the calibration, then
// the operators that add columns.
enum class plan_operator { calibrate, added };

enum class consumer_kind {
  rows,         // the rows' CSV text of a block (plain or compressed)
  sample_rows,  // samples of one-record intervals, made as rows
  statistics,   // the summary and the samples' figures
  limits,       // the limit check
  arrays,       // the records kept as arrays
  netcdf,       // a block's variables, encoded as chunks
  progress,     // how far the pass has come
  states,       // the stated columns' tallies: the summary's, the samples' and the red states'
};

// One consumer of the pass, and what it asks.
struct consumer_entry {
  consumer_kind kind = consumer_kind::rows;
  bool summary = false;         // statistics: the summary
  std::int64_t every = 0;       // statistics: the samples' seconds (0: none)
  bool for_records = false;     // statistics: the records' output (or what is kept) reads it
  bool for_report = false;      // statistics: the report reads it
  bool carries_limits = false;  // statistics: the limit check rides on its values
  bool on_values = false;       // limits: on a statistics consumer's values, not the counts
  bool reads_values = false;    // reads the calibrated values the operators make
};

enum class writer_kind {
  csv_rows,         // the rows' CSV, as they come
  compressed_rows,  // the rows' CSV, each block a frame compressed on its worker
  netcdf,           // the rows or the samples into a NetCDF file
  samples_csv,      // the samples' CSV, as they come
  summary_csv,      // the summary's CSV, once the pass is over
  report,           // the HTML page, once the pass is over
  events,           // the limit events' text, as they come, and their tallies
};

// One output: started before the pass, fed by its consumers, committed when
// whole (or discarded on a failure).
struct writer_entry {
  writer_kind kind = writer_kind::csv_rows;
  bool to_standard_stream = false;  // standard output, or for the events standard error
};

// One pass over a run's records: its input, its operators, its consumers
// and its outputs. Made by plan_pass from the request and the input, once;
// the executor runs whatever it holds.
struct pass_plan {
  plan_input input = plan_input::file;
  std::vector<plan_operator> operators;
  std::vector<consumer_entry> consumers;
  std::vector<writer_entry> writers;
  bool reads = true;  // nothing rides on it: only a stream is read (to its end, for its length)
  output_format format = output_format::csv;
  std::optional<compression> squeezed;  // the compression of a compressed CSV
  int level = 0;                        // the compression's, or the NetCDF file's deflate
};

// The format of the records' output: as asked, or by the name of -o's file
// (.nc: NetCDF; .gz, .zst: compressed CSV), else CSV; standard output takes
// a compressed CSV only where --format asks for it.
output_format records_format(const run_request& request);

// The compression of a compressed CSV format.
std::optional<compression> compression_of(output_format format);

// The deflate levels of a NetCDF file's variables.
inline constexpr int netcdf_lowest_level = 0;
inline constexpr int netcdf_highest_level = 9;
inline constexpr int netcdf_default_level = 1;

// The level of the records' output: as asked, or the format's own.
int compress_level_of(const run_request& request, output_format format);

// The pass a request makes of an input.
pass_plan plan_pass(const run_request& request, const input_facts& facts);

// The plan in a few words, an entry each, for tests and for reading:
// "stream | calibrate | rows, statistics(summary, report) | csv_rows(-), report".
std::string plan_text(const pass_plan& plan);

const consumer_entry* find_consumer(const pass_plan& plan, consumer_kind kind);
const writer_entry* find_writer(const pass_plan& plan, writer_kind kind);

}  // namespace kalvero
