#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "format/value_formatter.hpp"
#include "plan/column_plan.hpp"
#include "states/state_lookup.hpp"
#include "states/states_file.hpp"

namespace kalvero {

// One stated column of a run: its line of the states file, its lookup, and
// its labels' texts as the rows write them (the delimiter first).
struct column_state {
  std::size_t column = 0;  // the plan's
  std::string name;        // of its label column: "NAME state"
  stated_column stated;
  state_lookup lookup;
  std::vector<std::string> cells;  // per label number, UNKNOWN last
  // The same as slots that one 16-byte copy moves (too_long_for_slot where a
  // cell is longer than a slot holds).
  std::vector<cached_text> slots;
  std::size_t longest_cell = 0;
};

// The states of a run's columns, decided once from the states file and the
// column plan: a line for a channel that no column holds states nothing; a
// channel the plan holds twice is stated in both columns.
struct column_states {
  std::vector<column_state> stated;  // in column order
  std::vector<int> of_column;        // per plan column: its place in stated, or -1
};

column_states make_column_states(const states_table& table, const column_plan& plan,
                                 char delimiter = ',');

// A run's states file read against the input's channels (by their numbers
// and their names as the calibration gives them), then the plan's stated
// columns. Throws run_failure as load_states does.
column_states load_column_states(const std::string& file, const wod_header& header,
                                 const channel_table& table, const column_plan& plan,
                                 char delimiter = ',');

// Whether a stated column has a red state.
bool has_red_state(const column_states& states);

inline const column_state* state_of_column(const column_states& states, std::size_t column) {
  return states.of_column.empty() || states.of_column[column] < 0
             ? nullptr
             : &states.stated[static_cast<std::size_t>(states.of_column[column])];
}

// The slot of a count's state's cell.
inline const cached_text* state_slot(const column_state& state, std::uint16_t count) {
  return &state.slots[state_of(state.lookup, count)];
}

// The delimiter and a state's label, from its slot; returns the end. The
// bytes after the text may be overwritten (room for a slot's 16 bytes).
inline char* write_state_slot(const column_state& state, const cached_text* slot, char* out) {
  if (slot->length == too_long_for_slot) [[unlikely]] {
    const std::string& cell = state.cells[static_cast<std::size_t>(slot - state.slots.data())];
    std::memcpy(out, cell.data(), cell.size());
    return out + cell.size();
  }
  return copy_slot(*slot, out);
}

// The same for a count.
inline char* write_state_cell(const column_state& state, char* out, std::uint16_t count) {
  return write_state_slot(state, state_slot(state, count), out);
}

}  // namespace kalvero
