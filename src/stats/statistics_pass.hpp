#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"
#include "stats/run_statistics.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

// What one pass over the records works out: the summary, the samples of
// every seconds, or both (a report's).
struct statistics_wanted {
  bool summary = false;
  std::int64_t every = 0;  // 0: no samples
  // Each interval that holds a record, in time order; false stops the reading.
  std::function<bool(const interval_sample&)> each_interval;
};

// One pass over the records of range, the workers of options sharing them:
// the same figures at any thread count. The summary's columns are filled
// when it is wanted; records, input_stamps and error always. A rider (the
// limit check) goes along on the values.
records_summary measure_statistics(std::FILE* input, const accepted_input& accepted,
                                   const column_plan& plan, const time_window& window,
                                   const record_range& range, const pipeline_options& options,
                                   const statistics_wanted& wanted,
                                   const value_rider_factory& on_values = {});

}  // namespace kalvero
