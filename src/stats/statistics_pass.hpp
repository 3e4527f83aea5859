#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "format/value_formatter.hpp"
#include "pipeline/record_pipeline.hpp"
#include "pipeline/value_riders.hpp"
#include "plan/column_plan.hpp"
#include "rows/csv_rows.hpp"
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

// The least records for which the samples of one-record intervals are made
// as rows: measuring each of the 65536 counts once (for a polynomial with a
// coefficient that is not finite, or raw counts) costs as much as measuring
// as many records.
inline constexpr long long single_samples_rows = 65536;

// Where each interval of every seconds holds one record (records interval
// seconds apart, interval >= every > 0), each sample is its record's value
// three times, but for the mean where the samples print it otherwise: what
// the samples would print for a one-record interval of each count of each
// column, measured here once. None where a count's sample is not its own
// value's text (a NaN the extremes pass by), or where more than most_other
// means would have to be kept.
std::optional<single_record_samples> single_record_sample_texts(const column_plan& plan,
                                                                const value_formatter& formatter,
                                                                std::int64_t every,
                                                                std::size_t most_other = 4096);

}  // namespace kalvero
