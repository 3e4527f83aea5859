/*
 * Tallies the states that the stated columns hold over a pass, and finds the state held longest in
 * each interval of time. Workers turn blocks of records into label numbers and tally them in a
 * slot of their own; deliver then merges the slots into the shared totals. Intervals that cross
 * from one block to the next are joined there, so the slots must be delivered in record order.
 * finish_state_totals closes the last interval after the final delivery, and take_interval_states
 * hands the finished intervals out from the front. Without tallies the pass only looks for a red
 * state.
 */
#include "states/state_consumer.hpp"

#include <atomic>
#include <memory>

#include "plan/time_window.hpp"

namespace kalvero {

namespace {

// One interval's part of a block: where it may go on into the block before
// or after (the block's first and last part), its tally; otherwise it is a
// whole interval, and only its held state is kept.
struct interval_part {
  std::int64_t start = 0;
  bool whole = false;
  std::uint16_t held = 0;
  state_tally tally;  // of a part that is not whole
};

// One block's tallies: per stated column, the block's and its intervals' parts.
struct block_states {
  std::vector<state_tally> columns;
  std::vector<std::vector<interval_part>> parts;
  std::uint64_t records = 0;
};

// Shared by the consumer's three callbacks. While blocks are processed, a worker writes only to
// its slot and its own labels; red_seen is the one value that several may set, hence atomic.
struct state_pass {
  const column_states* states = nullptr;
  std::vector<std::size_t> positions;  // of each stated column's sample
  std::size_t record_size = 0;
  std::uint16_t interval = 0;
  std::int64_t every = 0;
  state_totals* totals = nullptr;
  std::vector<block_states> slots;
  std::vector<std::vector<std::uint16_t>> labels;  // each worker's, for a block
  bool tallies = true;
  std::vector<std::vector<bool>> red;  // per stated column, its labels'
  std::atomic<bool> red_seen{false};
};

// Looks for a red state in a block, until one is found in any.
void look_for_red(state_pass& s, const record_block& block) {
  // The flag is read once per column, so a find by another worker ends this search at the next
  // column, not in the middle of one.
  for (std::size_t k = 0; k < s.states->stated.size() && !s.red_seen.load(); ++k) {
    const column_state& state = s.states->stated[k];
    const std::vector<bool>& red = s.red[k];
    const std::size_t position = s.positions[k];
    for (std::size_t r = 0; r < block.count; ++r) {
      if (red[state_of(state.lookup, sample_at(block.records + r * s.record_size, position))]) {
        s.red_seen.store(true);
        return;
      }
    }
  }
}

// A slot may still hold an earlier block's results, so the count is overwritten and the tallies
// and parts are cleared before use.
void process_block(state_pass& s, const record_block& block, std::size_t slot, std::size_t worker) {
  block_states& out = s.slots[slot];
  out.records = block.count;
  std::vector<std::uint16_t>& labels = s.labels[worker];
  labels.resize(block.count);
  // The records' interval starts, cut where they change.
  std::vector<std::size_t> cuts;
  std::vector<std::int64_t> starts;
  if (s.every > 0) {
    std::int64_t last = 0;
    for (std::size_t r = 0; r < block.count; ++r) {
      // The record's offset is computed in unsigned 32 bits, which wraps where signed arithmetic
      // would overflow; the cast then reads the time as signed.
      const auto printed =
          static_cast<std::int32_t>(block.stamp + static_cast<std::uint32_t>(r) * s.interval);
      const std::int64_t start = sample_interval_start(printed, s.every);
      // The first record needs its own test: its interval may start at 0, the value last begins
      // with.
      if (r == 0 || start != last) {
        cuts.push_back(r);
        starts.push_back(start);
        last = start;
      }
    }
    // The closing cut lets part p run from cuts[p] to cuts[p + 1]. With no interval asked for,
    // cuts stays empty and the loop over parts does not run.
    cuts.push_back(block.count);
  }
  for (std::size_t k = 0; k < s.states->stated.size(); ++k) {
    const column_state& state = s.states->stated[k];
    const std::size_t position = s.positions[k];
    for (std::size_t r = 0; r < block.count; ++r) {
      labels[r] = state_of(state.lookup, sample_at(block.records + r * s.record_size, position));
    }
    state_tally& tally = out.columns[k];
    clear_state_tally(tally);
    tally_states(tally, labels.data(), block.count);
    std::vector<interval_part>& parts = out.parts[k];
    parts.clear();
    // One scratch tally serves all the whole parts of a column, cleared after each.
    state_tally whole = make_state_tally(state.stated.labels.size() + 1);
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
      interval_part part;
      part.start = starts[p];
      // Cuts 0, 4, 10, 16 make three parts, of which only the middle one (4 to 10) is whole. A
      // block with one or two parts has none, as its first and last may go on in a neighbouring
      // block.
      part.whole = p > 0 && p + 2 < cuts.size();
      const std::uint16_t* from = labels.data() + cuts[p];
      const std::size_t n = cuts[p + 1] - cuts[p];
      if (part.whole) {
        tally_states(whole, from, n);
        part.held = state_held_longest(whole);
        clear_state_tally(whole);
      } else {
        part.tally = make_state_tally(state.stated.labels.size() + 1);
        tally_states(part.tally, from, n);
      }
      parts.push_back(std::move(part));
    }
  }
}

// Column 0 must be among the columns handed on, or the held states would have no starts to stand
// beside.
void hand_on(state_totals& totals, std::size_t k, std::int64_t start, std::uint16_t held) {
  // Every column's intervals are the same: the first column's make the list.
  if (k == 0) {
    totals.interval_starts.push_back(start);
  }
  totals.held[k].push_back(held);
}

}  // namespace

