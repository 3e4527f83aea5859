/*
 * Reduces the window's records to one summary per planned column in a single pass over the input.
 * The process step measures a block into its own column_statistics and hands them on as raw bytes;
 * deliver merges these into totals, from which the means, deviations and times of the extremes are
 * worked out once reading ends. Where the number of rows is known beforehand, whole blocks are
 * measured; otherwise each record's stamp is tested against the window. A rider, if given, goes
 * along on the same pass.
 */
#include "stats/column_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "stats/run_statistics.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

constexpr std::size_t block_bytes = std::size_t{256} << 10;

}  // namespace

records_summary summarize_records(std::FILE* input, const accepted_input& accepted,
                                  const column_plan& plan, const time_window& window,
                                  const record_range& range, const pipeline_options& options,
                                  const rider_factory& rider) {
  const wod_header& header = accepted.header;
  const std::size_t width = plan.columns.size();
  const std::size_t size = record_size(header);
  const bool stream = accepted.records < 0;
  const long long ahead = range.known_rows;
  const bool known = ahead >= 0;
  const std::uint64_t rows = known ? static_cast<std::uint64_t>(ahead) : 0;
  pipeline_options chosen = options;
  // More workers are allowed only for a known row count that makes up at least 256 KiB of records.
  // The stamp test writes last_stamp and in_window without a lock, so it must stay on one.
  chosen.threads = known && rows * size >= block_bytes ? worker_count(options.threads) : 1;
  const statistics_kernel kernel = make_statistics_kernel(plan.sources, true);
  // A block holds at least one record, even where a single record is larger than block_bytes.
  const record_reading reading =
      reading_for(header, range, std::max<std::size_t>(1, block_bytes / size));
  std::uint64_t in_window = 0;  // counted on one worker only, where rows are tested
  std::int32_t last_stamp = header.start_time;
  std::vector<column_statistics> totals(width);
  block_consumer measure;
  // Each block's figures, merged in file order: the same at any thread count.
  measure.output_capacity = width * sizeof(column_statistics);
  measure.process = [&](const record_block& block, char* out, std::size_t) {
    std::vector<column_statistics> figures(width);
    if (known) {
      measure_records(kernel, block.records, block.count, size, block.first, figures.data());
    } else {
      // The runs of records that the window holds.
      std::uint32_t stamp = block.stamp;
      std::size_t run = 0;
      std::size_t kept = 0;
      // The extra step at r == block.count, where inside stays false, closes a run that reaches
      // the block's end. With 5 records and 1 to 3 inside, r = 4 finds run 1 and kept 3, measures
      // those, then sets run to 5.
      for (std::size_t r = 0; r <= block.count; ++r, stamp += header.interval) {
        bool inside = false;
        if (r < block.count) {
          const auto printed = static_cast<std::int32_t>(stamp);
          last_stamp = printed;
          inside = printed >= window.begin && printed <= window.end;
        }
        if (inside) {
          ++kept;
          continue;
        }
        if (kept > 0) {
          std::vector<column_statistics> part(width);
          measure_records(kernel, block.records + run * size, kept, size, block.first + run,
                          part.data());
          for (std::size_t c = 0; c < width; ++c) {
            merge_statistics(figures[c], part[c]);
          }
          in_window += kept;
        }
        run = r + 1;
        kept = 0;
      }
    }
    std::memcpy(out, figures.data(), width * sizeof(column_statistics));
    return width * sizeof(column_statistics);
  };
  measure.deliver = [&](const char* out, std::size_t) {
    for (std::size_t c = 0; c < width; ++c) {
      column_statistics later;
      std::memcpy(&later, out + c * sizeof(column_statistics), sizeof later);
      merge_statistics(totals[c], later);
    }
    return true;
  };
  reading_outcome outcome;
  const block_consumer pass = rider ? ride_along(measure, rider(reading.block_records)) : measure;
  if (!read_record_blocks(input, reading, pass, chosen, outcome)) {
    throw std::bad_alloc();
  }
  records_summary summary;
  summary.error = outcome.error;
  // An input that ends early yields fewer records than the known rows, so the smaller number
  // counts.
  summary.records = known ? std::min(rows, outcome.records) : in_window;
  summary.input_stamps =
      !stream ? accepted.stamps
              : record_stamps{header.start_time, last_stamp, range.skip + outcome.records};
  summary.columns.resize(width);
  for (std::size_t c = 0; c < width; ++c) {
    const column_statistics& t = totals[c];
    column_summary& s = summary.columns[c];
    s.records = t.records;
    // A column without records keeps its zeros; going on would divide by zero.
    if (t.records == 0) {
      continue;
    }
    s.min_count = t.low_count;
    s.max_count = t.high_count;
    s.min_value = t.min;
    s.max_value = t.max;
    s.min_value_count = t.min_value_count;
    s.max_value_count = t.max_value_count;
    s.min_time = static_cast<std::int32_t>(row_stamp(header, range, t.min_at));
    s.max_time = static_cast<std::int32_t>(row_stamp(header, range, t.max_at));
    s.mean = statistics_total(t) / static_cast<double>(t.records);
    // What rounding lost from the squares is added back before dividing by n, not n - 1.
    s.std = std::sqrt((t.squares + t.squares_lost) / static_cast<double>(t.records));
  }
  return summary;
}

}  // namespace kalvero
