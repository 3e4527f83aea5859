#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "pipeline/record_pipeline.hpp"

namespace kalvero {

// A few records' values and counts as a pass measures them, for what rides
// on them (the limit check): row r's column c at r * stride + c.
struct chunk_view {
  const double* values = nullptr;
  const std::uint16_t* counts = nullptr;
  const double* low = nullptr;  // each column's lowest and highest value in the chunk
  const double* high = nullptr;
  const double* sums = nullptr;  // not a number where a value is not
  std::size_t stride = 0;
  std::size_t rows = 0;
  std::uint64_t first = 0;  // the number of the chunk's first record
};

struct chunk_observer {
  void (*see)(void* context, const chunk_view& chunk) = nullptr;
  void* context = nullptr;
};

// What rides on the values as a pass measures them: a consumer of its own
// (its own typed results in the engine's slots) whose process is handed the
// block and a measure that runs the pass's measuring of it, showing the
// observer every chunk. Delivered after the pass's own result, in block order.
struct value_rider {
  std::function<void(const engine_choice& choice, std::size_t slots)> start;
  std::function<void(const record_block& block, std::size_t slot, std::size_t worker,
                     const std::function<void(const chunk_observer&)>& measure)>
      process;
  std::function<bool(std::size_t slot)> deliver;
  std::size_t block_bytes = 0;  // the most record bytes a block it rides on should hold; 0: any
};

}  // namespace kalvero
