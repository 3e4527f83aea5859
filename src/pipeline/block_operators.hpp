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

  double* column(std::size_t c) const { return values + c * rows; }
};

// One operator after the calibration. start is told the engine's choice
// before the first block (its state a worker, or a slot); apply appends
// adds.size() columns to values (values.columns grows by as many; the room
// is there), on any worker, several blocks at once, in no order: no state
// runs from one block to the next, and the record before a block's first is
// not handed to it yet.
struct block_operator {
  std::vector<added_column> adds;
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
