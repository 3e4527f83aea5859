#include "limits/limit_check.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "calibration/channel_table.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

// The bound an event names: that of the class it enters; back to NORMAL,
// the bound it came back inside (the normal range's edge on its side).
std::int8_t bound_crossed(const channel_limits& limits, limit_class from, limit_class to) {
  switch (to) {
    case limit_class::red_low:
      return red_low;
    case limit_class::yellow_low:
      return yellow_low;
    case limit_class::yellow_high:
      return yellow_high;
    case limit_class::red_high:
      return red_high;
    case limit_class::normal:
      break;
  }
  if (from == limit_class::yellow_low || from == limit_class::red_low) {
    return limits.bounds[yellow_low] ? yellow_low : red_low;
  }
  return limits.bounds[yellow_high] ? yellow_high : red_high;
}

// One limited column as the records pass: the class that counts, and the
// run of the class that would replace it.
struct column_state {
  std::size_t column = 0;
  const channel_limits* limits = nullptr;
  limit_class counted = limit_class::normal;
  limit_class candidate = limit_class::normal;
  unsigned run = 0;
  std::uint64_t out_run = 0;
  column_limit_tally tally;
  // Followed from the middle of a block (on a worker): whether a record was
  // counted NORMAL yet, and the records counted out of limits before it.
  bool counted_normal = false;
  std::uint64_t leading_out = 0;
};

}  // namespace

const char* limit_class_name(limit_class c) {
  switch (c) {
    case limit_class::normal:
      return "NORMAL";
    case limit_class::yellow_low:
      return "YELLOW_LOW";
    case limit_class::yellow_high:
      return "YELLOW_HIGH";
    case limit_class::red_low:
      return "RED_LOW";
    case limit_class::red_high:
      return "RED_HIGH";
  }
  return "NORMAL";
}

limit_class class_of(const channel_limits& limits, double value) {
  const auto& b = limits.bounds;
  if (b[red_low] && value < *b[red_low]) {
    return limit_class::red_low;
  }
  if (b[red_high] && value > *b[red_high]) {
    return limit_class::red_high;
  }
  if (b[yellow_low] && value < *b[yellow_low]) {
    return limit_class::yellow_low;
  }
  if (b[yellow_high] && value > *b[yellow_high]) {
    return limit_class::yellow_high;
  }
  return limit_class::normal;
}

struct uniform_counts {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  std::uint8_t class_of = 0;
  bool found = false;
};

// What a check knows while the records pass.
struct limit_pass {
  const column_plan* plan = nullptr;
  const limits_table* limits = nullptr;
  std::uint16_t interval = 0;
  std::size_t record_size = 0;
  limit_event_sink sink;
  std::vector<column_state> states;
  // What the workers read, apart from the states that deliver writes: a
  // shared cache line would pass between the threads at every value.
  std::vector<std::pair<const plan_column*, const channel_limits*>> limited;
  std::vector<unsigned> persistence;
  // Each limited column's class of every count, filled as counts are met
  // (by any worker: each writes the same class), unknown_class until then.
  std::vector<std::vector<std::uint8_t>> classes;  // read and written through atomic_ref
  // Per worker and limited column, the last range of counts found all of one
  // class (a signal's next blocks mostly stay inside it).
  std::vector<std::vector<uniform_counts>> uniform;
  // Each slot's closed runs, as close_runs writes them.
  std::vector<std::unique_ptr<char[]>> outputs;
  std::size_t block_records = 0;
  limit_results results;
  // Each worker's room for a block's runs, column by column, before they
  // close up into the block's output (which then takes few pages).
  std::vector<std::unique_ptr<char[]>> scratch;
  // deliver's: a block's events and where in it each falls.
  std::vector<limit_event> block_events;
  std::vector<std::uint32_t> event_records;
  std::vector<limit_event> sorted;
  std::vector<std::uint32_t> event_starts;  // where each record's events go, sorted
  bool go_on = true;
};

void limit_pass_deleter::operator()(limit_pass* pass) const {
  delete pass;
}

