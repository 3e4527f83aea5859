#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "derive/derive_program.hpp"
#include "pipeline/block_operators.hpp"
#include "pipeline/record_pipeline.hpp"
#include "wod/record_pieces.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// A derive file made ready for a header and its calibration, once: the
// channels it reads, where each stands in a record and its own polynomial
// (a derived channel reads calibrated values, with --raw too, and channels
// that are not picked).
struct derived_columns {
  derive_definitions definitions;
  derive_program program;
  std::vector<std::size_t> value_positions;  // of program.value_channels
  std::vector<std::array<double, 6>> value_calibrations;
  std::vector<std::size_t> count_positions;  // of program.count_channels
};

// Reads and checks a derive file against the channels of the header
// (named as the netCDF variables of every channel name them); throws
// run_failure "FILE:LINE:COLUMN: what is wrong".
derived_columns make_derived_columns(const std::string& file, const wod_header& header,
                                     const channel_table& table);

// The same from the file's text, for the tests.
derived_columns make_derived_columns_from_text(const std::string& text, const std::string& file,
                                               const wod_header& header,
                                               const channel_table& table);

// A worker's arrays for the channels a block's derived values read.
struct derived_scratch {
  std::vector<std::uint16_t> counts;
  std::vector<double> values;
  std::vector<const double*> value_columns;
  std::vector<const std::uint16_t*> count_columns;
};

// Each derived channel's values of count records (stamps from stamp by the
// interval) into outputs[k][0..count); the state carries prev and dt from
// the block before, which it must have been shown.
void derive_block(const derived_columns& derived, const unsigned char* records, std::size_t count,
                  std::size_t record_size, std::uint32_t stamp, std::uint16_t interval,
                  std::span<double* const> outputs, derive_state& state, derived_scratch& scratch);

// The derived channels a run writes, in the file's order: every one, or
// those a --pick list names. Throws a usage failure for a picked name the
// file does not define.
std::vector<std::size_t> picked_derived(const derive_definitions& definitions,
                                        const std::vector<std::string>& picked_names,
                                        bool pick_all);

// Each worker's derived values of the block it is on, made as it asks:
// column k's value of row r at values[k * count + r]. Workers are numbered
// below max_threads; with a look back (prev, dt) one worker takes every block
// in order, and its state runs from one to the next.
struct derived_blocks {
  const derived_columns* derived = nullptr;
  std::size_t record_size = 0;
  std::uint16_t interval = 0;
  struct worker {
    bool started = false;
    derive_state state;
    derived_scratch scratch;
    std::vector<double> values;
    std::vector<double*> outputs;
  };
  std::vector<worker> workers;
};

derived_blocks make_derived_blocks(const derived_columns& derived, const wod_header& header);

// The operator after the calibration: appends every derived channel's
// values of the block, in the file's order, made on the block's worker.
// blocks must outlive the reading.
block_operator derive_operator(derived_blocks& blocks);

// Shows the one worker of a look back the records before the window in the
// file of its first piece (one input file, not a merge: the index from the
// header's start time is the piece's place in that file) (as many as its deepest look back needs, where
// the file has them), so that the window's rows are those of the whole
// file. A record that cannot be read leaves the state as it was (the first
// rows' look back is then not a number); the read proper reports the file.
void show_records_before(derived_blocks& blocks, const record_piece& first,
                         const wod_header& header);
const double* derive_worker_block(derived_blocks& blocks, const unsigned char* records,
                                  std::size_t count, std::uint32_t stamp, std::size_t worker);

}  // namespace kalvero
