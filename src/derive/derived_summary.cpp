#include "derive/derived_summary.hpp"

#include <cmath>

namespace kalvero {

namespace {

// One column's figures over some records, merged in record order (Chan's
// pairing of means and squared deviations).
struct partial {
  std::uint64_t numbers = 0;
  double min = 0;
  double max = 0;
  std::int32_t min_time = 0;
  std::int32_t max_time = 0;
  double mean = 0;
  double deviations = 0;  // the sum of squared deviations from the mean
};

void merge(partial& earlier, const partial& later) {
  if (later.numbers == 0) {
    return;
  }
  if (earlier.numbers == 0) {
    earlier = later;
    return;
  }
  // The first record that holds an extreme keeps it.
  if (later.min < earlier.min) {
    earlier.min = later.min;
    earlier.min_time = later.min_time;
  }
  if (later.max > earlier.max) {
    earlier.max = later.max;
    earlier.max_time = later.max_time;
  }
  const double n_a = static_cast<double>(earlier.numbers);
  const double n_b = static_cast<double>(later.numbers);
  const double n = n_a + n_b;
  const double delta = later.mean - earlier.mean;
  earlier.mean += delta * (n_b / n);
  earlier.deviations += later.deviations + delta * delta * (n_a * n_b / n);
  earlier.numbers += later.numbers;
}

partial measure(const double* values, std::size_t rows, std::uint32_t stamp,
                std::uint16_t interval) {
  partial p;
  double sum = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const double v = values[r];
    if (std::isnan(v)) {
      continue;
    }
    const auto time = static_cast<std::int32_t>(stamp + static_cast<std::uint32_t>(r) * interval);
    if (p.numbers == 0 || v < p.min) {
      p.min = v;
      p.min_time = time;
    }
    if (p.numbers == 0 || v > p.max) {
      p.max = v;
      p.max_time = time;
    }
    sum += v;
    ++p.numbers;
  }
  if (p.numbers == 0) {
    return p;
  }
  // Two passes over a block in the cache: the mean, then the deviations from it.
  p.mean = sum / static_cast<double>(p.numbers);
  for (std::size_t r = 0; r < rows; ++r) {
    if (!std::isnan(values[r])) {
      const double d = values[r] - p.mean;
      p.deviations += d * d;
    }
  }
  return p;
}

}  // namespace

struct derived_summary_state {
  const operator_stage* stage = nullptr;
  std::size_t base = 0;
  std::vector<std::size_t> which;
  std::vector<std::vector<partial>> slots;  // each slot's block, per column
  std::vector<partial> totals;
  std::uint64_t records = 0;
};

derived_summary_handle make_derived_summary(const operator_stage& stage, std::size_t base,
                                            std::vector<std::size_t> which) {
  auto state = std::make_shared<derived_summary_state>();
  state->stage = &stage;
  state->base = base;
  state->which = std::move(which);
  state->totals.assign(state->which.size(), {});
  derived_summary_handle handle;
  handle.state = state;
  handle.consumer.start = [state](const engine_choice&, std::size_t slots) {
    state->slots.assign(slots, std::vector<partial>(state->which.size()));
  };
  handle.consumer.process = [state](const record_block&, std::size_t slot, std::size_t worker) {
    const block_values& block = stage_values(*state->stage, worker);
    for (std::size_t k = 0; k < state->which.size(); ++k) {
      state->slots[slot][k] = measure(block.column(state->base + state->which[k]), block.rows,
                                      block.stamp, block.interval);
    }
  };
  handle.consumer.deliver = [state](std::size_t slot) {
    for (std::size_t k = 0; k < state->which.size(); ++k) {
      merge(state->totals[k], state->slots[slot][k]);
    }
    return true;
  };
  return handle;
}

std::vector<column_summary> finish_derived_summary(const derived_summary_state& state) {
  std::vector<column_summary> columns;
  for (const partial& p : state.totals) {
    column_summary s;
    s.records = p.numbers;
    s.min_value = p.min;
    s.max_value = p.max;
    s.min_time = p.min_time;
    s.max_time = p.max_time;
    s.mean = p.mean;
    s.std = p.numbers > 0 ? std::sqrt(p.deviations / static_cast<double>(p.numbers)) : 0;
    columns.push_back(s);
  }
  return columns;
}

}  // namespace kalvero