namespace {

constexpr std::uint8_t unknown_class = 0xFF;
// A block whose counts of a column span at most this many is looked at as a
// range first: where every count of it has one class, the column is one run.
constexpr unsigned range_counts = 4096;

std::uint8_t class_at(limit_pass& pass, std::size_t c, std::uint16_t count) {
  std::atomic_ref<std::uint8_t> known(pass.classes[c][count]);
  std::uint8_t found = known.load(std::memory_order_relaxed);
  if (found == unknown_class) {
    const auto& [column, bounds] = pass.limited[c];
    found = static_cast<std::uint8_t>(
        class_of(*bounds, evaluate_calibration(column->calibration, count)));
    known.store(found, std::memory_order_relaxed);
  }
  return found;
}

// One run of a class in a block's output: the class, its length, and the
// records (stamp and count) where its event may fall.
constexpr std::size_t run_bytes = 1 + 2 * sizeof(std::uint32_t);
constexpr std::size_t candidate_bytes =
    sizeof(std::int32_t) + sizeof(std::uint16_t) + sizeof(std::uint32_t);

// A record where an event may fall: its stamp, count and place in the block.
void put_candidate(char*& at, std::int32_t stamp, std::uint16_t count, std::uint32_t index) {
  std::memcpy(at, &stamp, sizeof stamp);
  std::memcpy(at + sizeof stamp, &count, sizeof count);
  std::memcpy(at + sizeof stamp + sizeof count, &index, sizeof index);
  at += candidate_bytes;
}

struct candidate_record {
  std::int32_t stamp = 0;
  std::uint16_t count = 0;
  std::uint32_t index = 0;
};

candidate_record get_candidate(const char* at) {
  candidate_record c;
  std::memcpy(&c.stamp, at, sizeof c.stamp);
  std::memcpy(&c.count, at + sizeof c.stamp, sizeof c.count);
  std::memcpy(&c.index, at + sizeof c.stamp + sizeof c.count, sizeof c.index);
  return c;
}

// A number in a block's output, in the host's order (it never leaves the process).
template <typename number>
void put_number(char*& at, number v) {
  std::memcpy(at, &v, sizeof v);
  at += sizeof v;
}
template <typename number>
number get_number(const char*& at) {
  number v = 0;
  std::memcpy(&v, at, sizeof v);
  at += sizeof v;
  return v;
}

// A column's runs of records classed count_class over n records, where
// record r's stamp is stamp_of(r); writes them to at.
template <typename classify, typename stamp_at, typename count_at>
char* write_runs(char* at, std::size_t n, unsigned persistence, const classify& class_of_record,
                 const stamp_at& stamp_of, const count_at& count_of) {
  char* const count_slot = at;
  at += sizeof(std::uint32_t);
  std::uint32_t runs = 0;
  for (std::size_t r = 0; r < n;) {
    const std::uint8_t c = class_of_record(r);
    std::size_t end = r + 1;
    while (end < n && class_of_record(end) == c) {
      ++end;
    }
    const std::size_t length = end - r;
    *at++ = static_cast<char>(c);
    put_number<std::uint32_t>(at, static_cast<std::uint32_t>(length));
    // The first run continues a run of the block before, so its event may
    // fall on any of its first persistence records; any other starts afresh.
    std::size_t from = 0;
    std::size_t candidates = 0;
    if (runs == 0) {
      candidates = std::min<std::size_t>(length, persistence);
    } else if (length >= persistence) {
      from = persistence - 1;
      candidates = 1;
    }
    put_number<std::uint32_t>(at, static_cast<std::uint32_t>(candidates));
    for (std::size_t k = 0; k < candidates; ++k) {
      const std::int32_t stamp = stamp_of(r + from + k);
      const std::uint16_t count = count_of(r + from + k);
      const auto index = static_cast<std::uint32_t>(r + from + k);
      put_candidate(at, stamp, count, index);
    }
    ++runs;
    r = end;
  }
  std::memcpy(count_slot, &runs, sizeof runs);
  return at;
}

// Each position's lowest and highest count over n records, in one pass:
// for the widest vectors the processor has (unsigned 16-bit minimum and
// maximum are single instructions from SSE4.1 on).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
[[gnu::target_clones("avx2", "sse4.1", "default")]]
#endif
void count_extremes(const unsigned char* records, std::size_t n, std::size_t size,
                    std::uint16_t* lowest, std::uint16_t* highest) {
  // Eight counts at a time where the host's order is the file's; the rest
  // one by one.
  using counts8 = std::uint16_t __attribute__((vector_size(16)));
  const std::size_t positions = size / 2;
  const std::size_t grouped =
      std::endian::native == std::endian::little ? positions / 8 * 8 : std::size_t{0};
  counts8 low[32];
  counts8 high[32];
  for (std::size_t g = 0; g < grouped / 8; ++g) {
    std::memcpy(&low[g], records + 16 * g, sizeof low[g]);
    high[g] = low[g];
  }
  for (std::size_t p = grouped; p < positions; ++p) {
    lowest[p] = highest[p] = sample_at(records, p);
  }
  for (std::size_t r = 1; r < n; ++r) {
    const unsigned char* record = records + r * size;
    for (std::size_t g = 0; g < grouped / 8; ++g) {
      counts8 v;
      std::memcpy(&v, record + 16 * g, sizeof v);
      low[g] = v < low[g] ? v : low[g];
      high[g] = v > high[g] ? v : high[g];
    }
    for (std::size_t p = grouped; p < positions; ++p) {
      const std::uint16_t count = sample_at(record, p);
      lowest[p] = std::min(lowest[p], count);
      highest[p] = std::max(highest[p], count);
    }
  }
  for (std::size_t p = 0; p < grouped; ++p) {
    lowest[p] = low[p / 8][p % 8];
    highest[p] = high[p / 8][p % 8];
  }
}

void count_records(column_state& s, limit_class counted, std::uint64_t n) {
  if (counted == limit_class::normal && !s.counted_normal) {
    s.counted_normal = true;
    s.leading_out = s.out_run;
  }
  s.tally.records[static_cast<std::size_t>(counted)] += n;
  s.out_run = counted == limit_class::normal ? 0 : s.out_run + n;
  s.tally.longest_out = std::max(s.tally.longest_out, s.out_run);
}

}  // namespace

