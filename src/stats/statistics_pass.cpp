#include "stats/statistics_pass.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "format/fixed_format.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

// Blocks that stay in a core's cache from the read to the last look.
constexpr std::size_t block_bytes = std::size_t{256} << 10;
// Measuring takes about a nanosecond a byte, a thread to start, fill and
// stop a tenth of a millisecond: on 2 MiB a worker pays for itself many times.
constexpr std::uint64_t worker_bytes = std::uint64_t{2} << 20;

// Intervals of fewer records than this (of one, mostly) are measured
// together, a block's at a time: a call of the kernel for each costs more
// than it measures. From two records on the kernel's vectors are as quick,
// and from eight quicker (twice at 30 records).
constexpr std::int64_t short_interval_records = 2;

std::int64_t interval_of(std::int32_t stamp, std::int64_t every) {
  return sample_interval_start(stamp, every);
}

// Of left records from the one stamped stamp, those in its interval: up to
// the next interval's start, or to where the printed stamps wrap.
std::size_t records_in_interval(std::uint32_t stamp, std::uint16_t interval, std::int64_t every,
                                std::size_t left) {
  // With no interval all the records share one stamp, and the divisions below would be by zero.
  if (interval == 0) {
    return left;
  }
  const auto printed = static_cast<std::int32_t>(stamp);
  const std::int64_t next = interval_of(printed, every) + every;
  // Rounded up, so at least 1, which keeps measure_block's loop moving: stamp 130, interval 20 and
  // every 60 give (180 - 130 + 19) / 20 = 3 records, at 130, 150 and 170.
  const std::int64_t in_it = (next - printed + interval - 1) / interval;
  const std::int64_t before_wrap = (std::int64_t{INT32_MAX} - printed) / interval + 1;
  return static_cast<std::size_t>(
      std::min<std::int64_t>({static_cast<std::int64_t>(left), in_it, before_wrap}));
}

// The braces fill sample_cell by position, so their order must follow its fields.
sample_cell cell_of(const column_statistics& s) {
  return {s.min, s.max, s.sum, s.sum_lost, s.min_value_count, s.max_value_count};
}

// A later part of an interval merged into the earlier: ties keep the
// earlier extreme, as merge_statistics does.
void merge_cell(sample_cell& cell, const sample_cell& later) {
  if (later.min < cell.min) {
    cell.min = later.min;
    cell.min_count = later.min_count;
  }
  if (later.max > cell.max) {
    cell.max = later.max;
    cell.max_count = later.max_count;
  }
  // Both halves of the later compensated sum go in, or the rounding error it had saved would be
  // dropped.
  add_compensated(cell.sum, cell.lost, later.sum);
  add_compensated(cell.sum, cell.lost, later.lost);
}

// An interval's part of a block: its start, records, and a cell a column.
struct block_part {
  std::int64_t start = 0;
  std::uint64_t records = 0;
};

// One block's figures: for the summary, and per interval for the samples.
struct measured_block {
  std::uint64_t records = 0;
  std::vector<column_statistics> total;
  std::vector<block_part> parts;
  std::vector<sample_cell> cells;    // parts x width
  std::vector<std::size_t> lengths;  // the records of each piece measured apart
};

struct statistics_state {
  statistics_kernel kernel;
  std::size_t width = 0;
  std::uint16_t interval = 0;
  const statistics_wanted* wanted = nullptr;
  statistics_totals* totals = nullptr;
  const value_rider* rider = nullptr;
  std::size_t record_size = 0;
  std::vector<measured_block> slots;
};

