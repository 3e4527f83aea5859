/*
 * Turns finished statistics into CSV text in a block sink, in two layouts. The summary layout
 * writes a row for each plan column, followed, for a column with named states, by a row for each
 * state. The sample layout writes a header naming each column's min, mean and max, then one row
 * per interval, which the caller must produce in the same column order. Both take value texts from
 * the formatter by column position, so plan, statistics and formatter have to agree on that order.
 * Summary lines are built as strings and appended, while sample rows are written straight into
 * reserved sink memory.
 */
#include "csv/summary_csv.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "csv/csv_header.hpp"
#include "format/fixed_format.hpp"

namespace kalvero {

namespace {

std::string time_text(std::int64_t t, const csv_format& format) {
  return time_column_text(t, format.time);
}

std::string value_text(const value_formatter& formatter, std::size_t column, std::uint16_t count) {
  char text[max_fixed6_length + 16];
  // The formatter's columns hold indexes into its formats, so the column position goes through
  // that list first.
  const channel_format& format = formatter.formats[formatter.columns[column]];
  return std::string(text, format_directly(format, text, count));
}

// A count's slot in its channel's table, filled as met (a cache the one
// thread that writes the samples fills); none where there is no table or the
// text does not fit.
const cached_text* sample_slot(const channel_format& format, std::uint16_t raw) {
  if (format.texts == nullptr) {
    return nullptr;
  }
  cached_text& slot = format.texts[raw];
  // Length 0 marks a slot not formatted yet. fill_slot may leave the too-long mark instead of a
  // text, so the length is tested again afterwards.
  if (slot.length == 0) [[unlikely]] {
    fill_slot(slot, format, raw);
  }
  return slot.length == too_long_for_slot ? nullptr : &slot;
}

std::string fixed6(double value) {
  char text[max_fixed6_length + 16];
  return std::string(text, format_fixed6(text, value));
}

}  // namespace

// The summary's columns run parallel to the plan's. limits and states.states may each be null,
// which drops their fields from the header and from every row alike; when states.states is set,
// states.tallies must be set too.
void write_summary_csv(block_sink& sink, const column_plan& plan, const records_summary& summary,
                       const value_formatter& formatter, const csv_format& format,
                       const limit_results* limits, const summary_states& states) {
  const char d = format.delimiter;
  std::string line;
  for (const char* field : {"channel", "name", "units", "records", "min", "min_time", "max",
                            "max_time", "mean", "std", "min_count", "max_count"}) {
    line.append(line.empty() ? "" : std::string(1, d)).append(field);
  }
  if (limits != nullptr) {
    line.append(1, d).append("yellow").append(1, d).append("red");
  }
  if (states.states != nullptr) {
    for (const char* field : {"state", "class", "seconds", "changes"}) {
      line.append(1, d).append(field);
    }
  }
  line.push_back('\n');
  append_text(sink, line);
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    const plan_column& column = plan.columns[c];
    const column_summary& s = summary.columns[c];
    line = format_message("%02X", column.channel);
    line.append(1, d).append(quoted_text(column.name));
    line.append(1, d).append(quoted_text(column.units));
    line.append(1, d).append(std::to_string(s.records));
    const column_state* stated =
        states.states != nullptr ? state_of_column(*states.states, c) : nullptr;
    // Without records there is no extreme or mean to print: the eight delimiters leave min to
    // max_count empty and keep the later fields in place.
    if (s.records == 0) {
      line.append(8, d);
    } else {
      // The value texts come from min_value_count and max_value_count, not from min_count and
      // max_count: where a calibration falls, the lowest value belongs to a high count. A column
      // with states leaves mean and std empty.
      for (const std::string& field :
           {value_text(formatter, c, s.min_value_count), time_text(s.min_time, format),
            value_text(formatter, c, s.max_value_count), time_text(s.max_time, format),
            stated != nullptr ? std::string() : fixed6(s.mean),
            stated != nullptr ? std::string() : fixed6(s.std), std::to_string(s.min_count),
            std::to_string(s.max_count)}) {
        line.append(1, d).append(field);
      }
    }
    if (limits != nullptr) {
      // The tallies are searched by column number because a plan column may have none; its yellow
      // and red fields then stay empty.
      const auto tally = std::find_if(limits->columns.begin(), limits->columns.end(),
                                      [c](const column_limit_tally& t) { return t.column == c; });
      if (tally == limits->columns.end()) {
        line.append(2, d);
      } else {
        const auto& n = tally->records;
        const auto at = [&n](limit_class k) { return n[static_cast<std::size_t>(k)]; };
        // Low and high are added up: 3 records in yellow_low and 2 in yellow_high print as 5.
        line.append(1, d).append(
            std::to_string(at(limit_class::yellow_low) + at(limit_class::yellow_high)));
        line.append(1, d).append(
            std::to_string(at(limit_class::red_low) + at(limit_class::red_high)));
      }
    }
    if (states.states == nullptr) {
      line.push_back('\n');
      append_text(sink, line);
      continue;
    }
    if (stated == nullptr) {
      line.append(4, d).push_back('\n');
      append_text(sink, line);
      continue;
    }
    // The tallies run parallel to the stated list, so the entry's offset in that list finds its
    // tally.
    const auto k = static_cast<std::size_t>(stated - states.states->stated.data());
    const state_tally& tally = (*states.tallies)[k];
    // Three delimiters leave state and class empty on the column's own row; seconds is records
    // times the interval.
    line.append(3, d).append(std::to_string(s.records * states.interval));
    line.append(1, d).append(std::to_string(tally.changes)).push_back('\n');
    append_text(sink, line);
    static const char* const classes[] = {"NORMAL", "YELLOW", "RED"};
    // One round more than there are labels: the last index gathers the records that no label
    // covers, so the tally's records and runs need labels.size() + 1 entries.
    for (std::size_t label = 0; label <= stated->stated.labels.size(); ++label) {
      const bool labelled = label < stated->stated.labels.size();
      const std::uint64_t records = tally.records[label];
      // The first state held was entered by no change.
      const std::uint64_t entered =
          tally.runs[label] - (!tally.held.empty() && tally.first == label ? 1 : 0);
      line = format_message("%02X", column.channel);
      line.append(1, d).append(quoted_text(column.name));
      line.append(1, d).append(quoted_text(column.units));
      line.append(1, d).append(std::to_string(records));
      line.append(8, d);
      if (limits != nullptr) {
        line.append(2, d);
      }
      line.append(1, d).append(quoted_text(state_text(stated->stated, label)));
      // The round past the last label has no entry in labels to read a kind from, and counts as
      // NORMAL.
      line.append(1, d).append(
          labelled ? classes[static_cast<std::size_t>(stated->stated.labels[label].kind)]
                   : classes[0]);
      line.append(1, d).append(std::to_string(records * states.interval));
      line.append(1, d).append(std::to_string(entered)).push_back('\n');
      append_text(sink, line);
    }
  }
}

