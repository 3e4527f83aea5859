/*
 * Counts the records, runs and changes of label numbers, and picks the longest held label of each
 * interval. tally_states extends a tally by raw states, and merge_state_tally joins two tallies
 * with the result one pass over both stretches would give. The interval functions merge stretches
 * into one open tally and hand its winner to the sink when another start comes. Stretches must
 * come in record order.
 */
#include "states/state_tally.hpp"

namespace kalvero {

namespace {

void add_run(state_tally& tally, std::uint16_t label, std::uint64_t records) {
  // No records yet means the label is new to held, which works because a run has at least one
  // record.
  if (tally.records[label] == 0) {
    tally.held.push_back(label);
  }
  tally.records[label] += records;
  tally.runs[label] += 1;
}

}  // namespace

state_tally make_state_tally(std::size_t labels) {
  state_tally tally;
  tally.records.assign(labels, 0);
  tally.runs.assign(labels, 0);
  return tally;
}

void tally_states(state_tally& tally, const std::uint16_t* states, std::size_t records) {
  std::size_t at = 0;
  if (records == 0) {
    return;
  }
  if (!tally.held.empty() && states[0] == tally.last) {
    // The run the tally ends with goes on.
    while (at < records && states[at] == tally.last) {
      ++at;
    }
    // Only records grow here: the run was counted when it began. After 2 2 5, a block 5 5 2 makes
    // records[5] 3 and leaves runs[5] at 1.
    tally.records[tally.last] += at;
  }
  while (at < records) {
    const std::uint16_t label = states[at];
    const std::size_t from = at;
    while (at < records && states[at] == label) {
      ++at;
    }
    if (tally.held.empty()) {
      tally.first = label;
    } else {
      ++tally.changes;
    }
    add_run(tally, label, at - from);
    tally.last = label;
  }
}

void merge_state_tally(state_tally& into, const state_tally& next) {
  if (next.held.empty()) {
    return;
  }
  if (into.held.empty()) {
    into = next;
    return;
  }
  // Taken before into.last is overwritten below.
  const bool joined = into.last == next.first;
  for (const std::uint16_t label : next.held) {
    if (into.records[label] == 0) {
      into.held.push_back(label);
    }
    into.records[label] += next.records[label];
    into.runs[label] += next.runs[label];
  }
  if (joined) {
    // Both tallies counted the run that spans the seam, so one is taken back: 2 2 5 merged with 5
    // 5 2 gives runs[5] 1 + 1 - 1, and 2 changes.
    into.runs[next.first] -= 1;
  }
  into.changes += next.changes + (joined ? 0 : 1);
  into.last = next.last;
}

std::uint16_t state_held_longest(const state_tally& tally) {
  std::uint16_t best = tally.held.front();
  for (const std::uint16_t label : tally.held) {
    // Strictly more, so that on a tie the label held first stays.
    if (tally.records[label] > tally.records[best]) {
      best = label;
    }
  }
  return best;
}

void clear_state_tally(state_tally& tally) {
  for (const std::uint16_t label : tally.held) {
    tally.records[label] = 0;
    tally.runs[label] = 0;
  }
  tally.held.clear();
  tally.changes = 0;
  tally.first = 0;
  tally.last = 0;
}

interval_states make_interval_states(std::size_t labels) {
  interval_states states;
  states.open = make_state_tally(labels);
  return states;
}

void add_interval_stretch(interval_states& states, std::int64_t start, const state_tally& stretch,
                          const interval_state_sink& each) {
  if (stretch.held.empty()) {
    return;
  }
  // An interval without records is never opened, so nothing is handed on for it.
  if (states.has_open && start != states.start) {
    each(states.start, state_held_longest(states.open));
    clear_state_tally(states.open);
  }
  states.start = start;
  states.has_open = true;
  merge_state_tally(states.open, stretch);
}

void finish_interval_states(interval_states& states, const interval_state_sink& each) {
  if (states.has_open) {
    each(states.start, state_held_longest(states.open));
    clear_state_tally(states.open);
    states.has_open = false;
  }
}

}  // namespace kalvero