// The block's intervals (cut, as measure_block cuts them, at their starts
// and where the printed stamps wrap) measured by measure_cells; parts of one
// interval either side of a wrap merged.
void measure_block_cells(statistics_state& s, const record_block& block, measured_block& out) {
  const std::size_t width = s.width;
  const std::int64_t every = s.wanted->every;
  std::vector<std::size_t>& lengths = out.lengths;
  lengths.clear();
  for (std::size_t from = 0; from < block.count;) {
    const std::uint32_t stamp = block.stamp + static_cast<std::uint32_t>(from) * s.interval;
    const std::size_t n = records_in_interval(stamp, s.interval, every, block.count - from);
    const std::int64_t start = interval_of(static_cast<std::int32_t>(stamp), every);
    if (out.parts.empty() || out.parts.back().start != start) {
      out.parts.push_back({start, n});
    } else {
      out.parts.back().records += n;
    }
    lengths.push_back(n);
    from += n;
  }
  out.cells.resize(lengths.size() * width);
  measure_cells(s.kernel, block.records, s.record_size, lengths.data(), lengths.size(),
                out.cells.data());
  if (out.parts.size() == lengths.size()) {
    return;
  }
  // A part of the interval before it, merged into its cells.
  std::size_t kept = 0;
  std::int64_t last_start = 0;
  for (std::size_t p = 0, from = 0; p < lengths.size(); from += lengths[p], ++p) {
    const std::uint32_t stamp = block.stamp + static_cast<std::uint32_t>(from) * s.interval;
    const std::int64_t start = interval_of(static_cast<std::int32_t>(stamp), every);
    const sample_cell* cells = out.cells.data() + p * width;
    if (kept > 0 && start == last_start) {
      sample_cell* into = out.cells.data() + (kept - 1) * width;
      for (std::size_t c = 0; c < width; ++c) {
        merge_cell(into[c], cells[c]);
      }
    } else {
      std::copy(cells, cells + width, out.cells.data() + kept * width);
      ++kept;
      last_start = start;
    }
  }
  out.cells.resize(kept * width);
}

void measure_block(statistics_state& s, const record_block& block, measured_block& out,
                   const chunk_observer* observer) {
  const std::size_t width = s.width;
  const std::int64_t every = s.wanted->every;
  out.records = block.count;
  out.parts.clear();
  out.cells.clear();
  std::fill(out.total.begin(), out.total.end(), column_statistics{});
  if (every == 0) {
    measure_records(s.kernel, block.records, block.count, s.record_size,
                    {block.first, block.stamp, s.interval}, out.total.data(), observer);
    return;
  }
  if (!s.wanted->summary && observer == nullptr &&
      every < short_interval_records * std::max<std::int64_t>(s.interval, 1)) {
    // Only the samples, of intervals of a record: every interval's cells in
    // one go over the block.
    measure_block_cells(s, block, out);
    return;
  }
  // Cut at the intervals' starts.
  std::vector<column_statistics> figures(width);
  for (std::size_t from = 0; from < block.count;) {
    const std::uint32_t stamp = block.stamp + static_cast<std::uint32_t>(from) * s.interval;
    const std::size_t n = records_in_interval(stamp, s.interval, every, block.count - from);
    std::fill(figures.begin(), figures.end(), column_statistics{});
    measure_records(s.kernel, block.records + from * s.record_size, n, s.record_size,
                    {block.first + from, stamp, s.interval}, figures.data(), observer);
    const std::int64_t start = interval_of(static_cast<std::int32_t>(stamp), every);
    if (out.parts.empty() || out.parts.back().start != start) {
      out.parts.push_back({start, n});
      for (const column_statistics& f : figures) {
        out.cells.push_back(cell_of(f));
      }
    } else {
      out.parts.back().records += n;
      sample_cell* cells = out.cells.data() + (out.parts.size() - 1) * width;
      for (std::size_t c = 0; c < width; ++c) {
        merge_cell(cells[c], cell_of(figures[c]));
      }
    }
    for (std::size_t c = 0; c < width && s.wanted->summary; ++c) {
      merge_statistics(out.total[c], figures[c]);
    }
    from += n;
  }
}

void hand_on(statistics_totals& totals, const statistics_wanted& wanted) {
  totals.go_on = !wanted.each_interval || wanted.each_interval(totals.open);
}

// Takes parts in record order: one that starts where the open interval does continues it across
// the block boundary. With every 60, an open interval 120 absorbs a next block's first part 120,
// and is handed on when part 180 comes.
bool deliver_block(statistics_state& s, const measured_block& block) {
  statistics_totals& totals = *s.totals;
  const std::size_t width = s.width;
  totals.records += block.records;
  for (std::size_t c = 0; c < width && s.wanted->summary; ++c) {
    merge_statistics(totals.columns[c], block.total[c]);
  }
  for (std::size_t p = 0; p < block.parts.size() && totals.go_on; ++p) {
    const block_part& part = block.parts[p];
    const sample_cell* cells = block.cells.data() + p * width;
    interval_sample& open = totals.open;
    if (totals.has_open && part.start == open.start) {
      for (std::size_t c = 0; c < width; ++c) {
        merge_cell(open.cells[c], cells[c]);
      }
      open.records += part.records;
      continue;
    }
    if (totals.has_open) {
      hand_on(totals, *s.wanted);
    }
    // Runs even when each_interval has just asked to stop; go_on then ends the loop, and keeps
    // finish_statistics from handing this one on.
    open.cells.assign(cells, cells + width);
    open.records = part.records;
    open.start = part.start;
    totals.has_open = true;
  }
  return totals.go_on;
}

}  // namespace

