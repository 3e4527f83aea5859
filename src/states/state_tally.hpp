#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kalvero {

// One stated column's states over consecutive records (a block, an
// interval's part of one, a whole run): the records in each state, the runs
// of it, and the changes between records. Tallies of stretches that follow
// each other merge into the tally of both, so that workers may each take a
// block and files of a series may follow: a change where one stretch ends
// and the next begins is counted by the merge.
struct state_tally {
  std::vector<std::uint64_t> records;  // a label number's, UNKNOWN's last
  std::vector<std::uint64_t> runs;     // the stretches of records in it
  std::vector<std::uint16_t> held;     // the labels held, in the order first held
  std::uint64_t changes = 0;
  std::uint16_t first = 0;  // the first and the last record's label, where held is not empty
  std::uint16_t last = 0;
};

// An empty tally of a column of labels labels, UNKNOWN among them.
state_tally make_state_tally(std::size_t labels);

// Adds the states of records that follow the tally's.
void tally_states(state_tally& tally, const std::uint16_t* states, std::size_t records);

// Adds the tally of the records that follow into's.
void merge_state_tally(state_tally& into, const state_tally& next);

// The label held by the most records; of those held as long, the first
// held. held must not be empty.
std::uint16_t state_held_longest(const state_tally& tally);

// Empties a tally, in the time of the labels it holds.
void clear_state_tally(state_tally& tally);

// The state held longest in each interval of a series of records, fed a
// stretch of records at a time (the parts of an interval that blocks cut):
// an interval is handed on once a stretch of a later one comes, and the
// last by finish.
struct interval_states {
  state_tally open;
  std::int64_t start = 0;  // the open interval's
  bool has_open = false;
};

using interval_state_sink = std::function<void(std::int64_t start, std::uint16_t held)>;

interval_states make_interval_states(std::size_t labels);

// A stretch of records, all in the interval that starts at start, which is
// the open one's or a later one's.
void add_interval_stretch(interval_states& states, std::int64_t start, const state_tally& stretch,
                          const interval_state_sink& each);

void finish_interval_states(interval_states& states, const interval_state_sink& each);

}  // namespace kalvero
