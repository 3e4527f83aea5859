#include "limits/limit_check.hpp"

#include <algorithm>
#include <array>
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

namespace {

// A record where an event may fall: its stamp, count and place in the block.
struct candidate_record {
  std::int32_t stamp = 0;
  std::uint16_t count = 0;
  std::uint32_t index = 0;
};

// A run of one class that the delivery follows, with its candidates: the
// block's first run continues a run of the block before, so its event may
// fall on any of its first persistence records; a later run's only on its
// persistence-th.
struct class_run {
  limit_class now = limit_class::normal;
  std::uint32_t length = 0;
  std::uint32_t candidates = 0;  // its records in column_runs::candidates, after the runs' before
};

// A limited column over a block, as its worker gives it to the delivery.
// Once a run holds persistence records its class counts whatever came
// before, so the runs after it are followed on the worker: only the runs
// up to it (all, where none is that long) are left to the delivery.
struct column_runs {
  std::vector<class_run> left;
  std::vector<candidate_record> candidates;
  bool followed = false;  // a run held persistence records
  column_state after;     // followed: what the rest gave, from that run's class on
};

// An event a worker found, and its record's place in the block.
struct found_event {
  std::uint32_t index = 0;
  limit_event event;
};

// Text that grows without being cleared first.
struct line_buffer {
  std::unique_ptr<char[]> text;
  std::size_t size = 0;
  std::size_t capacity = 0;
  char* room(std::size_t n) {
    if (size + n > capacity) {
      capacity = std::max(capacity + capacity / 2, size + n);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (size > 0) {
        std::memcpy(grown.get(), text.get(), size);
      }
      text = std::move(grown);
    }
    return text.get() + size;
  }
};

// One slot's block: each limited column's runs, and the events its worker
// found, in record order (ties in column order), with their lines where
// the workers make them.
struct block_runs {
  std::vector<column_runs> columns;
  std::vector<found_event> events;
  std::size_t count = 0;  // of the events found here
  bool red = false;       // an event of them enters a red class
  // Where every event the delivery may find lies: below it, the lines of
  // the events found here end at line_ends; from it on they come as made.
  std::uint32_t head = 0;
  bool lines_made = false;  // the events' lines made here
  line_buffer text;
  std::vector<std::size_t> line_ends;
};

// Each count's class, for one limited column: made a page of counts at a
// time, by the first worker that meets the page (the others wait for it),
// so that a short input pays only for the counts it holds.
constexpr std::size_t page_counts = 256;
constexpr std::size_t pages = 65536 / page_counts;
// A page's state: not made, being made, else what it holds: one class
// (page_one_class + the class) or several.
constexpr std::uint8_t page_unmade = 0;
constexpr std::uint8_t page_making = 1;
constexpr std::uint8_t page_one_class = 2;
constexpr std::uint8_t page_mixed = 0xFF;

struct class_table {
  std::unique_ptr<std::uint8_t[]> classes;  // of each count, once its page is made
  std::unique_ptr<std::atomic<std::uint8_t>[]> states;
};

// Per worker and limited column: the pages found made, a range of them.
struct made_pages {
  std::size_t low = 1;
  std::size_t high = 0;
};

// A column's classes over a range of counts as a few intervals: where each
// starts and its class.
constexpr std::size_t most_intervals = 8;
struct class_intervals {
  std::uint32_t low = 1;  // the counts they cover (none yet)
  std::uint32_t high = 0;
  std::size_t count = 0;
  std::array<std::uint16_t, most_intervals> starts{};
  std::array<std::uint8_t, most_intervals> classes{};
};

// A worker's room for a column's runs over a block: where each starts (the
// last: the block's end) and its class.
struct worker_room {
  std::vector<std::uint32_t> starts;
  std::vector<std::uint8_t> classes;
  std::vector<found_event> found;     // column after column
  std::vector<std::uint32_t> places;  // counting the events out into record order
  std::vector<std::uint32_t> order;   // of found, in record order
  // Riding on values: each limited column's classes over the block.
  std::vector<std::vector<std::uint8_t>> value_classes;
  std::vector<made_pages> made;
  // On counts: each limited column's classes as intervals of counts, and
  // a column's counts and classes over the block, side by side.
  std::vector<class_intervals> intervals;
  std::vector<std::uint16_t> column_counts;
  std::vector<std::uint8_t> column_classes;
  // Each limited column's one class over the block (unknown_class: several),
  // whether its intervals class it, and where its counts stand side by side.
  std::vector<std::uint8_t> one_class;
  std::vector<bool> by_intervals;
  std::vector<std::size_t> looked_at;
  std::vector<std::size_t> place;
  std::vector<std::size_t> positions;
};

constexpr std::uint8_t unknown_class = 0xFF;
constexpr std::uint8_t unseen_class = 0xFE;  // no chunk of the block seen yet

}  // namespace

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
  std::vector<class_table> tables;  // of each limited column, for the counts
  std::vector<block_runs> slots;
  std::vector<worker_room> rooms;
  std::size_t block_records = 0;
  limit_results results;
  // The events' lines, where the workers make them, and each limited
  // column's room for one.
  limit_event_lines lines;
  std::vector<std::size_t> line_room;
  // deliver's: the events it finds, a block's events in order, its lines.
  std::vector<found_event> own;
  std::vector<limit_event> block_events;
  line_buffer head_text;
  bool go_on = true;
};

void limit_pass_deleter::operator()(limit_pass* pass) const {
  delete pass;
}