block_consumer make_statistics_consumer(const column_plan& plan, const wod_header& header,
                                        const statistics_wanted& wanted, statistics_totals& totals,
                                        const value_rider* rider) {
  auto state = std::make_shared<statistics_state>();
  state->kernel = make_statistics_kernel(plan.sources, wanted.summary);
  state->width = plan.columns.size();
  state->interval = header.interval;
  state->record_size = record_size(header);
  state->wanted = &wanted;
  state->totals = &totals;
  state->rider = rider != nullptr && rider->process ? rider : nullptr;
  totals.columns.assign(state->width, column_statistics{});
  totals.open.cells.resize(state->width);
  block_consumer measure;
  measure.block_bytes = state->rider != nullptr && state->rider->block_bytes > 0
                            ? std::min(block_bytes, state->rider->block_bytes)
                            : block_bytes;
  measure.parallel_bytes = block_bytes;
  measure.worker_bytes = worker_bytes;
  measure.start = [state](const engine_choice& choice, std::size_t slots) {
    state->slots.resize(slots);
    for (measured_block& slot : state->slots) {
      slot.total.resize(state->width);
    }
    if (state->rider != nullptr && state->rider->start) {
      state->rider->start(choice, slots);
    }
  };
  measure.process = [state](const record_block& block, std::size_t slot, std::size_t worker) {
    measured_block& out = state->slots[slot];
    if (state->rider == nullptr) {
      measure_block(*state, block, out, nullptr);
      return;
    }
    state->rider->process(block, slot, worker, [&](const chunk_observer& observer) {
      measure_block(*state, block, out, &observer);
    });
  };
  measure.deliver = [state](std::size_t slot) {
    const bool more = deliver_block(*state, state->slots[slot]);
    return (state->rider == nullptr || !state->rider->deliver || state->rider->deliver(slot)) &&
           more;
  };
  return measure;
}

records_summary finish_statistics(statistics_totals& totals, const statistics_wanted& wanted) {
  if (totals.has_open && totals.go_on) {
    hand_on(totals, wanted);
    // Cleared after the handing on so that a second call does not give the interval twice.
    totals.has_open = false;
  }
  records_summary summary;
  summary.records = totals.records;
  if (!wanted.summary) {
    return summary;
  }
  summary.columns.resize(totals.columns.size());
  for (std::size_t c = 0; c < totals.columns.size(); ++c) {
    const column_statistics& t = totals.columns[c];
    column_summary& s = summary.columns[c];
    s.records = t.records;
    if (t.records == 0) {
      continue;
    }
    s.min_count = t.low_count;
    s.max_count = t.high_count;
    s.min_value = t.min;
    s.max_value = t.max;
    s.min_value_count = t.min_value_count;
    s.max_value_count = t.max_value_count;
    s.min_time = static_cast<std::int32_t>(t.min_stamp);
    s.max_time = static_cast<std::int32_t>(t.max_stamp);
    s.mean = mean_of(t.sum, t.sum_lost, t.records, t.min, t.max);
    // Divides by the number of records, not one less, as numpy does by default.
    s.std = std::sqrt((t.squares + t.squares_lost) / static_cast<double>(t.records));
    // Where a value is not finite, numpy's std is nan (inf less inf), with no
    // sign; where every value is one, none strays from the mean.
    if (std::isnan(s.std) || !std::isfinite(s.mean)) {
      s.std = std::numeric_limits<double>::quiet_NaN();
    } else if (t.min == t.max) {
      // Tested after the finite check: a column of nothing but infinity also has min equal to max,
      // yet must be nan.
      s.std = 0;
    }
  }
  return summary;
}

}  // namespace kalvero

