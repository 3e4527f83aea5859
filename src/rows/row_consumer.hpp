#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "format/value_formatter.hpp"
#include "pipeline/record_pipeline.hpp"
#include "rows/csv_rows.hpp"
#include "wod/record_pieces.hpp"

namespace kalvero {

// Below this many bytes of records the rows stay on one thread: starting
// threads and filling text tables would cost more than they save.
inline constexpr std::uint64_t parallel_input_bytes = std::uint64_t{1} << 20;

// The rows of the records as CSV text, one piece of text a block, made on
// the workers and handed to write in record order (false from it stops the
// reading). One worker fills the text tables as it meets counts, once they
// pay; several read tables filled beforehand near the counts of the first
// records (read aside with pread from pieces, never past the records to
// convert). expected_rows (-1: not known) chooses whether tables pay. The
// text is the same at every thread count. The consumer refers to layout,
// formatter and write, which must outlive the reading.
// What becomes of each block's text on its worker before it is delivered
// (compressed, say): start before the first block, then apply to each
// block's text in its slot; what is delivered is what apply gives.
struct block_text_step {
  std::function<void(std::size_t workers, std::size_t slots, std::size_t text_bytes)> start;
  std::function<std::string_view(std::string_view text, std::size_t slot, std::size_t worker)>
      apply;
};

struct row_text_options {
  std::function<piece_source()> first_records;  // for the tables' sample; may be empty
  long long expected_rows = -1;
  enum class tables { automatic, on, off } text_tables = tables::automatic;
  pipeline_options threads;  // how the threads that fill the tables are started
  block_text_step step;      // none: the text is delivered as made
  // Values written after each row's columns (the derived channels'), found
  // for the block on the worker that formats it; tail_columns of them.
  std::function<row_tail(const record_block& block, std::size_t worker)> tail;
  std::size_t tail_columns = 0;
};

block_consumer make_row_consumer(const row_layout& layout, value_formatter& formatter,
                                 const std::function<bool(std::string_view text)>& write,
                                 const row_text_options& options = {});

}  // namespace kalvero