namespace {

// The most text of the events' lines a slot holds.
constexpr std::size_t most_slot_text = std::size_t{1} << 20;

// The most records a block of the check holds: fewer where records are
// short, so that a flood of events, one a record, keeps each slot's events
// and lines within a few hundred kilobytes.
constexpr std::size_t most_block_records = std::size_t{1} << 14;
constexpr std::size_t least_block_records = std::size_t{1} << 12;
constexpr std::size_t block_records_a_byte = 1024;

// A block whose counts of a column span at most this many is looked at as a
// range first: where every count of it has one class, the column is one run.
constexpr unsigned range_counts = 4096;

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

// Makes page p of limited column k's table.
// The classes of page p's counts under a polynomial and bounds: whole
// vectors of counts at a time, each value as evaluate_calibration gives it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
[[gnu::target_clones("avx2", "default")]]
#endif
bool classes_of_page(const std::array<double, 6>& calibration, const bounds_of& class_of_value,
                     std::size_t p, std::uint8_t* classes) {
  std::uint16_t counts[page_counts];
  double values[page_counts];
  for (std::size_t i = 0; i < page_counts; ++i) {
    counts[i] = static_cast<std::uint16_t>(p * page_counts + i);
  }
  calibrate_counts(calibration, counts, page_counts, values);
  bool one = true;
  for (std::size_t i = 0; i < page_counts; ++i) {
    classes[i] = class_of_value(values[i]);
    one = one && classes[i] == classes[0];
  }
  return one;
}

void make_page(const limit_pass& pass, std::size_t k, std::size_t p) {
  const auto& [column, bounds] = pass.limited[k];
  std::uint8_t* classes = pass.tables[k].classes.get() + p * page_counts;
  const bool one = classes_of_page(column->calibration, bounds_for(*bounds), p, classes);
  const std::uint8_t state =
      one ? static_cast<std::uint8_t>(page_one_class + classes[0]) : page_mixed;
  pass.tables[k].states[p].store(state, std::memory_order_release);
  pass.tables[k].states[p].notify_all();
}

// Makes sure the pages of limited column k's counts low to high are made:
// those no worker has begun are made here, then those under way are waited for.
void make_pages(const limit_pass& pass, std::size_t k, std::uint16_t low, std::uint16_t high,
                made_pages& made) {
  const std::size_t first = low / page_counts;
  const std::size_t last = high / page_counts;
  if (first >= made.low && last <= made.high) {
    return;
  }
  std::atomic<std::uint8_t>* const states = pass.tables[k].states.get();
  bool waiting = false;
  for (std::size_t p = first; p <= last; ++p) {
    std::uint8_t state = states[p].load(std::memory_order_acquire);
    if (state == page_unmade &&
        states[p].compare_exchange_strong(state, page_making, std::memory_order_acquire)) {
      make_page(pass, k, p);
    } else {
      waiting = waiting || state == page_making;
    }
  }
  for (std::size_t p = first; waiting && p <= last; ++p) {
    while (states[p].load(std::memory_order_acquire) == page_making) {
      states[p].wait(page_making, std::memory_order_acquire);
    }
  }
  // The range known made grows where the new one meets it.
  if (made.low <= made.high && first <= made.high + 1 && last + 1 >= made.low) {
    made = {std::min(first, made.low), std::max(last, made.high)};
  } else {
    made = {first, last};
  }
}

// Whether every count low to high of limited column k has one class (its
// pages made), and which.
bool one_class_over(const limit_pass& pass, std::size_t k, std::uint16_t low, std::uint16_t high,
                    std::uint8_t& found) {
  const class_table& table = pass.tables[k];
  found = table.classes[low];
  for (std::size_t p = low / page_counts; p <= high / page_counts; ++p) {
    const std::uint8_t state = table.states[p].load(std::memory_order_relaxed);
    if (state == page_mixed) {
      const std::size_t from = std::max<std::size_t>(low, p * page_counts);
      const std::size_t to = std::min<std::size_t>(high, p * page_counts + page_counts - 1);
      for (std::size_t count = from; count <= to; ++count) {
        if (table.classes[count] != found) {
          return false;
        }
      }
    } else if (state != page_one_class + found) {
      return false;
    }
  }
  return true;
}

// Limited column k's classes over counts low to high (their pages made) as
// intervals; false where they take more than most_intervals.
bool intervals_over(const limit_pass& pass, std::size_t k, std::uint32_t low, std::uint32_t high,
                    class_intervals& out) {
  const class_table& table = pass.tables[k];
  out = class_intervals{};
  auto add = [&out](std::uint32_t count, std::uint8_t c) {
    if (out.count > 0 && out.classes[out.count - 1] == c) {
      return true;
    }
    if (out.count == most_intervals) {
      return false;
    }
    out.starts[out.count] = static_cast<std::uint16_t>(count);
    out.classes[out.count++] = c;
    return true;
  };
  for (std::uint32_t p = low / page_counts; p <= high / page_counts; ++p) {
    const std::uint8_t state = table.states[p].load(std::memory_order_relaxed);
    const std::uint32_t from = std::max<std::uint32_t>(low, p * page_counts);
    const std::uint32_t to = std::min<std::uint32_t>(high, p * page_counts + page_counts - 1);
    if (state != page_mixed) {
      if (!add(from, static_cast<std::uint8_t>(state - page_one_class))) {
        return false;
      }
      continue;
    }
    for (std::uint32_t count = from; count <= to; ++count) {
      if (!add(count, table.classes[count])) {
        return false;
      }
    }
  }
  out.low = low;
  out.high = high;
  return true;
}

// The classes of n counts by steps intervals after the first: its class,
// and each later one's step up or down wherever a count reaches its start.
template <std::size_t steps>
[[gnu::always_inline]] inline void class_by_steps(const std::uint16_t* counts, std::size_t n,
                                                  const class_intervals& in,
                                                  std::uint8_t* classes) {
  std::uint16_t starts[steps + 1];
  std::uint16_t step[steps + 1];
  for (std::size_t j = 0; j < steps; ++j) {
    starts[j] = in.starts[j + 1];
    step[j] = static_cast<std::uint16_t>(in.classes[j + 1] - in.classes[j]);
  }
  const std::uint16_t first = in.classes[0];
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t c = first;
    for (std::size_t j = 0; j < steps; ++j) {
      c = static_cast<std::uint16_t>(c + (counts[i] >= starts[j] ? step[j] : 0));
    }
    classes[i] = static_cast<std::uint8_t>(c);
  }
}

