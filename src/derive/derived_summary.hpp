#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "pipeline/block_operators.hpp"
#include "pipeline/record_pipeline.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"

namespace kalvero {

// The summary of derived columns, read from the operators' stage: the
// records that hold a number, the extremes (the first record of each) and
// the mean and population std of those numbers; a value that is not a
// number is left out. No counts: min_count and max_count stay 0.
struct derived_summary_state;

struct derived_summary_handle {
  block_consumer consumer;
  std::shared_ptr<derived_summary_state> state;
};

// Columns which of the stage's, from column base on (which[k] + base).
derived_summary_handle make_derived_summary(const operator_stage& stage, std::size_t base,
                                            std::vector<std::size_t> which);

// Once every block is delivered.
std::vector<column_summary> finish_derived_summary(const derived_summary_state& state);

// The samples of derived columns (--every), read from the operators' stage:
// each interval's lowest, mean and highest number of each column (a value
// that is not a number left out), queued in time order as intervals close,
// for the samples' rows to take beside the channels'.
struct derived_interval {
  std::int64_t start = 0;
  std::vector<counted_cell> cells;
};

struct derived_samples_state;

struct derived_samples_handle {
  block_consumer consumer;
  std::shared_ptr<derived_samples_state> state;
};

derived_samples_handle make_derived_samples(const operator_stage& stage, std::size_t base,
                                            std::vector<std::size_t> which, std::int64_t every);

// The cells of the interval that starts at start, once it has closed (the
// last one, once the records are over: finish_derived_samples); none where
// no record of it came (not a number then, in every field).
std::vector<counted_cell> take_derived_interval(derived_samples_state& state, std::int64_t start);

// Closes the last interval, when every block is delivered.
void finish_derived_samples(derived_samples_state& state);

}  // namespace kalvero
