#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "calibration/channel_table.hpp"
#include "common/file_handle.hpp"
#include "merge/merged_series.hpp"
#include "output/output_guard.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "run/run_plan.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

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
std::vector<guarded_file> files_read(const opened_input& input, const run_inputs& inputs);

// Reads and accepts the header (each merged file's is read already),
// resolves the columns and the window.
void prepare_input(opened_input& input, const run_request& request, const channel_table& table,
                   const warning_sink& warnings);

}  // namespace kalvero
