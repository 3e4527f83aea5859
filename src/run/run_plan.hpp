#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arrays/record_arrays.hpp"
#include "common/failure.hpp"
#include "format/text_layout.hpp"
#include "limits/limit_check.hpp"
#include "limits/limits_file.hpp"
#include "netcdf/netcdf_output.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

// What a run reads.
struct run_inputs {
  std::vector<std::string> files;  // one (- is standard input), or many to merge
  bool merge = false;
  bool check_length = false;
  std::string calibration_file = "RUDCOEFX";
  std::vector<std::string> subsystems;
  std::string limits_file;  // empty: no limit check
  std::string states_file;  // empty: no column is stated
};

// How far a run has come, for a front end that shows it.
struct run_progress {
  std::uint64_t records = 0;    // read and handed on
  long long total = -1;         // of the window; -1 for a stream
  std::size_t files = 0;        // of a merge, read whole
  std::size_t total_files = 0;  // 0: not a merge
  double seconds = 0;           // since the pass began
  bool last = false;            // the pass is over
};

// What the records become as text.
enum class records_output { none, rows, summary, samples };

// How the records' output is written: as CSV text, compressed CSV, or a
// NetCDF-4 file of typed columns.
enum class output_format { csv, csv_gz, csv_zst, netcdf };

// "csv", "csv.gz", "csv.zst" or "netcdf"; a usage failure "Invalid format
// TEXT: ..." for any other text.
output_format parse_output_format(const std::string& text);
const char* output_format_name(output_format format);

// A --compress-level value: a whole number, a sign allowed; a usage failure
// "Invalid compression level TEXT: ..." otherwise.
int parse_compress_level(const std::string& text);

// Everything a run is asked for: its inputs, how the records are chosen and
// written, and its outputs. A file output named "-" is standard output.
struct run_request {
  run_inputs inputs;
  column_choice columns;
  csv_format format;
  bool header_given = false;  // the header lines were chosen (--csv-header)
  time_window window;
  std::size_t threads = 0;  // 0: as many as the processors allow

  records_output records = records_output::rows;
  std::optional<output_format> file_format;  // --format; none: by the name of -o's file
  std::optional<int> compress_level;         // --compress-level; none: the format's own
  bool delimiter_given = false;              // --delimiter
  std::int64_t every = 0;                    // the samples' seconds
  std::string output;                        // -o; not given: standard output
  bool output_given = false;
  std::string report;         // --report; empty: none
  std::string limits_report;  // --limits-report; empty: the events go to standard error
  // Given with an empty name: a file no one can open, not the default.
  bool report_given = false;
  bool limits_report_given = false;
  std::string chart_script;  // the chart library a report carries
  std::string chart_style;

  // For a caller that keeps the results instead of writing them (the
  // Python module): the records as arrays, the summary, the samples, and
  // every limit event.
  bool arrays = false;
  bool keep_summary = false;
  bool keep_samples = false;
  bool keep_events = false;
  // The NetCDF writer, for a front end linked with it; none: a NetCDF file
  // is refused.
  netcdf_maker make_netcdf = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // set by another thread: the run stops early
  // Told how far the pass has come, a few times a second and once at its end.
  std::function<void(const run_progress&)> progress;
};

// What a run found, for the caller that keeps it.
struct run_results {
  int status = 0;  // 0, or 3 when a checked value reached a red class
  accepted_input input;
  column_plan plan;
  limits_table limits;
  record_arrays arrays;
  records_summary summary;
  std::vector<interval_sample> samples;
  std::vector<limit_event> events;
  limit_results checked;
  bool cancelled = false;
};

// The ending a file of the format takes after its input's name (".nc",
// ".csv", ".csv.gz", ".csv.zst"): records_format (run/pass_plan) gives the format back from it.
const char* output_format_suffix(output_format format);

// Whether the records go to a NetCDF file.
bool writes_netcdf(const run_request& request);

// The window of a --begin and an --end given as text (either may be absent),
// as every front end takes it: each time checked (a usage failure "Invalid
// time TEXT: ..."), then the window's whole-second bounds. The texts as
// given name the window in the message of a window with no record.
time_window time_window_of(const std::optional<std::string>& begin, const std::string& begin_text,
                           const std::optional<std::string>& end, const std::string& end_text);

// The input files a run is given: a usage failure "No input file
// specified." for none, "Only one input file may be specified." for several
// without a merge.
void check_input_files(const std::vector<std::string>& files, bool merge);

// The order of a merge's files: by their header's start, then name, then
// place given. Returns each file's place given, in the series' order.
std::vector<std::size_t> merge_order(const std::vector<std::int64_t>& starts,
                                     const std::vector<std::string>& names);

// A merge's files checked as a run reads them, before a record is read: one
// channel set and one interval, each header (-l too), and the warnings of
// files out of phase, differing overlaps, gaps and a window without a record.
// Throws run_failure where a run would.
void check_merged_inputs(const run_inputs& inputs, const time_window& window,
                         const warning_sink& warnings);

// The layout of the NetCDF file of a run's records (every: the samples'
// seconds; 0: the rows): its variables' names and attributes, and the file's.
netcdf_layout records_netcdf_layout(const run_request& request, const accepted_input& input,
                                    const column_plan& plan, const limits_table& limits,
                                    std::int64_t every);

// The checks that decide a run, made before anything is opened: which
// outputs, which combinations are refused, and options that none of the
// chosen outputs uses. Throws a usage failure naming what is wrong.
void check_run_request(const run_request& request);

// One whole run of a request check_run_request and check_input_files have
// passed, for a front end that checks them where its own checks are made
// (the command line, in its arguments' order); run_outputs for any other.
run_results run_checked_outputs(const run_request& request, const warning_sink& warnings);

// One whole run, for every front end: the calibration, the limits and the
// inputs read and accepted; every output checked against every input and
// every other output before any is created; one pass over the window's
// records with each analysis riding on it; each output created only when
// its bytes are ready (the CSV's rows once the input is accepted, a summary,
// samples, a report and the limit events written beside their target and
// renamed over it when whole); every write checked. Throws run_failure
// with the finished message where a fault is found. The request's checks
// (check_run_request, check_input_files) come first.
run_results run_outputs(const run_request& request, const warning_sink& warnings);

}  // namespace kalvero
