#include "netcdf/netcdf_output.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "calibration/channel_table.hpp"
#include "format/time_text.hpp"
#include "netcdf/chunked_file.hpp"
#include "netcdf/netcdf_codec.hpp"

// The writer, a consumer of the run's pass: blocks of records transposed into
// each variable's chunks, encoded on the workers and written in order, and the
// coverage added at the end. The file itself is chunked_file's, the encoding
// netcdf_codec's.

namespace kalvero {

namespace {

// The most records of a chunk: 32 KiB of a float64 variable, which deflate
// packs as well as larger ones and a reader inflates in cache.
constexpr std::size_t most_chunk_records = 4096;
// What one chunk of every variable may take, in a slot of the pass.
constexpr std::size_t chunk_row_budget = std::size_t{2} << 20;

std::string iso(std::int64_t t) {
  char text[32];
  return std::string(text, format_iso_time(text, t));
}

// A chunk's records gathered in order, where blocks do not bring it whole.
struct chunk_assembly {
  std::vector<std::vector<unsigned char>> raw;  // per variable, a whole chunk's bytes
  std::uint64_t index = 0;
  std::size_t filled = 0;  // records
};

struct writer_state {
  netcdf_request request;
  std::string name;
  std::vector<stored_variable> vars;
  std::size_t chunk = 0;
  chunk_file file;
  // The pass: each worker's encoder and room, each slot's chunks.
  std::vector<std::unique_ptr<chunk_encoder>> encoders;  // per worker, and the deliverer's last
  std::vector<std::vector<unsigned char>> scratch;       // per worker, a chunk's raw bytes
  struct slot_chunks {
    std::vector<std::vector<unsigned char>> bytes;  // per variable
    std::vector<std::size_t> sizes;
    bool whole = false;  // encoded whole chunks; otherwise the block's raw bytes
    std::uint64_t first = 0;
    std::size_t count = 0;
  };
  std::vector<slot_chunks> slots;
  std::vector<std::uint32_t> block_stamps;  // each slot's block's first
  chunk_assembly pending;
  std::vector<unsigned char> encoded;  // the deliverer's
  std::uint64_t rows = 0;
  bool any_time = false;
  std::int64_t first_time = 0;
  std::int64_t last_time = 0;
};

std::int64_t time_of(std::uint32_t stamp) {
  return static_cast<std::int32_t>(stamp);
}

// A block's counts by channel: each channel's counts in a row, rows
// count_row(count) apart, read from the records a few at a time (rows
// 4 KiB apart would share the cache's sets).
std::size_t count_row(std::size_t count) {
  return count + 32;
}

void counts_by_channel(const writer_state& s, const record_block& block,
                       std::vector<std::uint16_t>& counts) {
  const std::size_t channels = s.request.header->channel_count;
  const std::size_t size = record_size(*s.request.header);
  const std::size_t row = count_row(block.count);
  counts.resize(channels * row);
  constexpr std::size_t together = 32;
  for (std::size_t first = 0; first < block.count; first += together) {
    const std::size_t last = std::min(block.count, first + together);
    for (std::size_t c = 0; c < channels; ++c) {
      std::uint16_t* to = counts.data() + c * row;
      for (std::size_t r = first; r < last; ++r) {
        to[r] = sample_at(block.records + r * size, c);
      }
    }
  }
}

// The raw bytes of variable v over a block's records, into out: the block's
// values as the operators made them, or from its counts by channel.
void fill_block(const writer_state& s, std::size_t v, const record_block& block,
                const std::vector<std::uint16_t>& counts, const block_values* values,
                unsigned char* out) {
  if (v == 0) {
    const std::uint16_t interval = s.request.header->interval;
    std::uint32_t stamp = block.stamp;
    for (std::size_t r = 0; r < block.count; ++r, stamp += interval) {
      const std::int64_t t = time_of(stamp);
      std::memcpy(out + 8 * r, &t, 8);
    }
    return;
  }
  if (values != nullptr) {
    std::memcpy(out, values->column(v - 1), 8 * block.count);
    return;
  }
  const column_sources& sources = s.request.plan->sources;
  const std::uint16_t* column = counts.data() + sources.positions[v - 1] * count_row(block.count);
  if (sources.raw) {
    std::memcpy(out, column, 2 * block.count);
    return;
  }
  // Calibrated here, a column at a time as it is encoded, where no operator
  // but the calibration makes values: a block's values made whole first
  // would leave the cache before they are encoded.
  thread_local std::vector<double> calibrated;
  calibrated.resize(block.count);
  calibrate_counts(sources.coefficients[v - 1], column, block.count, calibrated.data());
  std::memcpy(out, calibrated.data(), 8 * block.count);
}

// The gathered chunk, encoded and written, and emptied (the rest of a last
// chunk stays as zeros).
void write_pending(writer_state& s) {
  if (s.pending.filled == 0) {
    return;
  }
  chunk_encoder& encoder = *s.encoders.back();
  for (std::size_t v = 0; v < s.vars.size(); ++v) {
    std::vector<unsigned char>& raw = s.pending.raw[v];
    s.encoded.resize(encoder.bound(raw.size()));
    const std::size_t size = encoder.encode(raw.data(), raw.size(), s.vars[v].element,
                                            s.vars[v].shuffle, s.encoded.data());
    write_chunk(s.file, v, s.pending.index, s.encoded.data(), size);
    std::fill(raw.begin(), raw.end(), 0);
  }
  s.pending.filled = 0;
}

// Records first..first+count, in order, gathered into their chunks: raw per
// variable.
void gather(writer_state& s, std::uint64_t first, std::size_t count,
            const std::vector<const unsigned char*>& raw) {
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t record = first + done;
    const std::uint64_t index = record / s.chunk;
    if (s.pending.filled > 0 && index != s.pending.index) {
      write_pending(s);
    }
    s.pending.index = index;
    const std::size_t at = static_cast<std::size_t>(record % s.chunk);
    const std::size_t take = std::min(count - done, s.chunk - at);
    for (std::size_t v = 0; v < s.vars.size(); ++v) {
      const std::size_t element = s.vars[v].element;
      std::memcpy(s.pending.raw[v].data() + at * element, raw[v] + done * element, take * element);
    }
    s.pending.filled = at + take;
    done += take;
    if (s.pending.filled == s.chunk) {
      write_pending(s);
    }
  }
}

// The first and last time written, for the file's coverage.
void note_times(writer_state& s, std::int64_t first, std::int64_t last) {
  if (!s.any_time) {
    s.first_time = first;
    s.any_time = true;
  }
  s.last_time = last;
}

void start_pending(writer_state& s) {
  s.pending = {};
  for (const stored_variable& v : s.vars) {
    s.pending.raw.emplace_back(s.chunk * v.element, 0);
  }
}

}  // namespace

