#include "arrays/record_arrays.hpp"

#include <algorithm>
#include <memory>

#include "calibration/channel_table.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;
// A block's values, made whole by the operator stage before they are stored,
// stay in a core's own cache.
constexpr std::size_t stage_block_bytes = std::size_t{128} << 10;

struct array_state {
  const column_sources* sources = nullptr;
  record_arrays* arrays = nullptr;
  std::size_t record_size = 0;
  std::uint16_t interval = 0;
  bool known = false;
  const operator_stage* stage = nullptr;            // the block's values; none: raw counts
  std::uint64_t rows = 0;                           // stored so far, where not known ahead
  std::vector<record_block> pending;                // a stream's blocks until their delivery
  std::vector<std::vector<double>> pending_values;  // their values, row by row
};

// Only the array the plan asks for is sized; the other stays empty. The width is fixed, so adding
// rows leaves earlier elements at the same index.
void resize(record_arrays& arrays, bool raw, std::size_t rows) {
  arrays.time.resize(rows);
  (raw ? arrays.counts.resize(rows * arrays.columns) : arrays.values.resize(rows * arrays.columns));
}

// A block's times, and its counts where they are kept raw; where no stage
// makes its values, its values too, calibrated record by record as they are
// stored (faster than the stage's columns turned into rows, while the
// calibration is the only operator).
void store_records(const array_state& s, const record_block& block, std::size_t row) {
  record_arrays& arrays = *s.arrays;
  const std::size_t width = arrays.columns;
  const std::vector<std::size_t>& positions = s.sources->positions;
  const std::vector<std::array<double, 6>>& coefficients = s.sources->coefficients;
  const bool calibrate = !s.sources->raw && s.stage == nullptr;
  std::uint32_t stamp = block.stamp;
  for (std::size_t r = 0; r < block.count; ++r, ++row, stamp += s.interval) {
    const unsigned char* record = block.records + r * s.record_size;
    arrays.time[row] = static_cast<std::int32_t>(stamp);
    for (std::size_t c = 0; c < width && (s.sources->raw || calibrate); ++c) {
      const std::uint16_t count = sample_at(record, positions[c]);
      if (s.sources->raw) {
        arrays.counts[row * width + c] = count;
      } else {
        arrays.values[row * width + c] = evaluate_calibration(coefficients[c], count);
      }
    }
  }
}

// The operators' values of the block into rows of width from to, a few
// rows at a time: each row's line of the cache is written whole before the
// next few.
void store_values(const block_values& made, std::size_t width, double* to) {
  constexpr std::size_t together = 16;
  for (std::size_t first = 0; first < made.rows; first += together) {
    const std::size_t last = std::min(made.rows, first + together);
    for (std::size_t c = 0; c < width; ++c) {
      const double* column = made.column(c);
      for (std::size_t r = first; r < last; ++r) {
        to[r * width + c] = column[r];
      }
    }
  }
}

}  // namespace

block_consumer make_array_consumer(const column_plan& plan, const wod_header& header,
                                   long long known_rows, record_arrays& arrays,
                                   const operator_stage* stage) {
  auto state = std::make_shared<array_state>();
  state->sources = &plan.sources;
  state->arrays = &arrays;
  state->record_size = record_size(header);
  state->interval = header.interval;
  state->known = known_rows >= 0;
  state->stage = plan.sources.raw ? nullptr : stage;
  arrays.columns = plan.columns.size();
  if (state->known) {
    resize(arrays, plan.sources.raw, static_cast<std::size_t>(known_rows));
  }
  block_consumer consumer;
  consumer.block_bytes = state->stage != nullptr ? stage_block_bytes : block_bytes;
  consumer.parallel_bytes = block_bytes;
  consumer.worker_bytes = 0;
  consumer.start = [state](const engine_choice&, std::size_t slots) {
    state->pending.resize(slots);
    state->pending_values.resize(state->stage != nullptr ? slots : 0);
  };
  consumer.process = [state](const record_block& block, std::size_t slot, std::size_t worker) {
    const std::size_t width = state->arrays->columns;
    if (state->known) {
      store_records(*state, block, static_cast<std::size_t>(block.first));
      if (state->stage != nullptr) {
        store_values(stage_values(*state->stage, worker), width,
                     state->arrays->values.data() + block.first * width);
      }
    } else {
      state->pending[slot] = block;  // its records stay until it is delivered
      if (state->stage != nullptr) {
        std::vector<double>& values = state->pending_values[slot];
        values.resize(block.count * width);
        store_values(stage_values(*state->stage, worker), width, values.data());
      }
    }
  };
  consumer.deliver = [state](std::size_t slot) {
    if (!state->known) {
      const record_block& block = state->pending[slot];
      record_arrays& a = *state->arrays;
      if (state->rows + block.count > a.time.size()) {
        resize(a, state->sources->raw,
               std::max<std::size_t>({1024, 2 * a.time.size(), state->rows + block.count}));
      }
      store_records(*state, block, static_cast<std::size_t>(state->rows));
      if (state->stage != nullptr) {
        const std::vector<double>& values = state->pending_values[slot];
        std::copy(values.begin(), values.end(),
                  a.values.begin() + static_cast<std::ptrdiff_t>(state->rows * a.columns));
      }
      state->rows += block.count;
    }
    return true;
  };
  return consumer;
}

void finish_arrays(record_arrays& arrays, std::uint64_t rows) {
  if (rows < arrays.time.size()) {
    const auto cut = static_cast<std::size_t>(rows);
    arrays.time.resize(cut);
    // The min keeps the unused array at size 0; a plain resize would grow it.
    arrays.counts.resize(std::min(arrays.counts.size(), cut * arrays.columns));
    arrays.values.resize(std::min(arrays.values.size(), cut * arrays.columns));
  }
}

}  // namespace kalvero