// The classes of n counts within the intervals' range: whole vectors of
// counts at a time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
[[gnu::target_clones("avx2", "default")]]
#endif
void class_by_intervals(const std::uint16_t* counts, std::size_t n, const class_intervals& in,
                        std::uint8_t* classes) {
  static_assert(most_intervals == 8);
  switch (in.count) {
    case 1:
      std::memset(classes, in.classes[0], n);
      break;
    case 2:
      class_by_steps<1>(counts, n, in, classes);
      break;
    case 3:
      class_by_steps<2>(counts, n, in, classes);
      break;
    case 4:
      class_by_steps<3>(counts, n, in, classes);
      break;
    case 5:
      class_by_steps<4>(counts, n, in, classes);
      break;
    case 6:
      class_by_steps<5>(counts, n, in, classes);
      break;
    case 7:
      class_by_steps<6>(counts, n, in, classes);
      break;
    default:
      class_by_steps<7>(counts, n, in, classes);
      break;
  }
}

// The runs of n records of the classes given (n at least 1), in room as
// find_runs leaves them: eight records looked at at once, most of them
// inside one run.
std::size_t runs_of_classes(const std::uint8_t* classes, std::size_t n, worker_room& room) {
  room.starts.resize(n + 1);
  room.classes.resize(n + 1);
  std::uint32_t* const starts = room.starts.data();
  std::uint8_t* const run_classes = room.classes.data();
  starts[0] = 0;
  run_classes[0] = classes[0];
  std::size_t runs = 1;
  std::size_t i = 1;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t now = 0;
    std::uint64_t before = 0;
    std::memcpy(&now, classes + i, sizeof now);
    std::memcpy(&before, classes + i - 1, sizeof before);
    // One bit a byte that differs from the byte before it.
    std::uint64_t changed = now ^ before;
    changed |= changed >> 4;
    changed |= changed >> 2;
    changed |= changed >> 1;
    changed &= 0x0101010101010101u;
    for (; changed != 0; changed &= changed - 1) {
      const auto bit = static_cast<std::size_t>(std::countr_zero(changed)) / 8;
      const std::size_t at = i + (std::endian::native == std::endian::little ? bit : 7 - bit);
      starts[runs] = static_cast<std::uint32_t>(at);
      run_classes[runs++] = classes[at];
    }
  }
  for (; i < n; ++i) {
    if (classes[i] != classes[i - 1]) {
      starts[runs] = static_cast<std::uint32_t>(i);
      run_classes[runs++] = classes[i];
    }
  }
  starts[runs] = static_cast<std::uint32_t>(n);
  return runs;
}

// The runs of n records classed class_at(i): where each starts, the last
// start being n, and its class; returns how many.
template <typename classify>
std::size_t find_runs(std::size_t n, const classify& class_at, worker_room& room) {
  room.starts.resize(n + 1);
  room.classes.resize(n + 1);
  std::uint32_t* const starts = room.starts.data();
  std::uint8_t* const classes = room.classes.data();
  std::uint8_t last = class_at(0);
  starts[0] = 0;
  classes[0] = last;
  std::size_t runs = 1;
  // Written at every record, kept where the class changes: no branch.
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t c = class_at(i);
    starts[runs] = static_cast<std::uint32_t>(i);
    classes[runs] = c;
    runs += c != last ? 1 : 0;
    last = c;
  }
  starts[runs] = static_cast<std::uint32_t>(n);
  return runs;
}

// Limited column k's event on the record at index, of count, from class from to to.
// Added to events field by field: a whole event read back just after its
// fields were written would wait for them.
void add_event(const limit_pass& pass, std::size_t k, std::uint32_t stamp, std::uint32_t index,
               std::uint16_t count, limit_class from, limit_class to,
               std::vector<found_event>& events) {
  const auto& [column, bounds] = pass.limited[k];
  found_event& e = events.emplace_back();
  e.index = index;
  e.event.time = static_cast<std::int32_t>(stamp);
  e.event.column = static_cast<std::uint32_t>(column - pass.plan->columns.data());
  e.event.count = count;
  e.event.from = from;
  e.event.to = to;
  e.event.bound = bound_crossed(*bounds, from, to);
  e.event.value = evaluate_calibration(column->calibration, count);
}

// Limited column k's runs over a block (as find_runs leaves them in room),
// into out for delivery: the runs up to the first that holds persistence
// records, and the rest followed here, their events added to room.found.
template <typename count_at>
void close_runs(const limit_pass& pass, std::size_t k, const record_block& block, std::size_t runs,
                const count_at& count_of, worker_room& room, column_runs& out) {
  const unsigned persistence = pass.persistence[k];
  const std::uint32_t* const starts = room.starts.data();
  const std::uint8_t* const classes = room.classes.data();
  auto length = [starts](std::size_t r) { return starts[r + 1] - starts[r]; };
  auto stamp_at = [&](std::uint32_t index) { return block.stamp + index * pass.interval; };
  auto candidate = [&](std::uint32_t index) {
    return candidate_record{static_cast<std::int32_t>(stamp_at(index)), count_of(index), index};
  };
  std::size_t decisive = 0;
  while (decisive < runs && length(decisive) < persistence) {
    ++decisive;
  }
  out.followed = decisive < runs;
  out.left.clear();
  out.candidates.clear();
  const std::size_t left = out.followed ? decisive + 1 : runs;
  for (std::size_t r = 0; r < left; ++r) {
    const std::uint32_t n = length(r);
    std::uint32_t candidates = 0;
    if (r == 0) {
      candidates = std::min(n, persistence);
      for (std::uint32_t i = 0; i < candidates; ++i) {
        out.candidates.push_back(candidate(i));
      }
    } else if (n >= persistence) {
      candidates = 1;
      out.candidates.push_back(candidate(starts[r] + persistence - 1));
    }
    out.left.push_back({static_cast<limit_class>(classes[r]), n, candidates});
  }
  if (!out.followed) {
    return;
  }
  // After the decisive run its class counts and no run is carried; the
  // records between two events all count in one class.
  column_state& s = out.after;
  s = column_state{};
  auto counted = static_cast<limit_class>(classes[decisive]);
  std::uint64_t pending = 0;
  for (std::size_t r = decisive + 1; r < runs; ++r) {
    const std::uint32_t n = length(r);
    const auto now = static_cast<limit_class>(classes[r]);
    if (now == counted || n < persistence) {
      pending += n;
      continue;
    }
    count_records(s, counted, pending + persistence - 1);
    const std::uint32_t index = starts[r] + persistence - 1;
    add_event(pass, k, stamp_at(index), index, count_of(index), counted, now, room.found);
    counted = now;
    pending = n - (persistence - 1);
  }
  if (pending > 0) {
    count_records(s, counted, pending);
  }
  s.counted = counted;
  // A last run too short to count is carried into the next block.
  const auto last = static_cast<limit_class>(classes[runs - 1]);
  s.candidate = runs - 1 > decisive && last != counted ? last : counted;
  s.run = s.candidate != counted ? length(runs - 1) : 0;
}

