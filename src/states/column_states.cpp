/*
 * Matches the plan's columns to the lines of a states file and prepares each match for the writing
 * of rows. load_column_states reads the file and passes its table to make_column_states, which
 * builds each column's lookup and its label texts, held both as strings and as fixed-size slots
 * under the same label numbers. has_red_state then searches the result.
 */
#include "states/column_states.hpp"

#include <algorithm>

namespace kalvero {

column_states make_column_states(const states_table& table, const column_plan& plan,
                                 char delimiter) {
  column_states states;
  states.of_column.assign(plan.columns.size(), -1);
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    // The first line with the column's channel wins; extra lines are passed over.
    const auto line =
        std::find_if(table.columns.begin(), table.columns.end(), [&](const stated_column& stated) {
          return !stated.extra && stated.channel == plan.columns[c].channel;
        });
    if (line == table.columns.end()) {
      continue;
    }
    column_state state;
    state.column = c;
    state.name = plan.columns[c].name + " state";
    state.stated = *line;
    state.lookup = make_state_lookup(*line);
    // The turn past the last label makes UNKNOWN's cell: three labels give cells 0 to 3.
    for (std::size_t label = 0; label <= line->labels.size(); ++label) {
      std::string cell(1, delimiter);
      cell += state_text(*line, label);
      state.longest_cell = std::max(state.longest_cell, cell.size());
      state.cells.push_back(std::move(cell));
    }
    for (const std::string& cell : state.cells) {
      cached_text slot{};
      if (cell.size() <= sizeof slot.text) {
        std::memcpy(slot.text, cell.data(), cell.size());
        slot.length = static_cast<unsigned char>(cell.size());
      } else {
        // Only the mark is set here; it sends write_state_slot to the string in cells.
        slot.length = too_long_for_slot;
      }
      state.slots.push_back(slot);
    }
    // Taken before the push_back, so the size is the new entry's index.
    states.of_column[c] = static_cast<int>(states.stated.size());
    states.stated.push_back(std::move(state));
  }
  return states;
}

column_states load_column_states(const std::string& file, const wod_header& header,
                                 const channel_table& table, const column_plan& plan,
                                 char delimiter) {
  // Every channel of the input may be named, picked or not; their
  // calibration's warnings are the plan's, given once already.
  const column_plan every_channel = make_column_plan(header, table, [](const warning&) {});
  return make_column_states(load_states(file, safe_channel_names(every_channel)), plan, delimiter);
}

// Asks what the labels could show, whatever the records hold.
bool has_red_state(const column_states& states) {
  return std::any_of(states.stated.begin(), states.stated.end(), [](const column_state& state) {
    return std::any_of(state.stated.labels.begin(), state.stated.labels.end(),
                       [](const state_label& label) { return label.kind == state_class::red; });
  });
}

}  // namespace kalvero
