#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plan/column_plan.hpp"
#include "plan/safe_names.hpp"

namespace kalvero {

// What a state is, beside its label: none, or a limit's class.
enum class state_class : std::uint8_t { normal, yellow, red };

// One label of a stated column, and the class its entries give it.
struct state_label {
  std::string text;
  state_class kind = state_class::normal;
};

// The whole numbers low..high (low == high for one value) are a label's.
struct state_range {
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::uint16_t label = 0;
};

// One line of a states file: the column it states, and its labels.
struct stated_column {
  // A channel of the input, or one of the caller's other columns (a derived
  // channel), by its place in their list.
  bool extra = false;
  std::uint8_t channel = 0;
  std::size_t extra_index = 0;
  std::string written;  // the column as the line names it
  long long line = 0;
  // In the order first written. A value no entry names has the label
  // number labels.size(): UNKNOWN.
  std::vector<state_label> labels;
  std::vector<state_range> ranges;  // ascending, none overlapping another
};

struct states_table {
  std::string file;
  std::vector<stated_column> columns;  // in the file's order
};

// The label of the values no entry names.
inline constexpr const char* unknown_state = "UNKNOWN";

// The longest line a states file may hold, and the most entries a line may
// give: the labels' numbers stay small, and a faulty file is refused early.
inline constexpr std::size_t states_line_limit = 16384;
inline constexpr std::size_t states_entry_limit = 1024;

// Reads the text of a states file: one line per column, "COLUMN ENTRY...",
// the column "@NN" (a channel's hexadecimal number), a channel's safe name
// or one of extra_columns; each entry VALUE=LABEL or LOW-HIGH=LABEL, then
// optionally ":red" or ":yellow". "#" starts a comment, blank lines are
// allowed. A channel's values are its counts, 0 to 65535; another column's
// are whole numbers of either sign. Throws run_failure "FILE:LINE: what is
// wrong" for the first faulty line.
states_table parse_states_text(const std::string& text, const std::string& file,
                               const std::vector<safe_channel_name>& channels,
                               const std::vector<std::string>& extra_columns = {});

// The same for a file; throws when it cannot be opened or read.
states_table load_states(const std::string& file, const std::vector<safe_channel_name>& channels,
                         const std::vector<std::string>& extra_columns = {});

// The column's labels as the words of a CF flag_meanings attribute, in label
// order: each byte other than a letter, a digit or one of _-.+@ made _, and
// each word unique among them.
std::vector<std::string> state_words(const stated_column& column);

// The label of a label number: UNKNOWN past the column's labels.
inline const std::string& state_text(const stated_column& column, std::size_t label) {
  static const std::string unknown = unknown_state;
  return label < column.labels.size() ? column.labels[label].text : unknown;
}

}  // namespace kalvero