// Eight classes at once, a byte each: the high bit of each byte that is
// not zero.
constexpr std::uint64_t low_bits = 0x7F7F7F7F7F7F7F7Fu;
constexpr std::uint64_t high_bits = 0x8080808080808080u;

std::uint64_t nonzero_bytes(std::uint64_t bytes) {
  return (((bytes & low_bits) + low_bits) | bytes) & high_bits;
}

std::uint64_t eight_at(const std::uint8_t* classes) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, classes, sizeof bytes);
  return bytes;
}

// The place among eight of the first byte marked.
std::size_t first_marked(std::uint64_t marks) {
  return static_cast<std::size_t>(std::endian::native == std::endian::little
                                      ? std::countr_zero(marks)
                                      : std::countl_zero(marks)) /
         8;
}

// Persistences up to this are followed eight records at a time.
constexpr unsigned most_window_persistence = 9;

// The first record from on (at least persistence - 1) that ends persistence
// records of one class, other than other (none: any class); n where none does.
std::size_t first_window(const std::uint8_t* classes, std::size_t n, unsigned persistence,
                         std::size_t from, int other) {
  const std::uint64_t others = other < 0 ? 0 : 0x0101010101010101u * static_cast<unsigned>(other);
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen at a time where the processor gathers a mask of bytes at once.
  using bytes16 = std::uint8_t __attribute__((vector_size(16)));
  using signed16 = char __attribute__((vector_size(16)));
  const bytes16 other16 = bytes16{} + static_cast<std::uint8_t>(other < 0 ? 0 : other);
  for (; i + 16 <= n; i += 16) {
    bytes16 now;
    std::memcpy(&now, classes + i, sizeof now);
    signed16 one = signed16{} - 1;
    for (unsigned back = 1; back < persistence; ++back) {
      bytes16 before;
      std::memcpy(&before, classes + i - back, sizeof before);
      one &= now == before;
    }
    if (other >= 0) {
      one &= now != other16;
    }
    const int marks = __builtin_ia32_pmovmskb128(one);
    if (marks != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(marks)));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t now = eight_at(classes + i);
    std::uint64_t differs = 0;
    for (unsigned back = 1; back < persistence; ++back) {
      differs |= now ^ eight_at(classes + i - back);
    }
    std::uint64_t marks = ~nonzero_bytes(differs) & high_bits;
    if (other >= 0) {
      marks &= nonzero_bytes(now ^ others);
    }
    if (marks != 0) {
      return i + first_marked(marks);
    }
  }
  for (; i < n; ++i) {
    bool one = other < 0 || classes[i] != other;
    for (unsigned back = 1; one && back < persistence; ++back) {
      one = classes[i - back] == classes[i];
    }
    if (one) {
      return i;
    }
  }
  return n;
}

// The first record from on whose class is not c; n where there is none.
std::size_t first_other(const std::uint8_t* classes, std::size_t n, std::size_t from,
                        std::uint8_t c) {
  const std::uint64_t same = 0x0101010101010101u * c;
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t marks = nonzero_bytes(eight_at(classes + i) ^ same);
    if (marks != 0) {
      return i + first_marked(marks);
    }
  }
  while (i < n && classes[i] == c) {
    ++i;
  }
  return i;
}

// Limited column k's classes over a block (one a record), into out for
// delivery as close_runs gives them, without a look at each run: the
// first persistence records of one class end the runs left to the
// delivery, and after them each event falls where persistence records of
// a class other than the counted one first end. Returns where the left runs end.
template <typename count_at>
std::size_t close_windows(const limit_pass& pass, std::size_t k, const record_block& block,
                          const std::uint8_t* classes, const count_at& count_of, worker_room& room,
                          column_runs& out) {
  const unsigned persistence = pass.persistence[k];
  const std::size_t n = block.count;
  const std::size_t decisive = first_window(classes, n, persistence, persistence - 1, -1);
  if (decisive == n) {
    close_runs(pass, k, block, runs_of_classes(classes, n, room), count_of, room, out);
    return n;
  }
  // The runs up to the decisive one's end are the delivery's.
  const std::size_t left_end = first_other(classes, n, decisive + 1, classes[decisive]);
  close_runs(pass, k, block, runs_of_classes(classes, left_end, room), count_of, room, out);
  column_state& s = out.after;
  auto counted = static_cast<limit_class>(classes[decisive]);
  std::size_t mark = left_end;  // the records from it on not counted yet
  auto stamp_at = [&](std::size_t index) {
    return block.stamp + static_cast<std::uint32_t>(index) * pass.interval;
  };
  for (std::size_t at = left_end;;) {
    const std::size_t event = first_window(classes, n, persistence, at, static_cast<int>(counted));
    if (event == n) {
      break;
    }
    count_records(s, counted, event - mark);
    const auto now = static_cast<limit_class>(classes[event]);
    const auto index = static_cast<std::uint32_t>(event);
    add_event(pass, k, stamp_at(index), index, count_of(index), counted, now, room.found);
    counted = now;
    mark = event;
    at = event + 1;
  }
  if (n > mark) {
    count_records(s, counted, n - mark);
  }
  s.counted = counted;
  // A last run too short to count is carried into the next block.
  const std::uint8_t last = classes[n - 1];
  std::size_t length = 1;
  while (length < n && classes[n - 1 - length] == last) {
    ++length;
  }
  s.candidate =
      static_cast<limit_class>(last) != counted ? static_cast<limit_class>(last) : counted;
  s.run = s.candidate != counted ? static_cast<unsigned>(length) : 0;
  return left_end;
}