limit_pass_handle start_limit_pass(const wod_header& header, const column_plan& plan,
                                   const limits_table& limits, limit_event_sink events) {
  limit_pass_handle pass(new limit_pass);
  pass->plan = &plan;
  pass->limits = &limits;
  pass->interval = header.interval;
  pass->record_size = record_size(header);
  pass->sink = std::move(events);
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    const auto& found = limits.channels[plan.columns[c].channel];
    if (found) {
      column_state state;
      state.column = c;
      state.limits = &*found;
      state.tally.column = c;
      pass->states.push_back(state);
      pass->limited.emplace_back(&plan.columns[c], &*found);
      pass->persistence.push_back(std::max(1u, found->persistence));
    }
  }
  return pass;
}

bool checks_any_column(const limit_pass& pass) {
  return !pass.states.empty();
}

namespace {

// One run of class now and length records through a column's state: the
// records it counts, and the event, if the run makes one, on the record
// given by its candidates (written as write_runs writes them; the first
// run of a block has one for each of its first persistence records).
template <typename on_event>
void follow_run(column_state& s, unsigned persistence, limit_class now, std::uint64_t length,
                bool first_of_block, const char* candidates, const on_event& event) {
  if (now == s.counted) {
    s.run = 0;
    count_records(s, s.counted, length);
    return;
  }
  const unsigned carried = now == s.candidate ? s.run : 0;
  s.candidate = now;
  const std::uint64_t needed = persistence - carried;  // records to the event
  if (needed > length) {
    s.run = static_cast<unsigned>(carried + length);
    count_records(s, s.counted, length);
    return;
  }
  const std::size_t which = first_of_block ? static_cast<std::size_t>(needed - 1) : 0;
  count_records(s, s.counted, needed - 1);
  event(get_candidate(candidates + which * candidate_bytes), s.counted, now);
  s.counted = now;
  s.run = 0;
  count_records(s, s.counted, length - (needed - 1));
}

// A run as write_runs writes it: its class, length and candidates.
struct written_run {
  limit_class now = limit_class::normal;
  std::uint32_t length = 0;
  const char* candidates = nullptr;
};

written_run read_run(const char*& at) {
  written_run run;
  run.now = static_cast<limit_class>(*at++);
  run.length = get_number<std::uint32_t>(at);
  const std::uint32_t candidates = get_number<std::uint32_t>(at);
  run.candidates = at;
  at += candidates * candidate_bytes;
  return run;
}

// An event a worker found: its record (stamp, count, place in the block),
// the count's value and the classes it is between.
constexpr std::size_t found_event_bytes =
    sizeof(std::int32_t) + sizeof(std::uint16_t) + sizeof(std::uint32_t) + sizeof(double) + 2;

// A column's runs over a block as write_runs writes them, at most: every
// record a run of its own with a record where an event may fall.
std::size_t runs_bytes(std::size_t block_records) {
  return sizeof(std::uint32_t) + block_records * (run_bytes + candidate_bytes);
}

// What close_runs writes of a column at most: some of its runs, events from
// the others, and the counts.
std::size_t closed_bytes(std::size_t block_records) {
  return runs_bytes(block_records) + block_records * found_event_bytes + 128;
}

// Writes a limited column's runs of a block (runs, as write_runs writes
// them) to out for delivery. Once a run holds persistence records, its class
// counts whatever came before, so the runs after it are followed here, on
// the worker: only the runs up to it (all, where none is that long) are left
// to the in-order delivery, with the events and counts the rest gave.
char* close_runs(const limit_pass& pass, std::size_t k, const char* runs, char* out) {
  const unsigned persistence = pass.persistence[k];
  const char* at = runs;
  const std::uint32_t count = get_number<std::uint32_t>(at);
  std::uint32_t left = 0;  // the runs left to the delivery
  written_run decisive;
  while (left < count) {
    decisive = read_run(at);
    ++left;
    if (decisive.length >= persistence) {
      break;
    }
  }
  const bool followed = decisive.length >= persistence;
  put_number<std::uint32_t>(out, left);
  const auto left_bytes = static_cast<std::size_t>(at - (runs + sizeof(std::uint32_t)));
  std::memcpy(out, runs + sizeof(std::uint32_t), left_bytes);
  out += left_bytes;
  *out++ = static_cast<char>(followed);
  if (!followed) {
    return out;
  }
  // After the decisive run its class counts and no run is carried.
  column_state s;
  s.counted = decisive.now;
  s.candidate = decisive.now;
  const std::array<double, 6>& coefficients = pass.limited[k].first->calibration;
  char* const events_slot = out;
  out += sizeof(std::uint32_t);
  std::uint32_t events = 0;
  for (std::uint32_t r = left; r < count; ++r) {
    const written_run run = read_run(at);
    follow_run(s, persistence, run.now, run.length, false, run.candidates,
               [&](const candidate_record& record, limit_class from, limit_class to) {
                 put_candidate(out, record.stamp, record.count, record.index);
                 const double value = evaluate_calibration(coefficients, record.count);
                 std::memcpy(out, &value, sizeof value);
                 out += sizeof value;
                 *out++ = static_cast<char>(from);
                 *out++ = static_cast<char>(to);
                 ++events;
               });
  }
  std::memcpy(events_slot, &events, sizeof events);
  for (const std::uint64_t records : s.tally.records) {
    put_number<std::uint64_t>(out, records);
  }
  put_number<std::uint64_t>(out, s.tally.longest_out);
  *out++ = static_cast<char>(s.counted_normal);
  put_number<std::uint64_t>(out, s.counted_normal ? s.leading_out : s.out_run);
  put_number<std::uint64_t>(out, s.out_run);
  *out++ = static_cast<char>(s.counted);
  *out++ = static_cast<char>(s.candidate);
  put_number<std::uint32_t>(out, s.run);
  return out;
}

// Follows a block's runs of every limited column, in block order: the
// events, and the records in each class.
bool deliver_runs(limit_pass& pass, const char* out) {
  const char* at = out;
  // The block's events come column by column; they go in record order.
  std::vector<limit_event>& events = pass.block_events;
  events.clear();
  std::vector<std::uint32_t>& indices = pass.event_records;
  indices.clear();
  for (std::size_t c = 0; c < pass.states.size(); ++c) {
    column_state& s = pass.states[c];
    const plan_column& column = pass.plan->columns[s.column];
    auto add_event = [&](const candidate_record& record, double value, limit_class from,
                         limit_class to) {
      indices.push_back(record.index);
      events.push_back({record.stamp, static_cast<std::uint32_t>(s.column), record.count, from, to,
                        bound_crossed(*s.limits, from, to), value});
      pass.results.red =
          pass.results.red || to == limit_class::red_low || to == limit_class::red_high;
    };
    const std::uint32_t left = get_number<std::uint32_t>(at);
    for (std::uint32_t k = 0; k < left; ++k) {
      const written_run run = read_run(at);
      follow_run(s, pass.persistence[c], run.now, run.length, k == 0, run.candidates,
                 [&](const candidate_record& record, limit_class from, limit_class to) {
                   add_event(record, evaluate_calibration(column.calibration, record.count), from,
                             to);
                 });
    }
    if (*at++ == 0) {
      continue;
    }
    // The rest, followed on the worker.
    const std::uint32_t events = get_number<std::uint32_t>(at);
    for (std::uint32_t e = 0; e < events; ++e, at += found_event_bytes) {
      double value = 0;
      std::memcpy(&value, at + candidate_bytes, sizeof value);
      add_event(get_candidate(at), value,
                static_cast<limit_class>(at[candidate_bytes + sizeof value]),
                static_cast<limit_class>(at[candidate_bytes + sizeof value + 1]));
    }
    for (std::uint64_t& records : s.tally.records) {
      records += get_number<std::uint64_t>(at);
    }
    const std::uint64_t longest = get_number<std::uint64_t>(at);
    const bool counted_normal = *at++ != 0;
    const std::uint64_t leading = get_number<std::uint64_t>(at);
    const std::uint64_t trailing = get_number<std::uint64_t>(at);
    // The out-of-limits run the delivery had goes on until the rest first
    // counted a record NORMAL.
    s.tally.longest_out = std::max({s.tally.longest_out, longest, s.out_run + leading});
    s.out_run = counted_normal ? trailing : s.out_run + trailing;
    s.counted = static_cast<limit_class>(*at++);
    s.candidate = static_cast<limit_class>(*at++);
    s.run = get_number<std::uint32_t>(at);
  }
  // In record order, ties in column order: a stable sort by the record.
  // The places are below the block's records: counted out, in one pass.
  if (events.size() > 1 && !std::is_sorted(indices.begin(), indices.end())) {
    std::vector<std::uint32_t>& starts = pass.event_starts;
    starts.assign(static_cast<std::size_t>(*std::max_element(indices.begin(), indices.end())) + 2,
                  0);
    for (const std::uint32_t index : indices) {
      ++starts[index + 1];
    }
    for (std::size_t i = 1; i < starts.size(); ++i) {
      starts[i] += starts[i - 1];
    }
    pass.sorted.resize(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      pass.sorted[starts[indices[i]]++] = events[i];
    }
    events.swap(pass.sorted);
  }
  pass.results.events += events.size();
  if (!events.empty() && pass.go_on && pass.sink) {
    pass.go_on = pass.sink(events.data(), events.size());
  }
  return pass.go_on;
}

}  // namespace

