/*
 * Turns blocks of records into CSV text with three callbacks that share one state: start allocates
 * a text buffer per slot, process writes a block's rows into its slot, and deliver hands that
 * slot's text to write. So start must run before process, and a slot must be delivered before it
 * is processed again. With several workers the formatter is shared, so its text tables are filled
 * in start and only read afterwards. A single worker fills them while it writes, once enough rows
 * have passed.
 */
#include "rows/row_consumer.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "format/table_sample.hpp"

namespace kalvero {

namespace {

// What is read ahead to see which counts the text tables need.
constexpr std::size_t sample_bytes = std::size_t{4} << 20;
// Read in pieces: a sample whose counts cover every count already stops early.
constexpr std::size_t sample_piece_bytes = std::size_t{256} << 10;

// Fills the tables completely before any worker reads them, near the counts
// that the first records to convert hold (read aside with pread), and never
// past the last of them.
void fill_tables_near_first_records(const piece_source& pieces, std::size_t size,
                                    std::uint64_t to_convert, const row_layout& layout,
                                    value_formatter& formatter, std::size_t workers,
                                    const pipeline_options& threads) {
  attach_text_tables(formatter);
  // At least one record, even if it is larger than the sample. Records of 100 bytes give 41,943
  // here and pieces of 2,621, unless fewer are to be converted.
  const std::uint64_t sample_records =
      std::min<std::uint64_t>(std::max<std::size_t>(1, sample_bytes / size), to_convert);
  const std::size_t piece_records = std::max<std::size_t>(1, sample_piece_bytes / size);
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(piece_records * size);
  sample_ranges ranges = start_sample_ranges(formatter);
  record_piece piece;
  for (std::uint64_t seen = 0; seen < sample_records;) {
    // An empty source, or one with no more pieces, ends the sampling early; the tables are then
    // filled from the ranges gathered so far.
    if (piece.count == 0 && !(pieces && pieces(piece))) {
      break;
    }
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>({piece_records, sample_records - seen, piece.count}));
    const ssize_t got = pread(piece_descriptor(piece), buffer.get(), wanted * size,
                              static_cast<off_t>(piece.offset));
    // A short read counts by its whole records, and the next read starts at the cut one. A failed
    // read counts as none and ends the sampling without an error, as the sample only guides the
    // filling.
    const std::size_t records = got > 0 ? static_cast<std::size_t>(got) / size : 0;
    if (records == 0 ||
        widen_sample_ranges(ranges, formatter, layout.positions, size, buffer.get(), records)) {
      break;
    }
    seen += records;
    piece.offset += static_cast<std::int64_t>(records * size);
    piece.count -= records;
  }
  fill_near_sample(formatter, ranges);
  share_out(
      workers, workers,
      [&formatter, workers](std::size_t part) { fill_text_tables(formatter, part, workers); },
      threads);
}

// Layout, formatter and write are pointers to the caller's objects, which must outlive the
// consumer; the options are a copy.
struct row_text_state {
  const row_layout* layout = nullptr;
  value_formatter* formatter = nullptr;
  const std::function<bool(std::string_view)>* write = nullptr;
  row_text_options options;
  std::size_t workers = 1;
  std::size_t capacity = 0;
  std::vector<std::unique_ptr<char[]>> texts;  // a block's rows, per slot
  std::vector<std::vector<char>> long_texts;   // a block's with a long derived value
  std::size_t long_row_bound = 0;
  std::vector<std::size_t> sizes;
  // Views, not copies: each points into its slot's buffer or to what the step returned, which must
  // stay valid until delivery.
  std::vector<std::string_view> delivered;  // what the step made of them
  // One worker fills the tables as it meets counts, once they pay.
  long long rows_so_far = 0;
  // Also set when the formatter arrives with a cache, so that tables are not attached a second
  // time.
  bool tables_tried = false;
};

}  // namespace