// A block's events as its worker found them, column after column, put in
// record order (ties in column order: a stable count by record), with their
// lines where the workers make them.
void order_found(limit_pass& pass, worker_room& room, std::size_t n, block_runs& out) {
  std::vector<found_event>& found = room.found;
  // Each event's place in record order, counted out by record.
  std::vector<std::uint32_t>& places = room.places;
  places.assign(n + 1, 0);
  for (const found_event& e : found) {
    ++places[e.index + 1];
  }
  for (std::size_t i = 1; i <= n; ++i) {
    places[i] += places[i - 1];
  }
  std::vector<std::uint32_t>& order = room.order;
  order.resize(found.size());
  bool red = false;
  for (std::size_t e = 0; e < found.size(); ++e) {
    order[places[found[e].index]++] = static_cast<std::uint32_t>(e);
    red = red || found[e].event.to == limit_class::red_low ||
          found[e].event.to == limit_class::red_high;
  }
  out.red = red;
  out.count = found.size();
  out.text.size = 0;
  out.line_ends.clear();
  out.events.clear();
  std::size_t most = 0;
  for (const std::size_t room_of_line : pass.line_room) {
    most = std::max(most, room_of_line);
  }
  // A block whose lines come to more than its slot holds keeps them to the
  // delivery: a flood of events takes no more memory than their records.
  out.lines_made = static_cast<bool>(pass.lines.write);
  if (out.lines_made) {
    // Room for a few lines at a time: the text takes little more than it holds.
    constexpr std::size_t lines_at_once = 256;
    for (std::size_t e = 0; e < order.size(); ++e) {
      if (e % lines_at_once == 0) {
        if (out.text.size > most_slot_text) {
          out.lines_made = false;
          out.text.size = 0;
          out.line_ends.clear();
          break;
        }
        out.text.room(most * std::min(lines_at_once, order.size() - e));
      }
      const found_event& event = found[order[e]];
      char* const start = out.text.text.get() + out.text.size;
      out.text.size += static_cast<std::size_t>(pass.lines.write(start, event.event) - start);
      if (event.index < out.head) {
        out.line_ends.push_back(out.text.size);
      }
    }
  }
  // Without a sink, only the events the delivery's own go among are kept.
  const std::size_t kept = pass.sink || !out.lines_made ? order.size() : out.line_ends.size();
  out.events.reserve(kept);
  for (std::size_t e = 0; e < kept; ++e) {
    out.events.push_back(found[order[e]]);
  }
  found.clear();
}

// One run of class now and length records through a column's state: the
// records it counts, and the event, if the run makes one, on one of its
// candidates (the first run of a block has one for each of its first
// persistence records).
template <typename on_event>
void follow_run(column_state& s, unsigned persistence, limit_class now, std::uint64_t length,
                bool first_of_block, const candidate_record* candidates, const on_event& event) {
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
  event(candidates[which], s.counted, now);
  s.counted = now;
  s.run = 0;
  count_records(s, s.counted, length - (needed - 1));
}

bool before(const found_event& a, const found_event& b) {
  return a.index != b.index ? a.index < b.index : a.event.column < b.event.column;
}

// The block's lines: the delivery's own among the workers' first ones,
// then the rest as made.
bool deliver_lines(limit_pass& pass, const block_runs& b) {
  const std::vector<found_event>& own = pass.own;
  if (!b.lines_made) {
    // All the block's lines made here, in order, written a part at a time.
    line_buffer& text = pass.head_text;
    text.size = 0;
    std::size_t next = 0;
    std::size_t mine = 0;
    while (next < b.events.size() || mine < own.size()) {
      const bool theirs_first =
          mine == own.size() || (next < b.events.size() && before(b.events[next], own[mine]));
      const limit_event& e = theirs_first ? b.events[next++].event : own[mine++].event;
      char* const start = text.room(pass.line_room[e.column]);
      text.size += static_cast<std::size_t>(pass.lines.write(start, e) - start);
      if (text.size >= most_slot_text) {
        if (!pass.lines.lines(text.text.get(), text.size)) {
          return false;
        }
        text.size = 0;
      }
    }
    return text.size == 0 || pass.lines.lines(text.text.get(), text.size);
  }
  const char* const theirs = b.text.text.get();
  if (own.empty()) {
    return b.text.size == 0 || pass.lines.lines(theirs, b.text.size);
  }
  line_buffer& head = pass.head_text;
  head.size = 0;
  std::size_t next = 0;  // their next line
  std::size_t from = 0;  // where it starts
  for (const found_event& e : own) {
    std::size_t to = from;
    while (next < b.line_ends.size() && before(b.events[next], e)) {
      to = b.line_ends[next++];
    }
    if (to > from) {
      std::memcpy(head.room(to - from), theirs + from, to - from);
      head.size += to - from;
    }
    from = to;
    const std::size_t room = pass.line_room[e.event.column];
    char* const start = head.room(room);
    head.size += static_cast<std::size_t>(pass.lines.write(start, e.event) - start);
  }
  return pass.lines.lines(head.text.get(), head.size) &&
         (from == b.text.size || pass.lines.lines(theirs + from, b.text.size - from));
}