namespace {

// Every slot's room for a block's closed runs, taken before any block.
void start_slots(limit_pass& pass, const engine_choice& choice, std::size_t slots) {
  pass.block_records = choice.block_records;
  pass.outputs.resize(slots);
  for (auto& output : pass.outputs) {
    output = std::make_unique_for_overwrite<char[]>(pass.states.size() *
                                                    closed_bytes(choice.block_records));
  }
  pass.scratch.resize(choice.workers);
}

}  // namespace

block_consumer limit_consumer(limit_pass& pass) {
  block_consumer check;
  if (pass.states.empty()) {
    return check;
  }
  // Made here, before any worker reads them: the values' rider needs none.
  if (pass.classes.empty()) {
    for (std::size_t c = 0; c < pass.limited.size(); ++c) {
      pass.classes.emplace_back(65536, unknown_class);
    }
  }
  check.start = [&pass](const engine_choice& choice, std::size_t slots) {
    start_slots(pass, choice, slots);
    pass.uniform.assign(choice.workers, std::vector<uniform_counts>(pass.limited.size()));
  };
  check.process = [&pass](const record_block& block, std::size_t slot, std::size_t worker) {
    const std::size_t size = pass.record_size;
    const std::uint16_t interval = pass.interval;
    const std::size_t n = block.count;
    auto record_of = [&](std::size_t i) { return block.records + i * size; };
    auto stamp_of = [&](std::size_t i) {
      return static_cast<std::int32_t>(block.stamp + static_cast<std::uint32_t>(i) * interval);
    };
    // Each position's lowest and highest count in the block, in one pass
    // over it: where every count between them has one class, the column is
    // one run, and its values need no look.
    std::uint16_t lowest[255] = {};
    std::uint16_t highest[255] = {};
    count_extremes(block.records, n, size, lowest, highest);
    // Each column's runs in the worker's room, then closed up into the slot.
    std::unique_ptr<char[]>& room = pass.scratch[worker];
    if (!room) {
      room = std::make_unique_for_overwrite<char[]>(runs_bytes(pass.block_records));
    }
    char* at = pass.outputs[slot].get();
    for (std::size_t c = 0; c < pass.limited.size(); ++c) {
      const std::size_t position = pass.limited[c].first->position;
      auto count_of = [&](std::size_t i) { return sample_at(record_of(i), position); };
      // Looking a range's counts up costs less than classing the values only
      // where it is narrower than the block is long.
      // A range inside one this worker found of one class needs no look.
      const std::uint16_t low = lowest[position];
      const std::uint16_t high = highest[position];
      uniform_counts& known = pass.uniform[worker][c];
      const bool inside = known.found && low >= known.low && high <= known.high;
      const auto span = static_cast<unsigned>(high - low);
      bool one_class = inside || (span < range_counts && span < n / 2);
      const std::uint8_t first = inside ? known.class_of : one_class ? class_at(pass, c, low) : 0;
      for (unsigned v = low + 1u; one_class && !inside && v <= high; ++v) {
        one_class = class_at(pass, c, static_cast<std::uint16_t>(v)) == first;
      }
      if (one_class && !inside) {
        // Two ranges of one class that meet are one.
        const bool meets = known.found && known.class_of == first && low <= known.high + 1u &&
                           high + 1u >= known.low;
        known = meets ? uniform_counts{std::min(low, known.low), std::max(high, known.high), first,
                                       true}
                      : uniform_counts{low, high, first, true};
      }
      if (one_class) {
        write_runs(
            room.get(), n, pass.persistence[c], [first](std::size_t) { return first; }, stamp_of,
            count_of);
      } else {
        write_runs(
            room.get(), n, pass.persistence[c],
            [&](std::size_t i) { return class_at(pass, c, count_of(i)); }, stamp_of, count_of);
      }
      at = close_runs(pass, c, room.get(), at);
    }
  };
  check.deliver = [&pass](std::size_t slot) {
    return deliver_runs(pass, pass.outputs[slot].get());
  };
  return check;
}

