#pragma once

#include <string>

#include "format/text_layout.hpp"
#include "format/value_formatter.hpp"
#include "limits/limit_check.hpp"
#include "output/block_sink.hpp"
#include "plan/column_plan.hpp"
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
// The extra columns (the derived channels') follow, their summaries after
// the plan's in summary.columns: the channel and count fields empty, the
// extremes as "%lf" writes them.
void write_summary_csv(block_sink& sink, const column_plan& plan, const records_summary& summary,
                       const value_formatter& formatter, const csv_format& format,
                       const limit_results* limits = nullptr,
                       const std::vector<added_column>& extra = {});

// The samples' header lines, as the format chooses: each column's units and
// number three times, its names "NAME min", "NAME mean", "NAME max".
void write_samples_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                          const column_plan& plan, const csv_format& format,
                          const std::vector<std::string>& merged_files = {},
                          const std::vector<added_column>& extra = {});

// One interval's row: its start, then each column's min, mean and max; then
// those of the extra cells (the derived channels'), as "%lf" writes them
// ("nan" three times for a cell without a number).
void write_sample_row(block_sink& sink, const interval_sample& sample,
                      const value_formatter& formatter, const csv_format& format,
                      const std::vector<counted_cell>& extra = {});

}  // namespace kalvero