// Follows a block's left runs of every limited column, in block order: the
// events, and the records in each class; the events then go out in record order.
bool deliver_runs(limit_pass& pass, const block_runs& b) {
  std::vector<found_event>& own = pass.own;
  own.clear();
  bool red = b.red;
  for (std::size_t k = 0; k < pass.states.size(); ++k) {
    column_state& s = pass.states[k];
    const column_runs& runs = b.columns[k];
    const candidate_record* candidates = runs.candidates.data();
    for (std::size_t r = 0; r < runs.left.size(); ++r) {
      const class_run& run = runs.left[r];
      follow_run(s, pass.persistence[k], run.now, run.length, r == 0, candidates,
                 [&](const candidate_record& record, limit_class from, limit_class to) {
                   add_event(pass, k, static_cast<std::uint32_t>(record.stamp), record.index,
                             record.count, from, to, own);
                   red = red || to == limit_class::red_low || to == limit_class::red_high;
                 });
      candidates += run.candidates;
    }
    if (!runs.followed) {
      continue;
    }
    const column_state& rest = runs.after;
    for (std::size_t c = 0; c < s.tally.records.size(); ++c) {
      s.tally.records[c] += rest.tally.records[c];
    }
    // The out-of-limits run the delivery had goes on until the rest first
    // counted a record NORMAL.
    const std::uint64_t leading = rest.counted_normal ? rest.leading_out : rest.out_run;
    s.tally.longest_out =
        std::max({s.tally.longest_out, rest.tally.longest_out, s.out_run + leading});
    s.out_run = rest.counted_normal ? rest.out_run : s.out_run + rest.out_run;
    s.counted = rest.counted;
    s.candidate = rest.candidate;
    s.run = rest.run;
  }
  // Found column after column, a few each: in record order, ties in column order.
  std::stable_sort(own.begin(), own.end(),
                   [](const found_event& a, const found_event& c) { return a.index < c.index; });
  pass.results.events += own.size() + b.count;
  pass.results.red = pass.results.red || red;
  if (pass.go_on && pass.lines.lines) {
    pass.go_on = deliver_lines(pass, b);
  }
  if (pass.go_on && pass.sink && !(own.empty() && b.events.empty())) {
    std::vector<limit_event>& events = pass.block_events;
    events.clear();
    std::size_t next = 0;
    for (const found_event& e : own) {
      while (next < b.events.size() && before(b.events[next], e)) {
        events.push_back(b.events[next++].event);
      }
      events.push_back(e.event);
    }
    for (; next < b.events.size(); ++next) {
      events.push_back(b.events[next].event);
    }
    pass.go_on = pass.sink(events.data(), events.size());
  }
  return pass.go_on;
}

// A limited column's classes over a block, as its worker finds them: one a
// record, or else its runs, already in the worker's room.
struct column_classes {
  const std::uint8_t* classes = nullptr;
  std::size_t runs = 0;
};

// Closes the block's runs of every limited column (found_runs(k) gives
// column k's classes, and count_at(k) its counts) into its slot.
template <typename runs_of, typename counts_of>
void close_block(limit_pass& pass, const record_block& block, std::size_t slot, worker_room& room,
                 const runs_of& found_runs, const counts_of& count_at) {
  block_runs& out = pass.slots[slot];
  out.columns.resize(pass.limited.size());
  out.head = 0;
  for (std::size_t k = 0; k < pass.limited.size(); ++k) {
    const column_classes found = found_runs(k);
    column_runs& closed = out.columns[k];
    std::size_t left_end = block.count;
    if (found.classes != nullptr && pass.persistence[k] <= most_window_persistence) {
      left_end = close_windows(pass, k, block, found.classes, count_at(k), room, closed);
    } else {
      const std::size_t runs =
          found.classes != nullptr ? runs_of_classes(found.classes, block.count, room) : found.runs;
      close_runs(pass, k, block, runs, count_at(k), room, closed);
      left_end = closed.followed ? room.starts[closed.left.size()] : block.count;
    }
    out.head = std::max(out.head, static_cast<std::uint32_t>(left_end));
  }
  order_found(pass, room, block.count, out);
}

// Every slot's and worker's room, before any block.
void start_slots(limit_pass& pass, const engine_choice& choice, std::size_t slots) {
  pass.block_records = choice.block_records;
  pass.slots.clear();
  pass.slots.resize(slots);
  pass.rooms.clear();
  pass.rooms.resize(choice.workers);
  for (worker_room& room : pass.rooms) {
    room.made.resize(pass.limited.size());
    room.intervals.resize(pass.limited.size());
  }
}

// Every position's counts over n records side by side, position after
// position (position p's at counts + p * n): eight positions of eight
// records at a time where the host's order is the file's, the rest one by one.
void counts_side_by_side(const unsigned char* records, std::size_t n, std::size_t size,
                         std::uint16_t* counts) {
  using counts8 = std::uint16_t __attribute__((vector_size(16)));
  const std::size_t positions = size / 2;
  const bool grouped = std::endian::native == std::endian::little;
  const std::size_t eights = grouped ? n / 8 * 8 : 0;
  const std::size_t groups = grouped ? positions / 8 : 0;
  for (std::size_t i = 0; i < eights; i += 8) {
    for (std::size_t g = 0; g < groups; ++g) {
      counts8 r[8];
      for (std::size_t k = 0; k < 8; ++k) {
        std::memcpy(&r[k], records + (i + k) * size + 16 * g, sizeof r[k]);
      }
      // Pairs of counts, then of pairs, then of fours, interleaved.
      const counts8 a0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 2, 10, 3, 11);
      const counts8 a1 = __builtin_shufflevector(r[0], r[1], 4, 12, 5, 13, 6, 14, 7, 15);
      const counts8 a2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 2, 10, 3, 11);
      const counts8 a3 = __builtin_shufflevector(r[2], r[3], 4, 12, 5, 13, 6, 14, 7, 15);
      const counts8 a4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 2, 10, 3, 11);
      const counts8 a5 = __builtin_shufflevector(r[4], r[5], 4, 12, 5, 13, 6, 14, 7, 15);
      const counts8 a6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 2, 10, 3, 11);
      const counts8 a7 = __builtin_shufflevector(r[6], r[7], 4, 12, 5, 13, 6, 14, 7, 15);
      const counts8 b0 = __builtin_shufflevector(a0, a2, 0, 1, 8, 9, 2, 3, 10, 11);
      const counts8 b1 = __builtin_shufflevector(a0, a2, 4, 5, 12, 13, 6, 7, 14, 15);
      const counts8 b2 = __builtin_shufflevector(a1, a3, 0, 1, 8, 9, 2, 3, 10, 11);
      const counts8 b3 = __builtin_shufflevector(a1, a3, 4, 5, 12, 13, 6, 7, 14, 15);
      const counts8 b4 = __builtin_shufflevector(a4, a6, 0, 1, 8, 9, 2, 3, 10, 11);
      const counts8 b5 = __builtin_shufflevector(a4, a6, 4, 5, 12, 13, 6, 7, 14, 15);
      const counts8 b6 = __builtin_shufflevector(a5, a7, 0, 1, 8, 9, 2, 3, 10, 11);
      const counts8 b7 = __builtin_shufflevector(a5, a7, 4, 5, 12, 13, 6, 7, 14, 15);
      const counts8 c[8] = {__builtin_shufflevector(b0, b4, 0, 1, 2, 3, 8, 9, 10, 11),
                            __builtin_shufflevector(b0, b4, 4, 5, 6, 7, 12, 13, 14, 15),
                            __builtin_shufflevector(b1, b5, 0, 1, 2, 3, 8, 9, 10, 11),
                            __builtin_shufflevector(b1, b5, 4, 5, 6, 7, 12, 13, 14, 15),
                            __builtin_shufflevector(b2, b6, 0, 1, 2, 3, 8, 9, 10, 11),
                            __builtin_shufflevector(b2, b6, 4, 5, 6, 7, 12, 13, 14, 15),
                            __builtin_shufflevector(b3, b7, 0, 1, 2, 3, 8, 9, 10, 11),
                            __builtin_shufflevector(b3, b7, 4, 5, 6, 7, 12, 13, 14, 15)};
      for (std::size_t p = 0; p < 8; ++p) {
        std::memcpy(counts + (8 * g + p) * n + i, &c[p], sizeof c[p]);
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* const record = records + i * size;
    for (std::size_t p = i < eights ? groups * 8 : 0; p < positions; ++p) {
      counts[p * n + i] = sample_at(record, p);
    }
  }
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