// The consumer keeps pointers to states and totals, so both must outlive it; plan and header are
// read only during this call. The totals are emptied here, before the pass starts.
block_consumer make_state_consumer(const column_states& states, const column_plan& plan,
                                   const wod_header& header, std::int64_t every,
                                   state_totals& totals, bool tallies) {
  auto s = std::make_shared<state_pass>();
  s->tallies = tallies;
  for (const column_state& state : states.stated) {
    // The extra last entry is UNKNOWN's and stays false, so a count without a stated label is not
    // red.
    std::vector<bool> red(state.stated.labels.size() + 1, false);
    for (std::size_t label = 0; label < state.stated.labels.size(); ++label) {
      red[label] = state.stated.labels[label].kind == state_class::red;
    }
    s->red.push_back(std::move(red));
  }
  s->states = &states;
  for (const column_state& state : states.stated) {
    s->positions.push_back(plan.columns[state.column].position);
  }
  s->record_size = record_size(header);
  s->interval = header.interval;
  s->every = every;
  s->totals = &totals;
  totals = {};
  for (const column_state& state : states.stated) {
    totals.columns.push_back(make_state_tally(state.stated.labels.size() + 1));
    if (every > 0) {
      totals.intervals.push_back(make_interval_states(state.stated.labels.size() + 1));
    }
  }
  totals.held.resize(states.stated.size());
  block_consumer consumer;
  consumer.start = [s](const engine_choice& choice, std::size_t slots) {
    s->slots.assign(slots, {});
    for (block_states& slot : s->slots) {
      for (const column_state& state : s->states->stated) {
        slot.columns.push_back(make_state_tally(state.stated.labels.size() + 1));
      }
      slot.parts.resize(s->states->stated.size());
    }
    s->labels.assign(choice.workers, {});
  };
  consumer.process = [s](const record_block& block, std::size_t slot, std::size_t worker) {
    if (s->tallies) {
      process_block(*s, block, slot, worker);
    } else if (!s->red_seen.load()) {
      look_for_red(*s, block);
    }
  };
  consumer.deliver = [s](std::size_t slot) {
    // Without tallies the totals' records and columns stay at zero, and red_held alone carries the
    // answer to held_red_state.
    if (!s->tallies) {
      s->totals->red_held = s->red_seen.load();
      return true;
    }
    const block_states& block = s->slots[slot];
    state_totals& totals = *s->totals;
    totals.records += block.records;
    for (std::size_t k = 0; k < block.columns.size(); ++k) {
      merge_state_tally(totals.columns[k], block.columns[k]);
      if (s->every == 0) {
        continue;
      }
      const interval_state_sink each = [&totals, k](std::int64_t start, std::uint16_t held) {
        hand_on(totals, k, start, held);
      };
      for (const interval_part& part : block.parts[k]) {
        if (part.whole) {
          // The interval still open from an earlier part began before this one, so it is closed
          // and handed on first, which keeps the starts in order.
          finish_interval_states(totals.intervals[k], each);
          each(part.start, part.held);
        } else {
          add_interval_stretch(totals.intervals[k], part.start, part.tally, each);
        }
      }
    }
    return true;
  };
  return consumer;
}

bool held_red_state(const column_states& states, const state_totals& totals) {
  if (totals.red_held) {
    return true;
  }
  for (std::size_t k = 0; k < totals.columns.size(); ++k) {
    const std::vector<state_label>& labels = states.stated[k].stated.labels;
    // The loop ends before the tally's last entry, UNKNOWN, which has no state_label to ask for
    // its kind.
    for (std::size_t label = 0; label < labels.size(); ++label) {
      if (labels[label].kind == state_class::red && totals.columns[k].records[label] > 0) {
        return true;
      }
    }
  }
  return false;
}

// To be called once the last block is delivered, since the final interval stays open until then.
// Without intervals the list is empty and nothing happens.
void finish_state_totals(state_totals& totals) {
  for (std::size_t k = 0; k < totals.intervals.size(); ++k) {
    finish_interval_states(
        totals.intervals[k],
        [&totals, k](std::int64_t start, std::uint16_t held) { hand_on(totals, k, start, held); });
  }
}

// Moves the front interval's state of each column into held, in stated order, and removes it, so
// an interval can be taken once. If the front has another start, or nothing is finished, it
// returns false and leaves held and the totals as they were; starts must therefore be asked for in
// order.
bool take_interval_states(state_totals& totals, std::int64_t start,
                          std::vector<std::uint16_t>& held) {
  if (totals.interval_starts.empty() || totals.interval_starts.front() != start) {
    return false;
  }
  held.clear();
  for (std::deque<std::uint16_t>& column : totals.held) {
    held.push_back(column.front());
    column.pop_front();
  }
  totals.interval_starts.pop_front();
  return true;
}

}  // namespace kalvero
