/*
 * Computes derived channels from blocks of raw records. A derive text is resolved against a plan
 * of the header's channels and compiled; make_derived_blocks then adds a place for each worker's
 * state. show_records_before can run the records ahead of a piece through worker 0, after which
 * derive_worker_block or derive_operator's apply hands each block to derive_block, which takes out
 * counts, calibrates them and evaluates the program. A worker's state carries prev and dt from
 * block to block, so its blocks must come in record order.
 */
#include "derive/derived_columns.hpp"

#include <algorithm>

#include "common/failure.hpp"
#include "plan/column_plan.hpp"

namespace kalvero {

namespace {

column_plan every_channel(const wod_header& header, const channel_table& table) {
  // Its warnings are the run's own plan's to give, once.
  column_choice all;
  // Lets an expression name any of the header's channels, whatever the run itself picks.
  all.pick_all = true;
  return make_column_plan(
      header, table, [](const warning&) {}, all);
}

derived_columns ready(derive_definitions definitions, const column_plan& plan) {
  derived_columns derived;
  derived.definitions = std::move(definitions);
  derived.program = compile_derived(derived.definitions);
  // The program's columns index this plan, so it must be the one whose names the definitions were
  // resolved against. The order is kept, because position k belongs to value slot k.
  for (const std::size_t column : derived.program.value_columns) {
    derived.value_positions.push_back(plan.columns[column].position);
    derived.value_calibrations.push_back(plan.columns[column].calibration);
  }
  for (const std::size_t column : derived.program.count_columns) {
    derived.count_positions.push_back(plan.columns[column].position);
  }
  return derived;
}

}  // namespace

derived_columns make_derived_columns(const std::string& file, const wod_header& header,
                                     const channel_table& table) {
  const column_plan plan = every_channel(header, table);
  return ready(load_derive_file(file, safe_channel_names(plan)), plan);
}

derived_columns make_derived_columns_from_text(const std::string& text, const std::string& file,
                                               const wod_header& header,
                                               const channel_table& table) {
  const column_plan plan = every_channel(header, table);
  return ready(parse_derive_text(text, file, safe_channel_names(plan)), plan);
}

void derive_block(const derived_columns& derived, const unsigned char* records, std::size_t count,
                  std::size_t record_size, std::uint32_t stamp, std::uint16_t interval,
                  std::span<double* const> outputs, derive_state& state, derived_scratch& scratch) {
  const std::size_t values = derived.value_positions.size();
  const std::size_t counts = derived.count_positions.size();
  const std::size_t read = values + counts;
  // counts holds whole columns one after another, first those to calibrate, then the raw ones: two
  // values and one count over 100 records take 300 places, and values 200. All resizing is done
  // before pointers into the vectors are taken, since it may move them.
  scratch.counts.resize(read * count);
  scratch.values.resize(values * count);
  scratch.value_columns.resize(values);
  scratch.count_columns.resize(counts);
  for (std::size_t k = 0; k < read; ++k) {
    const std::size_t position =
        k < values ? derived.value_positions[k] : derived.count_positions[k - values];
    std::uint16_t* to = scratch.counts.data() + k * count;
    for (std::size_t r = 0; r < count; ++r) {
      to[r] = sample_at(records + r * record_size, position);
    }
  }
  for (std::size_t k = 0; k < values; ++k) {
    double* to = scratch.values.data() + k * count;
    calibrate_counts(derived.value_calibrations[k], scratch.counts.data() + k * count, count, to);
    scratch.value_columns[k] = to;
  }
  for (std::size_t k = 0; k < counts; ++k) {
    scratch.count_columns[k] = scratch.counts.data() + (values + k) * count;
  }
  derive_input input;
  input.count = count;
  input.values = scratch.value_columns;
  input.counts = scratch.count_columns;
  input.first_stamp = stamp;
  input.interval = interval;
  evaluate_derived(derived.program, input, outputs, state);
}

std::vector<std::size_t> picked_derived(const derive_definitions& definitions,
                                        const std::vector<std::string>& picked_names,
                                        bool pick_all) {
  // The result follows the derive file's order, not that of the names, and a name given twice
  // counts once.
  std::vector<std::size_t> written;
  for (std::size_t k = 0; k < definitions.channels.size(); ++k) {
    if (pick_all || std::find(picked_names.begin(), picked_names.end(),
                              definitions.channels[k].name) != picked_names.end()) {
      written.push_back(k);
    }
  }
  // The names are checked under pick_all too, so an unknown one still throws.
  for (const std::string& name : picked_names) {
    if (std::none_of(definitions.channels.begin(), definitions.channels.end(),
                     [&](const derived_channel& c) { return c.name == name; })) {
      throw run_failure(format_message("%s of --pick is neither a channel number nor a channel "
                                       "that derive file %s defines.\n",
                                       name.c_str(), definitions.file.c_str()),
                        failure_kind::bad_argument);
    }
  }
  return written;
}

derived_blocks make_derived_blocks(const derived_columns& derived, const wod_header& header) {
  derived_blocks blocks;
  // Only a pointer is kept, so derived must outlive blocks and stay where it is.
  blocks.derived = &derived;
  blocks.record_size = record_size(header);
  blocks.interval = header.interval;
  blocks.workers.resize(max_threads);
  return blocks;
}

void show_records_before(derived_blocks& blocks, const record_piece& first,
                         const wod_header& header) {
  const std::size_t size = blocks.record_size;
  if (size == 0 || header.interval == 0) {
    return;
  }
  // The piece's first record's place in its file, from its stamp.
  const std::uint64_t index =
      static_cast<std::uint32_t>(first.stamp - static_cast<std::uint32_t>(header.start_time)) /
      header.interval;
  // Takes no more records than stand before the piece: start 1000, interval 10 and stamp 1050 give
  // index 5, so a history of 2 leads by 2, while index 1 would lead by 1.
  const std::uint64_t lead = std::min<std::uint64_t>(blocks.derived->program.history, index);
  if (lead == 0 || first.offset < static_cast<std::int64_t>(lead * size)) {
    return;
  }
  // With lead 2, interval 10 and 20-byte records, offset 600 becomes 560 and stamp 1050 becomes
  // 1030.
  record_piece before = first;
  before.offset = first.offset - static_cast<std::int64_t>(lead * size);
  before.count = lead;
  before.stamp = static_cast<std::uint32_t>(first.stamp - lead * header.interval);
  std::vector<unsigned char> bytes(lead * size);
  int error = 0;
  if (pread_piece(before, size, bytes.data(), error) != bytes.size()) {
    return;
  }
  // The values are dropped; the run is for the state it leaves in worker 0, so it must come before
  // that worker's first block.
  derive_worker_block(blocks, bytes.data(), lead, before.stamp, 0);
}

namespace {

// Makes the state at the worker's first block and then keeps it, so records shown earlier still
// count. Nothing here locks: a worker index belongs to one thread at a time.
derived_blocks::worker& started(derived_blocks& blocks, std::size_t worker) {
  derived_blocks::worker& w = blocks.workers[worker];
  if (!w.started) {
    w.state = start_derived(blocks.derived->program);
    w.started = true;
  }
  return w;
}

}  // namespace

// Returns the worker's own buffer with column k starting at k * count; that worker's next call
// overwrites or moves it.
const double* derive_worker_block(derived_blocks& blocks, const unsigned char* records,
                                  std::size_t count, std::uint32_t stamp, std::size_t worker) {
  derived_blocks::worker& w = started(blocks, worker);
  const derive_program& program = blocks.derived->program;
  w.values.resize(program.outputs * count);
  w.outputs.resize(program.outputs);
  for (std::size_t k = 0; k < program.outputs; ++k) {
    w.outputs[k] = w.values.data() + k * count;
  }
  derive_block(*blocks.derived, records, count, blocks.record_size, stamp, blocks.interval,
               w.outputs, w.state, w.scratch);
  return w.values.data();
}

block_operator derive_operator(derived_blocks& blocks) {
  block_operator op;
  for (const derived_channel& channel : blocks.derived->definitions.channels) {
    op.adds.push_back({channel.name, channel.units});
  }
  // Keeps a reference to blocks, which must outlive the operator. The new columns go after those
  // the block already has, and columns is raised only once they are filled.
  op.apply = [&blocks](block_values& values, std::size_t, std::size_t worker) {
    derived_blocks::worker& w = started(blocks, worker);
    const std::size_t outputs = blocks.derived->program.outputs;
    w.outputs.resize(outputs);
    for (std::size_t k = 0; k < outputs; ++k) {
      w.outputs[k] = values.column(values.columns + k);
    }
    derive_block(*blocks.derived, values.records, values.rows, blocks.record_size, values.stamp,
                 values.interval, w.outputs, w.state, w.scratch);
    values.columns += outputs;
  };
  return op;
}

}  // namespace kalvero