namespace {

// A column's runs as the chunks of a block pass, written as write_runs
// writes them into the column's own part of the output, the last run still
// growing.
struct growing_runs {
  char* start = nullptr;  // the part: the count of runs, then the runs
  char* end = nullptr;
  std::uint32_t runs = 0;
  char* last = nullptr;  // where the last run's class, length and candidates stand
  std::uint8_t last_class = 0;
  std::uint32_t length = 0;
  std::uint32_t candidates = 0;
};

// A column's bounds with each one not set as far as it can be: the class
// of a value in four comparisons, as class_of gives it.
struct bounds_of {
  double red_low, yellow_low, yellow_high, red_high;
  std::uint8_t operator()(double v) const {
    return static_cast<std::uint8_t>(v < red_low       ? limit_class::red_low
                                     : v > red_high    ? limit_class::red_high
                                     : v < yellow_low  ? limit_class::yellow_low
                                     : v > yellow_high ? limit_class::yellow_high
                                                       : limit_class::normal);
  }
};

bounds_of bounds_for(const channel_limits& limits) {
  constexpr double far = std::numeric_limits<double>::infinity();
  const auto& b = limits.bounds;
  return {b[red_low].value_or(-far), b[yellow_low].value_or(-far), b[yellow_high].value_or(far),
          b[red_high].value_or(far)};
}

// What a block's chunks are classed into, on its worker.
struct runs_of_block {
  limit_pass* pass = nullptr;
  const record_block* block = nullptr;
  std::uint16_t interval = 0;
  std::vector<growing_runs> columns;
  std::vector<bounds_of> bounds;        // of each limited column
  std::vector<std::size_t> columns_of;  // its column in the plan
};

// Records from..from+n of a chunk, all of class c, added to column k's runs.
void add_records(runs_of_block& b, std::size_t k, const chunk_view& chunk, std::size_t column,
                 std::uint8_t c, std::size_t from, std::size_t n) {
  growing_runs& g = b.columns[k];
  const unsigned persistence = b.pass->persistence[k];
  if (g.runs == 0 || c != g.last_class) {
    g.last = g.end;
    *g.end = static_cast<char>(c);
    g.end += run_bytes;
    g.last_class = c;
    g.length = 0;
    g.candidates = 0;
    ++g.runs;
  }
  // The records where an event may fall: the first run's first persistence,
  // a later run's persistence-th.
  const std::uint64_t begin = g.length;
  const std::uint64_t end = begin + n;
  const std::uint64_t wanted_from = g.runs == 1 ? 0 : persistence - 1;
  const std::uint64_t wanted_to = persistence;  // past the last wanted
  for (std::uint64_t at = std::max(begin, wanted_from); at < std::min(end, wanted_to); ++at) {
    const std::size_t row = from + static_cast<std::size_t>(at - begin);
    const auto index = static_cast<std::uint32_t>(chunk.first + row - b.block->first);
    const auto stamp = static_cast<std::int32_t>(b.block->stamp + index * b.interval);
    const std::uint16_t count = chunk.counts[row * chunk.stride + column];
    put_candidate(g.end, stamp, count, index);
    ++g.candidates;
  }
  g.length += static_cast<std::uint32_t>(n);
  std::memcpy(g.last + 1, &g.length, sizeof g.length);
  std::memcpy(g.last + 1 + sizeof g.length, &g.candidates, sizeof g.candidates);
}

// Classes a chunk's values: a column whose lowest and highest value have
// one class is one run of it, with no look at its values.
void see_chunk(void* context, const chunk_view& chunk) {
  runs_of_block& b = *static_cast<runs_of_block*>(context);
  for (std::size_t k = 0; k < b.columns.size(); ++k) {
    const std::size_t column = b.columns_of[k];
    const bounds_of class_of_value = b.bounds[k];
    const std::uint8_t low_class = class_of_value(chunk.low[column]);
    // A value that is not a number is NORMAL, and neither extreme shows it.
    if (!std::isnan(chunk.sums[column]) && low_class == class_of_value(chunk.high[column])) {
      add_records(b, k, chunk, column, low_class, 0, chunk.rows);
      continue;
    }
    const double* value = chunk.values + column;
    std::uint8_t c = class_of_value(value[0]);
    for (std::size_t r = 0; r < chunk.rows;) {
      std::size_t end = r + 1;
      std::uint8_t next = c;
      while (end < chunk.rows && (next = class_of_value(value[end * chunk.stride])) == c) {
        ++end;
      }
      add_records(b, k, chunk, column, c, r, end - r);
      r = end;
      c = next;
    }
  }
}

}  // namespace

