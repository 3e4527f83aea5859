#include "csv/csv_conversion.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "csv/csv_header.hpp"
#include "format/table_sample.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

namespace {

// What one block's rows may take at most (also what one write moves): large,
// since every turn costs a wake-up, which is dear on virtual machines, yet
// small enough to be still in the core's cache when the same worker writes it;
// and the memory all workers' blocks may take together.
constexpr std::size_t output_block_budget = std::size_t{1} << 20;
constexpr std::size_t worker_memory_budget = std::size_t{24} << 20;
// One thread's blocks: small enough that their text is still in the core's
// cache when the kernel copies it.
constexpr std::size_t serial_block_budget = std::size_t{1} << 18;
// What is read ahead to see which counts the text tables need.
constexpr std::size_t sample_bytes = std::size_t{4} << 20;
// Read in pieces: a sample whose counts cover every count already stops early.
constexpr std::size_t sample_piece_bytes = std::size_t{256} << 10;

// Fills the text tables in parts, one thread each where a thread can be had;
// the parts no thread took are filled here.
void fill_tables_in_parts(value_formatter& formatter, const pipeline_options& options,
                          std::size_t parts) {
  std::vector<std::jthread> fillers;
  fillers.reserve(parts);
  std::size_t part = 0;
  for (; part + 1 < parts; ++part) {
    if (!try_start_thread(fillers, options, [&formatter, part, parts] {
          fill_text_tables(formatter, part, parts);
        })) {
      break;
    }
  }
  for (; part < parts; ++part) {
    fill_text_tables(formatter, part, parts);
  }
}

// Fills the tables completely before any worker reads them, near the counts
// that the first records to convert hold (read aside: the stream's position
// is unchanged), and never past the last of them.
void fill_tables_near_first_records(std::FILE* input, const wod_header& header,
                                    const record_range& range, std::uint64_t to_convert,
                                    const row_layout& layout, value_formatter& formatter,
                                    const pipeline_options& options) {
  attach_text_tables(formatter);
  const std::size_t size = record_size(header);
  const std::uint64_t sample_records =
      std::min<std::uint64_t>(std::max<std::size_t>(1, sample_bytes / size), to_convert);
  const std::size_t piece_records = std::max<std::size_t>(1, sample_piece_bytes / size);
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(piece_records * size);
  sample_ranges ranges = start_sample_ranges(formatter);
  // The first records to convert: past those the engine passes over, or a
  // series' first pieces.
  piece_source pieces;
  record_piece piece;
  if (range.pieced) {
    pieces = range.pieced->pieces();
  } else {
    piece.fd = fileno(input);
    piece.offset = ftello(input) + static_cast<off_t>(range.skip * size);
    piece.count = to_convert;
  }
  for (std::uint64_t seen = 0; seen < sample_records;) {
    if (piece.count == 0 && !(pieces && pieces(piece))) {
      break;
    }
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>({piece_records, sample_records - seen, piece.count}));
    const ssize_t got = piece.offset >= 0 ? pread(piece_descriptor(piece), buffer.get(),
                                                  wanted * size, static_cast<off_t>(piece.offset))
                                          : -1;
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
  fill_tables_in_parts(formatter, options, std::max<std::size_t>(options.threads, 1));
}

}  // namespace

reading_outcome convert_records(std::FILE* input, const wod_header& header,
                                const record_range& range, const row_layout& layout,
                                value_formatter& formatter, block_sink& sink,
                                const pipeline_options& options, long long expected_records,
                                const rider_factory& rider) {
  // The header block goes first, from this thread.
  flush_sink(sink);
  reading_outcome outcome;
  if (sink.failed) {
    return outcome;
  }
  const std::size_t workers = std::max<std::size_t>(options.threads, 1);
  if (workers > 1 && (options.text_tables == pipeline_options::tables::on ||
                      (options.text_tables == pipeline_options::tables::automatic &&
                       text_tables_pay(expected_records, true)))) {
    fill_tables_near_first_records(
        input, header, range,
        expected_records >= 0 ? static_cast<std::uint64_t>(expected_records) : range.limit, layout,
        formatter, options);
  }
  record_reading reading = reading_for(header, range, 0);
  const std::size_t row_bound = row_length_bound(formatter);
  // Each worker's block within its share of the memory budget, and no larger
  // than a core's cache holds well.
  const std::size_t text_budget =
      workers == 1 ? serial_block_budget
                   : std::min(output_block_budget,
                              worker_memory_budget / (buffers_per_worker(workers) * workers));
  reading.block_records =
      options.block_records > 0
          ? options.block_records
          : std::max<std::size_t>(
                1, std::min(text_budget / 2 / reading.record_size, text_budget / row_bound));
  if (expected_records >= 0) {
    // A short file takes no more memory than its records need.
    reading.block_records = std::max<std::size_t>(
        1, std::min<std::uint64_t>(reading.block_records,
                                   static_cast<std::uint64_t>(expected_records)));
  }
  const std::uint16_t interval = header.interval;
  // One worker fills the tables as it meets counts, once they pay.
  long long rows_so_far = 0;
  bool tables_tried = formatter.cache != nullptr;
  block_consumer csv;
  csv.output_capacity = reading.block_records * row_bound + 64;
  csv.process = [&, workers](const record_block& block, char* text, std::size_t) {
    const std::uint32_t time_stamp = block.stamp;
    if (workers > 1) {
      return static_cast<std::size_t>(format_csv_rows(layout, formatter, block.records, block.count,
                                                      time_stamp, interval, text) -
                                      text);
    }
    if (!tables_tried &&
        text_tables_pay(rows_so_far + static_cast<long long>(block.count), false)) {
      attach_text_tables(formatter);
      tables_tried = true;
    }
    rows_so_far += static_cast<long long>(block.count);
    return static_cast<std::size_t>(format_csv_rows_filling(layout, formatter, block.records,
                                                            block.count, time_stamp, interval,
                                                            text) -
                                    text);
  };
  csv.deliver = [&sink](const char* text, std::size_t size) {
    return write_block(sink, text, size);
  };
  const block_consumer used = rider ? ride_along(csv, rider(reading.block_records)) : csv;
  if (read_record_blocks(input, reading, used, options, outcome)) {
    return outcome;
  }
  // No memory for the blocks of many workers: one worker's may still be had.
  pipeline_options alone = options;
  alone.threads = 1;
  alone.block_records = 0;
  if (workers > 1) {
    return convert_records(input, header, range, layout, formatter, sink, alone, expected_records,
                           rider);
  }
  throw std::bad_alloc();
}

