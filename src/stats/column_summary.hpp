#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "stats/run_statistics.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

// What happened in one output column over the records read.
struct column_summary {
  std::uint64_t records = 0;
  std::uint16_t min_count = 0;  // the raw counts' extremes
  std::uint16_t max_count = 0;
  double min_value = 0;  // the values' extremes, and a count that gives each
  double max_value = 0;
  std::uint16_t min_value_count = 0;
  std::uint16_t max_value_count = 0;
  std::int32_t min_time = 0;  // the stamp of the first record that holds each
  std::int32_t max_time = 0;
  double mean = 0;  // of the values, as numpy's mean and (population) std
  double std = 0;
};

struct records_summary {
  std::vector<column_summary> columns;
  std::uint64_t records = 0;   // in the window
  record_stamps input_stamps;  // of every record of the input, for an empty window's warning
  int error = 0;               // errno of a read error that ended the records
};

// The statistics of every column of the plan over the records of range, in
// one pass (a stream too), with the workers of options sharing the records:
// the same figures at any thread count. A rider (the limit check, the
// report's samples) goes along the pass.
records_summary summarize_records(std::FILE* input, const accepted_input& accepted,
                                  const column_plan& plan, const time_window& window,
                                  const record_range& range, const pipeline_options& options,
                                  const value_rider_factory& rider = {});

}  // namespace kalvero