value_rider limit_value_rider(limit_pass& pass) {
  value_rider rider;
  if (pass.states.empty()) {
    return rider;
  }
  rider.start = [&pass](const engine_choice& choice, std::size_t slots) {
    start_slots(pass, choice, slots);
  };
  rider.process = [&pass](const record_block& block, std::size_t slot, std::size_t worker,
                          const std::function<void(const chunk_observer&)>& measure) {
    // What the workers read of the states, once a block: deliver writes the rest.
    runs_of_block b{&pass, &block, pass.interval, {}, {}, {}};
    b.columns.resize(pass.states.size());
    for (const column_state& state : pass.states) {
      b.bounds.push_back(bounds_for(*state.limits));
      b.columns_of.push_back(state.column);
    }
    // Each column writes its runs into a part of its own, then the parts close up.
    const std::size_t part = runs_bytes(pass.block_records);
    std::unique_ptr<char[]>& room = pass.scratch[worker];
    if (!room) {
      room = std::make_unique_for_overwrite<char[]>(part * b.columns.size());
    }
    for (std::size_t k = 0; k < b.columns.size(); ++k) {
      b.columns[k].start = room.get() + k * part;
      b.columns[k].end = b.columns[k].start + sizeof(std::uint32_t);
    }
    measure(chunk_observer{see_chunk, &b});
    char* at = pass.outputs[slot].get();
    for (std::size_t k = 0; k < b.columns.size(); ++k) {
      std::memcpy(b.columns[k].start, &b.columns[k].runs, sizeof b.columns[k].runs);
      at = close_runs(pass, k, b.columns[k].start, at);
    }
  };
  rider.deliver = [&pass](std::size_t slot) {
    return deliver_runs(pass, pass.outputs[slot].get());
  };
  return rider;
}