void make_event_lines(limit_pass& pass, limit_event_lines lines) {
  pass.lines = std::move(lines);
  pass.line_room.assign(pass.plan->columns.size(), 0);
  for (const auto& [column, bounds] : pass.limited) {
    const auto c = static_cast<std::uint32_t>(column - pass.plan->columns.data());
    pass.line_room[c] = pass.lines.room(c);
  }
}

namespace {

// Blocks of at most so many record bytes: a flood of events, an event a
// record, keeps each slot's events and lines within a few hundred kilobytes.
std::size_t limit_block_bytes(const limit_pass& pass) {
  return std::clamp(pass.record_size * block_records_a_byte, least_block_records,
                    most_block_records) *
         pass.record_size;
}

}  // namespace

block_consumer limit_consumer(limit_pass& pass) {
  block_consumer check;
  if (pass.states.empty()) {
    return check;
  }
  // Made here, before any worker reads them: the values' rider needs none.
  if (pass.tables.empty()) {
    for (std::size_t k = 0; k < pass.limited.size(); ++k) {
      pass.tables.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(65536),
                             std::make_unique<std::atomic<std::uint8_t>[]>(pages)});
    }
  }
  check.block_bytes = limit_block_bytes(pass);
  check.start = [&pass](const engine_choice& choice, std::size_t slots) {
    start_slots(pass, choice, slots);
  };
  check.process = [&pass](const record_block& block, std::size_t slot, std::size_t worker) {
    const std::size_t size = pass.record_size;
    const std::size_t n = block.count;
    // Each position's lowest and highest count in the block, in one pass
    // over it: where every count between them has one class, the column is
    // one run, and its values need no look.
    // Once every column's intervals span all counts (a block of counts
    // spread wide), they class any block: the extremes are not needed.
    worker_room& room = pass.rooms[worker];
    const std::size_t limited = pass.limited.size();
    const bool all_known = std::all_of(
        room.intervals.begin(), room.intervals.end(),
        [](const class_intervals& known) { return known.low == 0 && known.high == 65535; });
    std::uint16_t lowest[255] = {};
    std::uint16_t highest[255] = {};
    if (all_known) {
      std::fill(highest, highest + 255, std::uint16_t{65535});
    } else {
      count_extremes(block.records, n, size, lowest, highest);
    }
    // Each column's classes: one throughout, by intervals of counts, or by
    // pages count by count; the counts of those looked at count by count
    // then side by side, column after column, from one pass over the records.
    room.one_class.assign(limited, unknown_class);
    room.by_intervals.assign(limited, false);
    room.looked_at.clear();
    for (std::size_t k = 0; k < limited; ++k) {
      const std::size_t position = pass.limited[k].first->position;
      const std::uint16_t low = lowest[position];
      const std::uint16_t high = highest[position];
      make_pages(pass, k, low, high, room.made[k]);
      // Looking a range's counts up costs less than classing the values only
      // where it is narrower than the block is long.
      const auto span = static_cast<unsigned>(high - low);
      std::uint8_t one = 0;
      if (!all_known && span < range_counts && span < n / 2 &&
          one_class_over(pass, k, low, high, one)) {
        room.one_class[k] = one;
        continue;
      }
      class_intervals& known = room.intervals[k];
      if (low < known.low || high > known.high) {
        // A wide range is known over every count: the next blocks fall in it.
        const bool wide = span >= range_counts;
        if (wide) {
          make_pages(pass, k, 0, 65535, room.made[k]);
        }
        if (!intervals_over(pass, k, wide ? 0 : low, wide ? 65535 : high, known)) {
          known = class_intervals{};
        }
      }
      room.by_intervals[k] = low >= known.low && high <= known.high;
      room.looked_at.push_back(k);
    }
    room.place.assign(limited, SIZE_MAX);
    const std::size_t positions = size / 2;
    if (2 * room.looked_at.size() >= positions) {
      // Most positions looked at: all of them side by side, eight by eight.
      room.column_counts.resize(positions * n);
      counts_side_by_side(block.records, n, size, room.column_counts.data());
      for (const std::size_t k : room.looked_at) {
        room.place[k] = pass.limited[k].first->position * n;
      }
    } else {
      room.column_counts.resize(room.looked_at.size() * n);
      std::vector<std::size_t>& looked = room.positions;
      looked.clear();
      for (std::size_t j = 0; j < room.looked_at.size(); ++j) {
        room.place[room.looked_at[j]] = j * n;
        looked.push_back(pass.limited[room.looked_at[j]].first->position);
      }
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* const record = block.records + i * size;
        for (std::size_t j = 0; j < looked.size(); ++j) {
          room.column_counts[j * n + i] = sample_at(record, looked[j]);
        }
      }
    }
    const std::uint16_t* const side_by_side = room.column_counts.data();
    auto found_runs = [&](std::size_t k) -> column_classes {
      if (room.one_class[k] != unknown_class) {
        room.starts.resize(2);
        room.classes.resize(2);
        room.starts[0] = 0;
        room.starts[1] = static_cast<std::uint32_t>(n);
        room.classes[0] = room.one_class[k];
        return {nullptr, 1};
      }
      const std::uint16_t* const counts = side_by_side + room.place[k];
      if (room.by_intervals[k]) {
        // Classes of a few intervals of counts: whole vectors of counts at once.
        room.column_classes.resize(n);
        class_by_intervals(counts, n, room.intervals[k], room.column_classes.data());
        return {room.column_classes.data(), 0};
      }
      // A count of a page of one class is classed by its page: only the few
      // pages of several classes are looked up count by count, and the
      // lookups stay in the cache.
      const std::uint8_t* const classes = pass.tables[k].classes.get();
      const std::atomic<std::uint8_t>* const states = pass.tables[k].states.get();
      return column_classes{nullptr,
                            find_runs(
                                n,
                                [&](std::size_t i) {
                                  const std::uint16_t count = counts[i];
                                  const std::uint8_t state =
                                      states[count / page_counts].load(std::memory_order_relaxed);
                                  return state != page_mixed
                                             ? static_cast<std::uint8_t>(state - page_one_class)
                                             : classes[count];
                                },
                                room)};
    };
    auto count_at = [&](std::size_t k) {
      const std::uint16_t* const counts =
          room.place[k] == SIZE_MAX ? nullptr : side_by_side + room.place[k];
      const unsigned char* const records = block.records + 2 * pass.limited[k].first->position;
      return [counts, records, size](std::uint32_t i) {
        return counts != nullptr ? counts[i] : sample_at(records + i * size, 0);
      };
    };
    close_block(pass, block, slot, room, found_runs, count_at);
  };
  check.deliver = [&pass](std::size_t slot) { return deliver_runs(pass, pass.slots[slot]); };
  return check;
}