namespace kalvero {

std::optional<single_record_samples> single_record_sample_texts(const column_plan& plan,
                                                                const value_formatter& formatter,
                                                                std::int64_t every,
                                                                std::size_t most_other) {
  const std::size_t width = plan.columns.size();
  single_record_samples samples;
  samples.every = every;
  samples.other_mean.resize(width);
  samples.means.resize(width);
  samples.longest_mean.assign(width, 0);
  // Columns of one polynomial have the same samples: each measured once, in
  // records of one sample per polynomial.
  column_sources distinct;
  distinct.raw = plan.sources.raw;
  std::vector<std::size_t> source_of(width);
  for (std::size_t c = 0; c < width; ++c) {
    const std::array<double, 6>& k = plan.sources.coefficients[c];
    const auto same = std::find_if(
        distinct.coefficients.begin(), distinct.coefficients.end(),
        [&k](const std::array<double, 6>& d) { return std::memcmp(&d, &k, sizeof k) == 0; });
    source_of[c] = static_cast<std::size_t>(same - distinct.coefficients.begin());
    if (same == distinct.coefficients.end()) {
      distinct.positions.push_back(distinct.coefficients.size());
      distinct.coefficients.push_back(k);
    }
  }
  const statistics_kernel kernel = make_statistics_kernel(distinct, false);
  const std::size_t sources = distinct.coefficients.size();
  // Each count is looked at once for each polynomial, and again for its columns
  // only where one of them might print its mean otherwise.
  std::vector<std::vector<std::size_t>> columns_of(sources);
  std::vector<char> count_text(width);
  std::vector<char> any_count_text(sources, 0);
  for (std::size_t c = 0; c < width; ++c) {
    columns_of[source_of[c]].push_back(c);
    count_text[c] = formatter.formats[formatter.columns[c]].count_text ? 1 : 0;
    any_count_text[source_of[c]] |= count_text[c];
  }
  // From count 1 on, a polynomial of finite coefficients gives neither -0 nor
  // NaN (a product by x >= 1 keeps its operand's zero or infinity, a sum is -0
  // only of two -0, and Horner's rule starts from +0), and a one-record mean
  // of any other value is that value: only count 0 can print its mean apart.
  std::vector<char> every_count(sources, 0);
  bool any_every_count = false;
  for (std::size_t p = 0; p < sources; ++p) {
    const std::array<double, 6>& k = distinct.coefficients[p];
    every_count[p] = any_count_text[p] ||
                     !std::all_of(k.begin(), k.end(), [](double v) { return std::isfinite(v); });
    any_every_count |= every_count[p] != 0;
  }
  const std::size_t counts = any_every_count ? 65536 : 1;
  const std::size_t size = std::max<std::size_t>(2 * sources, 1);
  std::size_t others = 0;
  // Records that hold the same count in every sample, a run of counts at a
  // time, each measured as an interval of its own, as the samples measure it.
  const std::size_t run = std::min<std::size_t>(2048, counts);
  std::vector<unsigned char> records(run * size);
  const std::vector<std::size_t> lengths(run, 1);
  std::vector<sample_cell> cells(run * sources);
  for (std::size_t first = 0; first < counts && sources > 0; first += run) {
    for (std::size_t r = 0; r < run; ++r) {
      const auto count = static_cast<std::uint16_t>(first + r);
      for (std::size_t p = 0; p < sources; ++p) {
        records[r * size + 2 * p] = static_cast<unsigned char>(count & 0xFF);
        records[r * size + 2 * p + 1] = static_cast<unsigned char>(count >> 8);
      }
    }
    measure_cells(kernel, records.data(), size, lengths.data(), run, cells.data());
    for (std::size_t r = 0; r < run; ++r) {
      const auto count = static_cast<std::uint16_t>(first + r);
      for (std::size_t p = 0; p < sources; ++p) {
        if (count > 0 && !every_count[p]) {
          continue;
        }
        const sample_cell& cell = cells[r * sources + p];
        if (cell.min_count != count || cell.max_count != count) {
          return std::nullopt;
        }
        // As the samples' rows choose the mean's text.
        const double mean = cell_mean(cell, 1);
        const bool same =
            std::bit_cast<std::uint64_t>(mean) == std::bit_cast<std::uint64_t>(cell.min);
        if (same && !any_count_text[p]) {
          continue;
        }
        for (const std::size_t c : columns_of[p]) {
          if (same && !count_text[c]) {
            continue;
          }
          if (++others > most_other) {
            return std::nullopt;
          }
          std::vector<std::uint64_t>& bits = samples.other_mean[c];
          bits.resize(65536 / 64);
          bits[count >> 6] |= std::uint64_t{1} << (count & 63);
          samples.means[c].emplace_back(count, mean);
          char text[max_fixed6_length + 16];
          samples.longest_mean[c] = std::max(
              samples.longest_mean[c], static_cast<std::size_t>(format_fixed6(text, mean) - text));
        }
      }
    }
  }
  return samples;
}

}  // namespace kalvero