prepared_conversion prepare_conversion(std::FILE* input, const std::string& input_file,
                                       bool check_length, const channel_table& table,
                                       const warning_sink& warnings,
                                       const conversion_choices& choices) {
  prepared_conversion prepared;
  prepared.input = accept_wod_header(input, input_file, check_length, warnings);
  const wod_header& header = prepared.input.header;
  prepared.plan = make_column_plan(header, table, warnings, choices.columns, input_file);
  prepared.range = window_range(header, choices.window, prepared.input.records);
  return prepared;
}

prepared_conversion prepare_merged_conversion(std::shared_ptr<const merged_series> series,
                                              const channel_table& table,
                                              const warning_sink& warnings,
                                              const conversion_choices& choices) {
  prepared_conversion prepared;
  prepared.plan = make_column_plan(series->files.front().input.header, table, warnings,
                                   choices.columns, series->files.front().name);
  merged_input merged = prepare_merged_input(std::move(series), choices.window,
                                             choices.format.time == time_column::iso, warnings);
  prepared.input = std::move(merged.input);
  prepared.range = std::move(merged.range);
  return prepared;
}

bool write_conversion(std::FILE* input, std::FILE* out, const std::string& input_file,
                      prepared_conversion prepared, const warning_sink& warnings,
                      const conversion_choices& choices, const rider_factory& rider) {
  const wod_header& header = prepared.input.header;
  const record_range& range = prepared.range;
  const long long records_in_file = prepared.input.records;
  block_sink sink = make_block_sink(out);
  write_csv_header(sink, input_file, header, prepared.plan, choices.format,
                   prepared.input.merged_files);
  value_formatter formatter = make_value_formatter(prepared.plan);
  const row_layout layout = make_row_layout(header, prepared.plan, choices.format,
                                            range.test_each_row ? choices.window : time_window{});
  long long to_read = -1;
  if (records_in_file >= 0) {
    const auto left = static_cast<std::uint64_t>(records_in_file) -
                      std::min(range.skip, static_cast<std::uint64_t>(records_in_file));
    to_read = static_cast<long long>(std::min(range.limit, left));
  }
  pipeline_options options;
  options.threads = 1;
  if (choices.threads != 1 && to_read >= 0 &&
      to_read * static_cast<long long>(record_size(header)) >= parallel_input_bytes) {
    options.threads = worker_count(choices.threads);
  }
  const reading_outcome outcome =
      convert_records(input, header, range, layout, formatter, sink, options, to_read, rider);
  const bool written = flush_sink(sink);
  if (outcome.error != 0) {
    throw input_read_failure(input_file, outcome.error);
  }
  if (written) {
    const record_stamps stamps =
        records_in_file >= 0 ? prepared.input.stamps : stamps_of(header, outcome.records);
    warn_of_empty_window(input_file, header, choices.window, stamps,
                         choices.format.time == time_column::iso, warnings,
                         prepared.input.merged_files, range.known_rows);
  }
  return written;
}

bool convert_wod(std::FILE* input, std::FILE* out, const std::string& input_file, bool check_length,
                 const channel_table& table, const warning_sink& warnings,
                 const conversion_choices& choices) {
  return write_conversion(
      input, out, input_file,
      prepare_conversion(input, input_file, check_length, table, warnings, choices), warnings,
      choices);
}

}  // namespace kalvero