netcdf_writer make_netcdf_writer(const netcdf_request& request, const std::string& name) {
  quiet_hdf5_on_this_thread();
  auto state = std::make_shared<writer_state>();
  state->request = request;
  state->name = name;
  state->file.name = name;
  state->vars = variables_of(request);
  netcdf_writer writer;
  // A file of no record known has a time dimension without end, as a
  // stream's: a chunk may not be longer than a fixed dimension.
  const bool growing = request.rows <= 0;
  if (request.every > 0) {
    // The samples come one at a time: gathered a chunk at a time here.
    state->chunk = most_chunk_records;
    define_file(request, state->vars, state->chunk, name);
    open_chunks(state->file, request.path, state->vars, state->chunk, growing);
    state->encoders.push_back(std::make_unique<chunk_encoder>(request.level));
    start_pending(*state);
    writer.each_interval = [state](const interval_sample& sample) {
      writer_state& s = *state;
      std::vector<unsigned char> bytes(8 * s.vars.size());
      std::memcpy(bytes.data(), &sample.start, 8);
      for (std::size_t c = 0; c < sample.cells.size(); ++c) {
        const sample_cell& cell = sample.cells[c];
        const double values[] = {cell.min, cell_mean(cell, sample.records), cell.max};
        std::memcpy(bytes.data() + 8 * (1 + 3 * c), values, sizeof values);
      }
      std::vector<const unsigned char*> raw;
      for (std::size_t v = 0; v < s.vars.size(); ++v) {
        raw.push_back(bytes.data() + 8 * v);
      }
      gather(s, s.rows, 1, raw);
      note_times(s, sample.start, sample.start);
      ++s.rows;
      return true;
    };
  } else {
    block_consumer& rows = writer.rows;
    std::size_t per_record = 0;
    for (const stored_variable& v : state->vars) {
      per_record += v.element;
    }
    // Blocks of whole chunks, each compressed on its worker: a chunk of every
    // variable within its budget in a slot.
    const std::size_t chunk_records = std::bit_floor(
        std::clamp<std::size_t>(chunk_row_budget / per_record, 1, most_chunk_records));
    rows.block_bytes = chunk_records * std::max<std::size_t>(record_size(*request.header), 1);
    rows.power_of_two_blocks = true;
    rows.parallel_bytes = std::uint64_t{1} << 20;
    rows.worker_bytes = std::uint64_t{1} << 20;
    // The chunk is the engine's block: defined once the pass has begun.
    rows.start = [state, growing](const engine_choice& choice, std::size_t slots) {
      writer_state& s = *state;
      s.chunk = choice.block_records;
      define_file(s.request, s.vars, s.chunk, s.name);
      open_chunks(s.file, s.request.path, s.vars, s.chunk, growing);
      s.encoders.clear();
      for (std::size_t w = 0; w <= choice.workers; ++w) {
        s.encoders.push_back(std::make_unique<chunk_encoder>(s.request.level));
      }
      s.scratch.assign(choice.workers, std::vector<unsigned char>(8 * s.chunk));
      s.slots.assign(slots, {});
      for (auto& slot : s.slots) {
        for (const stored_variable& v : s.vars) {
          const std::size_t raw = s.chunk * v.element;
          slot.bytes.emplace_back(std::max(raw, s.encoders.front()->bound(raw)));
        }
        slot.sizes.assign(s.vars.size(), 0);
      }
      s.block_stamps.assign(slots, 0);
      s.rows = 0;
      start_pending(s);
    };
    rows.process = [state](const record_block& block, std::size_t slot, std::size_t worker) {
      writer_state& s = *state;
      auto& out = s.slots[slot];
      out.first = block.first;
      out.count = block.count;
      s.block_stamps[slot] = block.stamp;
      // A chunk is whole when it starts a chunk and fills it, or ends the
      // records of a fixed dimension (the rest of that last chunk zeros).
      const bool last_of_fixed = !s.file.growing && block.first + block.count ==
                                                        static_cast<std::uint64_t>(s.request.rows);
      out.whole = block.first % s.chunk == 0 && (block.count == s.chunk || last_of_fixed);
      thread_local std::vector<std::uint16_t> counts;
      const block_values* values =
          s.request.values != nullptr ? &stage_values(*s.request.values, worker) : nullptr;
      if (values == nullptr) {
        counts_by_channel(s, block, counts);
      }
      for (std::size_t v = 0; v < s.vars.size(); ++v) {
        const std::size_t element = s.vars[v].element;
        if (!out.whole) {
          fill_block(s, v, block, counts, values, out.bytes[v].data());
          out.sizes[v] = block.count * element;
          continue;
        }
        if (v > 0 && values != nullptr && block.count == s.chunk) {
          // A whole chunk of values is encoded where the operators made it.
          out.sizes[v] = s.encoders[worker]->encode(
              reinterpret_cast<const unsigned char*>(values->column(v - 1)), s.chunk * element,
              element, s.vars[v].shuffle, out.bytes[v].data());
          continue;
        }
        std::vector<unsigned char>& raw = s.scratch[worker];
        fill_block(s, v, block, counts, values, raw.data());
        std::fill(raw.begin() + static_cast<std::ptrdiff_t>(block.count * element),
                  raw.begin() + static_cast<std::ptrdiff_t>(s.chunk * element), 0);
        out.sizes[v] = s.encoders[worker]->encode(raw.data(), s.chunk * element, element,
                                                  s.vars[v].shuffle, out.bytes[v].data());
      }
    };
    rows.deliver = [state](std::size_t slot) {
      quiet_hdf5_on_this_thread();
      writer_state& s = *state;
      auto& in = s.slots[slot];
      if (in.whole) {
        for (std::size_t v = 0; v < s.vars.size(); ++v) {
          write_chunk(s.file, v, in.first / s.chunk, in.bytes[v].data(), in.sizes[v]);
        }
      } else {
        std::vector<const unsigned char*> raw;
        for (const auto& bytes : in.bytes) {
          raw.push_back(bytes.data());
        }
        gather(s, in.first, in.count, raw);
      }
      if (in.count > 0) {
        std::int64_t first = 0;
        std::int64_t last = 0;
        const std::vector<unsigned char>& times = in.bytes[0];
        if (in.whole) {
          // The stamps follow by the interval from the block's first.
          const std::uint16_t interval = s.request.header->interval;
          first = time_of(s.block_stamps[slot]);
          last =
              time_of(s.block_stamps[slot] + static_cast<std::uint32_t>(in.count - 1) * interval);
        } else {
          std::memcpy(&first, times.data(), 8);
          std::memcpy(&last, times.data() + 8 * (in.count - 1), 8);
        }
        note_times(s, first, last);
      }
      s.rows = std::max<std::uint64_t>(s.rows, in.first + in.count);
      return true;
    };
  }
  writer.finish = [state]() {
    quiet_hdf5_on_this_thread();
    writer_state& s = *state;
    if (s.chunk == 0) {
      // No pass was made (no record to read): the file, defined, holds none.
      s.chunk = 1;
      define_file(s.request, s.vars, s.chunk, s.name);
      return;
    }
    if (!s.file.growing && s.rows != static_cast<std::uint64_t>(s.request.rows)) {
      throw netcdf_failure(s.name, "the records read are fewer than the file was made for");
    }
    write_pending(s);
    std::vector<std::pair<const char*, std::string>> coverage;
    if (s.any_time) {
      coverage = {{"time_coverage_start", iso(s.first_time)},
                  {"time_coverage_end", iso(s.last_time)}};
    }
    finish_chunks(s.file, s.rows, coverage);
  };
  return writer;
}

}  // namespace kalvero
