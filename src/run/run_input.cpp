/*
 * Lists the files a run reads, so its outputs can be checked against them, then settles the
 * header, columns and window of the input. The listing needs only the opened stream or series, so
 * the run calls it first, while no output exists; the second step fills the accepted input, column
 * plan and record range that the rest of the run works from.
 */
#include "run/run_input.hpp"

#include <sys/stat.h>

namespace kalvero {

std::vector<guarded_file> files_read(const opened_input& input, const run_inputs& inputs) {
  std::vector<guarded_file> files;
  mount_table mounts;
  struct stat status {};
  // A series must be tried first: under a merge the stream is null, and fileno cannot take it.
  if (input.series) {
    for (const merge_file& merged : input.series->files) {
      guard_file(files, mounts, merged.name, merged.status, "input file");
    }
  } else if (fstat(fileno(input.stream), &status) == 0) {
    const std::string& name = inputs.files.front();
    // Standard input has no path to look up, so its entry rests on the open descriptor's status
    // alone.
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
  if (!inputs.states_file.empty() && stat(inputs.states_file.c_str(), &status) == 0) {
    guard_file(files, mounts, inputs.states_file, status, "states file");
  }
  return files;
}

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
  // A negative record count marks a length not known yet, so a regular file redirected to standard
  // input can still count as a file.
  input.is_stream = input.accepted.records < 0;
  // The position is taken after the header has been read; a stream gets 0 here and -1 as
  // descriptor.
  const off_t base = input.is_stream ? 0 : ftello(input.stream);
  input.range = window_range(input.accepted.header, request.window, input.accepted.records,
                             input.is_stream ? -1 : fileno(input.stream), base);
}

}  // namespace kalvero
