#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "pipeline/block_operators.hpp"
#include "pipeline/record_pipeline.hpp"
#include "stats/column_summary.hpp"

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

}  // namespace kalvero