void write_samples_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                          const column_plan& plan, const csv_format& format,
                          const std::vector<std::string>& merged_files,
                          const column_states* states) {
  // Each column three times, under the names of its statistics; a stated
  // one's state after its max, as the rows' after their value.
  column_plan tripled;
  column_states tripled_states;
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    for (const char* statistic : {" min", " mean", " max"}) {
      plan_column named = plan.columns[c];
      named.name += statistic;
      tripled.columns.push_back(std::move(named));
      tripled_states.of_column.push_back(-1);
    }
    if (const column_state* state = states != nullptr ? state_of_column(*states, c) : nullptr) {
      column_state named;
      // The max column was pushed last, so the state is tied to it: plan column 1 becomes columns
      // 3, 4 and 5, and its state follows 5.
      named.column = tripled.columns.size() - 1;
      named.name = state->name;
      tripled_states.of_column.back() = static_cast<int>(tripled_states.stated.size());
      tripled_states.stated.push_back(std::move(named));
    }
  }
  write_csv_header(sink, input_file, header, tripled, format, merged_files,
                   states != nullptr ? &tripled_states : nullptr);
}

void write_sample_row(block_sink& sink, const interval_sample& sample,
                      const value_formatter& formatter, const csv_format& format,
                      const column_states* states, const std::uint16_t* held_states) {
  const std::size_t width = sample.cells.size();
  std::size_t state_cells = 0;
  if (states != nullptr) {
    for (const column_state& state : states->stated) {
      state_cells += state.longest_cell;
    }
  }
  // Written in place in the sink: a row of every second is short, and many.
  char* const row =
      reserve_text(sink, max_time_column_length + 1 + width * 3 * (max_fixed6_length + 1) +
                             state_cells + sizeof(cached_text));
  char* out = format_time_column(row, sample.start, format.time);
  const char d = format.delimiter;
  for (std::size_t c = 0; c < width; ++c) {
    const sample_cell& cell = sample.cells[c];
    const channel_format& values = formatter.formats[formatter.columns[c]];
    *out++ = d;
    // The slot held here: its copies need not wait for the text written before.
    const cached_text* slot = sample_slot(values, cell.min_count);
    const cached_text held = slot != nullptr ? *slot : cached_text{};
    char* const min = out;
    if (slot != nullptr) {
      // All 16 bytes are copied but out moves by the text's length only: after "1.000000" it moves
      // 8, and the next delimiter overwrites the first spare byte.
      std::memcpy(out, &held, sizeof held);
      out += held.length;
    } else {
      out = format_directly(values, out, cell.min_count);
    }
    const std::size_t min_length = static_cast<std::size_t>(out - min);
    // Where the min's text is written again.
    auto again = [&] {
      if (slot != nullptr) {
        std::memcpy(out, &held, sizeof held);
      } else {
        std::memmove(out, min, min_length);
      }
      out += min_length;
    };
    *out++ = d;
    // The mean of an interval whose values are all one is that value, and its
    // text the min's ("%f" of the same double).
    const double mean = cell_mean(cell, sample.records);
    // Bits are compared rather than values because 0.0 equals -0.0 but prints without the sign. A
    // format with count_text may print its min differently, so its mean is always formatted as a
    // number.
    if (!values.count_text &&
        std::bit_cast<std::uint64_t>(mean) == std::bit_cast<std::uint64_t>(cell.min)) {
      again();
    } else {
      out = format_fixed6(out, mean);
    }
    *out++ = d;
    if (cell.max_count == cell.min_count) {
      again();
    } else if (const cached_text* high = sample_slot(values, cell.max_count); high != nullptr) {
      out = copy_slot(*high, out);
    } else {
      out = format_directly(values, out, cell.max_count);
    }
    if (const column_state* state = states != nullptr ? state_of_column(*states, c) : nullptr) {
      // held_states is indexed by position in the stated list, not by column. No delimiter is
      // written here, so the cell's text has to bring its own.
      const std::string& text =
          state->cells[held_states[static_cast<std::size_t>(state - states->stated.data())]];
      std::memcpy(out, text.data(), text.size());
      out += text.size();
    }
  }
  *out++ = '\n';
  commit_text(sink, out);
}

}  // namespace kalvero