block_consumer make_row_consumer(const row_layout& layout, value_formatter& formatter,
                                 const std::function<bool(std::string_view text)>& write,
                                 const row_text_options& options) {
  auto state = std::make_shared<row_text_state>();
  state->layout = &layout;
  state->formatter = &formatter;
  state->write = &write;
  state->options = options;
  // Room for the tail's short values: a block with a longer one is made in
  // a slot's room of its own.
  const std::size_t row_bound =
      row_length_bound(layout, formatter) +
      row_tail_length_bound(options.tail_columns, layout.samples != nullptr, true);
  state->long_row_bound =
      row_length_bound(layout, formatter) +
      row_tail_length_bound(options.tail_columns, layout.samples != nullptr, false);
  block_consumer rows;
  rows.result_bytes_per_record = row_bound;
  rows.parallel_bytes = parallel_input_bytes;
  rows.worker_bytes = 0;
  rows.start = [state, row_bound](const engine_choice& choice, std::size_t slots) {
    state->workers = choice.workers;
    // 1,000 records of at most 200 characters get 200,064 bytes: the 64 more cover copies of whole
    // table slots, which write past the end of the last text.
    state->capacity = choice.block_records * row_bound + 64;
    state->texts.resize(slots);
    state->long_texts.assign(slots, {});
    state->sizes.assign(slots, 0);
    state->delivered.assign(slots, {});
    if (state->options.step.start) {
      state->options.step.start(choice.workers, slots, state->capacity);
    }
    for (auto& text : state->texts) {
      text = std::make_unique_for_overwrite<char[]>(state->capacity);
    }
    const row_text_options& o = state->options;
    state->tables_tried = state->formatter->cache != nullptr;
    if (choice.workers > 1 && !state->tables_tried &&
        (o.text_tables == row_text_options::tables::on ||
         (o.text_tables == row_text_options::tables::automatic &&
          text_tables_pay(o.expected_rows, true)))) {
      // An unknown row count (negative) becomes the largest limit, leaving the sample's size to
      // bound the reading.
      fill_tables_near_first_records(
          o.first_records ? o.first_records() : piece_source{}, state->layout->record_size,
          o.expected_rows >= 0 ? static_cast<std::uint64_t>(o.expected_rows) : UINT64_MAX,
          *state->layout, *state->formatter, choice.workers, o.threads);
      state->tables_tried = true;
    }
  };
  rows.process = [state](const record_block& block, std::size_t slot, std::size_t worker) {
    row_text_state& s = *state;
    const row_tail tail = s.options.tail ? s.options.tail(block, worker) : row_tail{};
    char* text = s.texts[slot].get();
    if (tail.columns > 0 && !row_tail_is_short(tail)) {
      // Sized by this block's own count and kept with the slot, so later long blocks can reuse its
      // memory.
      s.long_texts[slot].resize(block.count * s.long_row_bound + 64);
      text = s.long_texts[slot].data();
    }
    char* end = nullptr;
    if (s.workers > 1) {
      end = format_csv_rows(*s.layout, *s.formatter, block.records, block.count, block.stamp,
                            s.layout->interval, text, tail);
    } else {
      // This block's rows count too, so the tables are attached before the block that makes them
      // pay is written.
      if (!s.tables_tried && s.options.text_tables != row_text_options::tables::off &&
          text_tables_pay(s.rows_so_far + static_cast<long long>(block.count), false)) {
        attach_text_tables(*s.formatter);
        s.tables_tried = true;
      }
      s.rows_so_far += static_cast<long long>(block.count);
      end = format_csv_rows_filling(*s.layout, *s.formatter, block.records, block.count,
                                    block.stamp, s.layout->interval, text, tail);
    }
    s.sizes[slot] = static_cast<std::size_t>(end - text);
    const std::string_view made(text, s.sizes[slot]);
    s.delivered[slot] = s.options.step.apply ? s.options.step.apply(made, slot, worker) : made;
  };
  // What write returns goes back to the caller unchanged.
  rows.deliver = [state](std::size_t slot) { return (*state->write)(state->delivered[slot]); };
  return rows;
}

}  // namespace kalvero
