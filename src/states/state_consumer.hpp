#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "states/column_states.hpp"
#include "states/state_tally.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// What a pass tallies of the stated columns: the whole run's states, and
// with every > 0 the state held longest in each interval of every seconds.
struct state_totals {
  std::vector<state_tally> columns;             // per stated column, in its order
  std::vector<interval_states> intervals;       // the same, with every > 0
  std::deque<std::int64_t> interval_starts;     // the intervals handed on, not taken yet
  std::vector<std::deque<std::uint16_t>> held;  // per stated column, beside interval_starts
  std::uint64_t records = 0;
  bool red_held = false;  // a record held a red state (a pass that only looks for one)
};

// The consumer that tallies the stated columns' counts, the workers sharing
// the records: the same tallies at any thread count. Without tallies asked,
// it only looks for a red state held, and stops looking once one is found.
// states, plan and totals must outlive the reading.
block_consumer make_state_consumer(const column_states& states, const column_plan& plan,
                                   const wod_header& header, std::int64_t every,
                                   state_totals& totals, bool tallies = true);

// Whether a record of a stated column held a red state.
bool held_red_state(const column_states& states, const state_totals& totals);

// Once every block is delivered: the last interval handed on.
void finish_state_totals(state_totals& totals);

// The held states of the interval that starts at start, taken from those
// handed on (one per stated column); false where none is there.
bool take_interval_states(state_totals& totals, std::int64_t start,
                          std::vector<std::uint16_t>& held);

}  // namespace kalvero
