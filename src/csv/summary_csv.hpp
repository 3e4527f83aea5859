#pragma once

#include <string>

#include "format/text_layout.hpp"
#include "format/value_formatter.hpp"
#include "limits/limit_check.hpp"
#include "output/block_sink.hpp"
#include "plan/column_plan.hpp"
#include "states/column_states.hpp"
#include "states/state_tally.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// The summary: the line "channel,name,units,records,min,min_time,max,
// max_time,mean,std,min_count,max_count", then one line per column: values
// as the rows print them, times as the time column prints them, the mean and
// the population std with "%f". A column without records has empty fields.
// With limits checked, two more columns: the records in yellow and in red
// (empty for a column without limits).
//
// With states, four more columns: state, class, seconds and changes. A
// stated column's line leaves its mean and std empty (a mean of states says
// nothing), gives its seconds (its records times the interval) and its
// changes of state; one line per state follows it, its labels in the states
// file's order and then UNKNOWN: the records and seconds in the state, its
// class (NORMAL, YELLOW or RED) and the changes into it. Other lines leave
// the four empty.
struct summary_states {
  const column_states* states = nullptr;
  const std::vector<state_tally>* tallies = nullptr;  // one per stated column
  std::uint16_t interval = 0;                         // the records' seconds
};

void write_summary_csv(block_sink& sink, const column_plan& plan, const records_summary& summary,
                       const value_formatter& formatter, const csv_format& format,
                       const limit_results* limits = nullptr, const summary_states& states = {});

// The samples' header lines, as the format chooses: each column's units and
// number three times, its names "NAME min", "NAME mean", "NAME max"; with
// states, a stated column's "NAME state" after them.
void write_samples_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                          const column_plan& plan, const csv_format& format,
                          const std::vector<std::string>& merged_files = {},
                          const column_states* states = nullptr);

// One interval's row: its start, then each column's min, mean and max; with
// states, after a stated column's the state held longest in the interval
// (held_states: one label number per stated column).
void write_sample_row(block_sink& sink, const interval_sample& sample,
                      const value_formatter& formatter, const csv_format& format,
                      const column_states* states = nullptr,
                      const std::uint16_t* held_states = nullptr);

}  // namespace kalvero