namespace {

// What a block's chunks are classed into, on its worker.
struct classes_of_block {
  limit_pass* pass = nullptr;
  const record_block* block = nullptr;
  worker_room* room = nullptr;
  std::vector<bounds_of> bounds;        // of each limited column
  std::vector<std::size_t> columns_of;  // its column in the plan
};

// Classes a chunk's values: a column whose lowest and highest value have
// one class has it throughout, with no look at its values.
void see_chunk(void* context, const chunk_view& chunk) {
  classes_of_block& b = *static_cast<classes_of_block*>(context);
  const auto from = static_cast<std::size_t>(chunk.first - b.block->first);
  for (std::size_t k = 0; k < b.bounds.size(); ++k) {
    const std::size_t column = b.columns_of[k];
    const bounds_of class_of_value = b.bounds[k];
    std::uint8_t* const classes = b.room->value_classes[k].data() + from;
    std::uint8_t& whole = b.room->one_class[k];
    const std::uint8_t low_class = class_of_value(chunk.low[column]);
    // A value that is not a number is NORMAL, and neither extreme shows it.
    if (!std::isnan(chunk.sums[column]) && low_class == class_of_value(chunk.high[column])) {
      std::memset(classes, low_class, chunk.rows);
      whole = whole == unseen_class || whole == low_class ? low_class : unknown_class;
      continue;
    }
    whole = unknown_class;
    const double* value = chunk.values + column;
    for (std::size_t r = 0; r < chunk.rows; ++r) {
      classes[r] = class_of_value(value[r * chunk.stride]);
    }
  }
}

}  // namespace

value_rider limit_value_rider(limit_pass& pass) {
  value_rider rider;
  if (pass.states.empty()) {
    return rider;
  }
  rider.block_bytes = limit_block_bytes(pass);
  rider.start = [&pass](const engine_choice& choice, std::size_t slots) {
    start_slots(pass, choice, slots);
  };
  rider.process = [&pass](const record_block& block, std::size_t slot, std::size_t worker,
                          const std::function<void(const chunk_observer&)>& measure) {
    worker_room& room = pass.rooms[worker];
    room.value_classes.resize(pass.limited.size());
    room.one_class.assign(pass.limited.size(), unseen_class);
    classes_of_block b{&pass, &block, &room, {}, {}};
    for (std::size_t k = 0; k < pass.limited.size(); ++k) {
      room.value_classes[k].resize(block.count);
      b.bounds.push_back(bounds_for(*pass.limited[k].second));
      b.columns_of.push_back(pass.states[k].column);
    }
    measure(chunk_observer{see_chunk, &b});
    auto found_runs = [&](std::size_t k) {
      // A block all of one class is one run.
      if (room.one_class[k] < unseen_class) {
        room.starts.assign({0, static_cast<std::uint32_t>(block.count)});
        room.classes.assign({room.one_class[k], room.one_class[k]});
        return column_classes{nullptr, 1};
      }
      return column_classes{room.value_classes[k].data(), 0};
    };
    // The counts where events may fall, from the records themselves.
    const std::size_t size = pass.record_size;
    auto count_at = [&](std::size_t k) {
      const unsigned char* const records = block.records + 2 * pass.limited[k].first->position;
      return [records, size](std::uint32_t i) { return sample_at(records + i * size, 0); };
    };
    close_block(pass, block, slot, room, found_runs, count_at);
  };
  rider.deliver = [&pass](std::size_t slot) { return deliver_runs(pass, pass.slots[slot]); };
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
