#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"

namespace kalvero {

// The operators: what is made of each block between the records read and
// the consumers, once, on the worker that read it. The first is the
// calibration (the plan's columns' counts into values); the next ones
// (channels computed from others, the states of discrete channels) each
// read the columns before them and append their own, named in the column
// plan's added columns, in the operators' order.
//
// A block's values are column-major: column c's value of the block's record
// r at values[c * rows + r], the plan's columns first, then each operator's.
// Record r's stamp is stamp + r * interval (the engine's blocks never hold a
// gap).
struct block_values {
  std::uint64_t first = 0;  // the number of the block's first record among those read
  std::uint32_t stamp = 0;
  std::uint16_t interval = 0;
  std::size_t rows = 0;
  std::size_t columns = 0;  // made so far
  double* values = nullptr;
  // The record read just before the block's first, where an operator asks
  // (needs_before): the plan's columns calibrated, in their order, and its
  // stamp; none before the first record read (or where it could not be read
  // again).
  const double* before = nullptr;
  std::uint32_t before_stamp = 0;

  double* column(std::size_t c) const { return values + c * rows; }
};

// One operator after the calibration. start is told the engine's choice
// before the first block (its state a worker, or a slot); apply appends
// adds.size() columns to values (values.columns grows by as many; the room
// is there), on any worker, several blocks at once, in no order: no state
// runs from one block to the next. What a record takes from the one before
// it (the previous value, the seconds since it) the first record of a block
// takes from before, which the engine reads with the block where an
// operator needs it.
struct block_operator {
  std::vector<added_column> adds;
  bool needs_before = false;
  std::function<void(const engine_choice& choice, std::size_t slots)> start;
  std::function<void(block_values& values, std::size_t slot, std::size_t worker)> apply;
};

// The values a worker made of the block it is handing to the consumers.
struct operator_stage;

// The stage of the plan's operators: an engine consumer that goes before
// every consumer that reads values. The engine hands a block to the
// consumers in their order on one worker, so a consumer after the stage
// finds that block's values with stage_values(*stage, worker) in its process.
struct operator_stage_handle {
  block_consumer consumer;
  std::shared_ptr<operator_stage> stage;
};

// The calibration of sources (not raw), then operators.
operator_stage_handle make_operator_stage(const column_sources& sources, std::size_t record_size,
                                          std::uint16_t interval,
                                          std::vector<block_operator> operators = {});

// The values of the block the worker is processing: valid until its process
// returns.
const block_values& stage_values(const operator_stage& stage, std::size_t worker);

}  // namespace kalvero
