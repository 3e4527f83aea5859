/*
 * Gathers figures over derived columns in two ways: a summary of each column over the whole run,
 * and cells of each sampling interval. Both work as block consumers sharing a state through a
 * shared_ptr. The process step looks up a worker's stage values and files its results under the
 * block's slot, and the deliver step joins that slot to the running result. Which record counts as
 * first, and which interval is open, both follow from the order of deliveries, so blocks must be
 * delivered in record order. The finish calls come after the last delivery.
 */
#include "derive/derived_summary.hpp"

#include <cmath>

#include "plan/time_window.hpp"
#include "stats/run_statistics.hpp"

namespace kalvero {

namespace {

// One column's figures over some records, merged in record order (Chan's
// pairing of means and squared deviations).
struct partial {
  // Zero means the other fields hold no figures yet, so it is tested before min, max or mean are
  // compared or merged.
  std::uint64_t numbers = 0;
  double min = 0;
  double max = 0;
  std::int32_t min_time = 0;
  std::int32_t max_time = 0;
  double mean = 0;
  double deviations = 0;  // the sum of squared deviations from the mean
};

// Joins two partials without going back to their values. Values 1 and 3 (mean 2, deviations 2)
// joined with 8 (mean 8, deviations 0) give delta 6, mean 2 + 6 * 1/3 = 4 and deviations 2 + 36 *
// 2/3 = 26, as measuring 1, 3 and 8 together would.
void merge(partial& earlier, const partial& later) {
  if (later.numbers == 0) {
    return;
  }
  // Copied whole: the zeros of an empty partial would otherwise compete as a real minimum or
  // maximum.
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
  // Counted up last, as the weights above need the number from before the merge.
  earlier.numbers += later.numbers;
}

// Measures one block's column. Rows that are not a number still advance the time, since it comes
// from r and not from the numbers seen.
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
    // The strict comparison leaves an equal later value out, so the time stays that of the first
    // record; the test for zero numbers lets the first number in whatever its sign.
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
  // Leaves before the division by zero; merge then skips this partial.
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
  // Only pointed to, so the stage must outlive the consumer's work.
  const operator_stage* stage = nullptr;
  std::size_t base = 0;
  std::vector<std::size_t> which;
  // Slots keep blocks apart while they are processed; totals change only in deliver.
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
  // The number of slots is known only here, so the room for each is made now, and process can then
  // write its slot without resizing anything shared.
  handle.consumer.start = [state](const engine_choice&, std::size_t slots) {
    state->slots.assign(slots, std::vector<partial>(state->which.size()));
  };
  handle.consumer.process = [state](const record_block&, std::size_t slot, std::size_t worker) {
    const block_values& block = stage_values(*state->stage, worker);
    for (std::size_t k = 0; k < state->which.size(); ++k) {
      // Overwrites what the slot's previous block left, so nothing needs clearing between blocks.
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

// The std is that of the population, divided by n and not n - 1: deviations of 26 over 3 numbers
// give the root of 8.67, about 2.94. A column without numbers comes out with zeros, told apart by
// its records of 0.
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

namespace {

// Skips a value that is not a number before the count, so a cell's numbers can be lower than the
// rows of its interval.
void add_to_cell(counted_cell& into, double v) {
  if (std::isnan(v)) {
    return;
  }
  if (into.numbers == 0 || v < into.cell.min) {
    into.cell.min = v;
  }
  if (into.numbers == 0 || v > into.cell.max) {
    into.cell.max = v;
  }
  add_compensated(into.cell.sum, into.cell.lost, v);
  ++into.numbers;
}

void merge_cell(counted_cell& into, const counted_cell& later) {
  if (later.numbers == 0) {
    return;
  }
  if (into.numbers == 0) {
    into = later;
    return;
  }
  into.cell.min = later.cell.min < into.cell.min ? later.cell.min : into.cell.min;
  into.cell.max = later.cell.max > into.cell.max ? later.cell.max : into.cell.max;
  // The sum and the lost part are added one after the other, so the correction gathered in the
  // later cell is carried over too.
  add_compensated(into.cell.sum, into.cell.lost, later.cell.sum);
  add_compensated(into.cell.sum, into.cell.lost, later.cell.lost);
  into.numbers += later.numbers;
}

}  // namespace

struct derived_samples_state {
  const operator_stage* stage = nullptr;
  std::size_t base = 0;
  std::vector<std::size_t> which;
  std::int64_t every = 1;
  std::vector<std::vector<derived_interval>> slots;  // each slot's block's intervals
  bool has_open = false;
  // The latest interval delivered, which the next block may still extend; it has meaning only
  // while has_open is true.
  derived_interval open;
  // In time order, so take_derived_interval has to look at the front alone.
  std::deque<derived_interval> closed;
};

derived_samples_handle make_derived_samples(const operator_stage& stage, std::size_t base,
                                            std::vector<std::size_t> which, std::int64_t every) {
  auto state = std::make_shared<derived_samples_state>();
  state->stage = &stage;
  state->base = base;
  state->which = std::move(which);
  state->every = every;
  derived_samples_handle handle;
  handle.state = state;
  handle.consumer.start = [state](const engine_choice&, std::size_t slots) {
    state->slots.assign(slots, {});
  };
  handle.consumer.process = [state](const record_block&, std::size_t slot, std::size_t worker) {
    const block_values& block = stage_values(*state->stage, worker);
    std::vector<derived_interval>& intervals = state->slots[slot];
    // A slot is used again for later blocks; without this, its old intervals would be delivered
    // twice.
    intervals.clear();
    for (std::size_t r = 0; r < block.rows; ++r) {
      const auto stamp =
          static_cast<std::int32_t>(block.stamp + static_cast<std::uint32_t>(r) * block.interval);
      const std::int64_t start = sample_interval_start(stamp, state->every);
      // Rows come in time order, so comparing with the last interval is enough. An interval that
      // runs over several blocks gets an entry in each, joined in deliver.
      if (intervals.empty() || intervals.back().start != start) {
        intervals.push_back({start, std::vector<counted_cell>(state->which.size())});
      }
      for (std::size_t k = 0; k < state->which.size(); ++k) {
        add_to_cell(intervals.back().cells[k],
                    block.column(state->base + state->which[k])[r]);
      }
    }
  };
  handle.consumer.deliver = [state](std::size_t slot) {
    for (derived_interval& interval : state->slots[slot]) {
      // Blocks with the starts 0, 60 and then 60, 120 show the path: the first closes 0 and leaves
      // 60 open, the second merges its 60 into that, closes it and leaves 120 open.
      if (state->has_open && state->open.start == interval.start) {
        for (std::size_t k = 0; k < interval.cells.size(); ++k) {
          merge_cell(state->open.cells[k], interval.cells[k]);
        }
        continue;
      }
      if (state->has_open) {
        state->closed.push_back(std::move(state->open));
      }
      state->open = std::move(interval);
      state->has_open = true;
    }
    return true;
  };
  return handle;
}

// Ask with rising starts: earlier intervals are dropped and a found one is moved out. With 0 and
// 120 closed, asking for 60 drops 0, returns fresh cells and keeps 120 for its own turn.
std::vector<counted_cell> take_derived_interval(derived_samples_state& state, std::int64_t start) {
  while (!state.closed.empty() && state.closed.front().start < start) {
    state.closed.pop_front();
  }
  if (state.closed.empty() || state.closed.front().start != start) {
    return std::vector<counted_cell>(state.which.size());
  }
  std::vector<counted_cell> cells = std::move(state.closed.front().cells);
  state.closed.pop_front();
  return cells;
}

void finish_derived_samples(derived_samples_state& state) {
  // Clearing has_open makes a second call add nothing.
  if (state.has_open) {
    state.closed.push_back(std::move(state.open));
    state.has_open = false;
  }
}

}  // namespace kalvero