limit_results finish_limit_pass(limit_pass& pass) {
  limit_results results = std::move(pass.results);
  for (const column_state& s : pass.states) {
    results.columns.push_back(s.tally);
  }
  return results;
}

const std::string& event_bound_text(const limits_table& limits, const column_plan& plan,
                                    const limit_event& event) {
  static const std::string none;
  const auto& found = limits.channels[plan.columns[event.column].channel];
  return found && event.bound >= 0 ? found->texts[static_cast<std::size_t>(event.bound)] : none;
}

void warn_of_limited_channels_missing(const limits_table& limits, const std::string& limits_file,
                                      const std::string& input_file, const accepted_input& input,
                                      const column_plan& plan, const warning_sink& warnings) {
  const wod_header& header = input.header;
  const auto* const first = header.channels.begin();
  const auto* const last = header.channels.begin() + header.channel_count;
  for (int channel = 0; channel < 256; ++channel) {
    if (!limits.channels[channel]) {
      continue;
    }
    if (std::find(first, last, channel) == last) {
      warnings({warning_kind::limited_channel_missing,
                format_message("Channel %02X of limits file %s is not in %s.\n", channel,
                               limits_file.c_str(), input_text(input_file, input).c_str())});
    } else if (std::none_of(plan.columns.begin(), plan.columns.end(),
                            [channel](const plan_column& c) { return c.channel == channel; })) {
      warnings({warning_kind::limited_channel_not_picked,
                format_message("Channel %02X of limits file %s is not among the picked columns: "
                               "not checked.\n",
                               channel, limits_file.c_str())});
    }
  }
}

}  // namespace kalvero
