#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/record_pipeline.hpp"
#include "pipeline/value_riders.hpp"
#include "plan/column_plan.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"
#include "stats/run_statistics.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// What one pass over the records works out: the summary, the samples of
// every seconds, or both (a report's); or neither, only the values for what
// rides on them.
struct statistics_wanted {
  bool summary = false;
  std::int64_t every = 0;  // 0: no samples
  // Each interval that holds a record, in time order; false stops the reading.
  std::function<bool(const interval_sample&)> each_interval;
};

// What the deliveries have merged so far, in record order.
struct statistics_totals {
  std::vector<column_statistics> columns;
  std::uint64_t records = 0;
  interval_sample open;  // the interval not handed on yet
  bool has_open = false;
  bool go_on = true;
};

// The consumer of one pass that measures the plan's columns, the workers
// sharing the records: the same figures at any thread count. What it
// delivers is merged into totals; a rider (the limit check) goes along on
// the values. wanted, totals and rider must outlive the reading.
block_consumer make_statistics_consumer(const column_plan& plan, const wod_header& header,
                                        const statistics_wanted& wanted, statistics_totals& totals,
                                        const value_rider* rider = nullptr);

// Once every block is delivered: hands on the last interval, and gives the
// summary of the columns (when wanted).
records_summary finish_statistics(statistics_totals& totals, const statistics_wanted& wanted);

}  // namespace kalvero
