/*
 * Turns fixed-size binary records into CSV rows, either in one loop on the calling thread or
 * through a block pipeline with several workers. The window is first worked out as a span of
 * record numbers, and a regular file is moved past the records before it. Both ways of converting
 * therefore start at the stream's current position and use the span's skip just to work out the
 * first time stamp. The pipeline's workers share one formatter, so its text tables are filled
 * before they start, whereas the serial loop may attach tables midway.
 */
#include "pipeline/record_conversion.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "csv/csv_layout.hpp"

namespace kalvero {

namespace {

constexpr std::size_t input_block_size = std::size_t{1} << 16;
// What one block's rows may take at most (also what one write moves): large,
// since every turn costs a wake-up, which is dear on virtual machines, yet
// small enough to be still in the core's cache when the same worker writes it;
// and the memory all workers' blocks may take together.
constexpr std::size_t output_block_budget = std::size_t{1} << 20;
constexpr std::size_t worker_memory_budget = std::size_t{24} << 20;
// What is read ahead to see which counts the text tables need.
constexpr std::size_t sample_bytes = std::size_t{4} << 20;
// Read in pieces: a sample whose counts cover every count already stops early.
constexpr std::size_t sample_piece_bytes = std::size_t{256} << 10;

// Fills the text tables in parts, one thread each where a thread can be had;
// the parts no thread took are filled here.
void fill_tables_in_parts(value_formatter& formatter, const pipeline_options& options,
                          std::size_t parts) {
  // The threads are joined when this vector goes out of scope, so every part is filled on return.
  // Room is reserved first because a push_back that failed after its thread had started would have
  // that part filled a second time.
  std::vector<std::jthread> fillers;
  fillers.reserve(parts);
  std::size_t part = 0;
  // The last part is left to this thread. With 4 parts and the third start failing, threads take
  // parts 0 and 1 and this thread fills 2 and 3.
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

}  // namespace

std::uint32_t first_time_stamp(const wod_header& header, std::uint64_t skipped) {
  // Cutting skipped to 32 bits loses nothing, as the product is taken modulo 2^32 anyway. From
  // 2147483640 by 10, two records on gives 2147483660, which prints as -2147483636.
  return static_cast<std::uint32_t>(header.start_time) +
         static_cast<std::uint32_t>(skipped) * header.interval;
}

std::size_t worker_count(std::size_t threads) {
  const std::size_t processors = available_processors();
  return threads == 0 ? processors : std::min(threads, processors);
}

// The input must stand just after the header, since records are counted from its current position.
records_ahead locate_window(std::FILE* input, const wod_header& header, const time_window& window) {
  records_ahead ahead;
  const long long record_size = 2LL * header.channel_count;
  struct stat status {};
  const off_t position = ftello(input);
  if (fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode) || position < 0 ||
      status.st_size < position) {
    return ahead;
  }
  // Division drops an unfinished record at the end: 100 bytes of 8-byte records count as 12.
  ahead.records = (status.st_size - position) / record_size;
  const auto records = static_cast<std::uint64_t>(ahead.records);
  ahead.span = window_span(header, window, records);
  // Past the records before the window without reading them.
  if (ahead.span.skip > 0 &&
      fseeko(input, static_cast<off_t>(ahead.span.skip) * record_size, SEEK_CUR) != 0) {
    // The position has not moved, so the span goes back to all records and the window is left to
    // the test of each row.
    ahead.span = record_span{};
  }
  // The inner min keeps the unsigned subtraction from wrapping when skip exceeds the record count.
  ahead.to_read = static_cast<long long>(
      std::min<std::uint64_t>(ahead.span.limit, records - std::min(ahead.span.skip, records)));
  return ahead;
}

record_span window_span(const wod_header& header, const time_window& window,
                        std::uint64_t records) {
  record_span span;
  // With no records, records - 1 below would wrap.
  if (!window.limited() || records == 0) {
    return span;
  }
  const std::int64_t start = header.start_time;
  const std::int64_t interval = header.interval;
  const std::int64_t last = start + static_cast<std::int64_t>(records - 1) * interval;
  if (last > INT32_MAX) {
    return span;  // the stamps wrap: each record is tested as printed
  }
  std::int64_t first_in = 0;
  std::int64_t last_in = static_cast<std::int64_t>(records) - 1;
  // All stamps are equal here, so the window takes all records or none, and the divisions below
  // would be by zero.
  if (interval == 0) {
    if (start < window.begin || start > window.end) {
      last_in = -1;
    }
  } else {
    if (window.begin > start) {
      // Rounded up to the first stamp not before the window. With start 1000, interval 10 and
      // window 1005 to 1042, first_in is 14 / 10 = 1 (stamp 1010) and last_in is 42 / 10 = 4
      // (stamp 1040): skip 1, limit 4.
      first_in = (window.begin - start + interval - 1) / interval;
    }
    if (window.end < last) {
      // The end before start needs its own case: division truncates toward zero, so -5 / 10 would
      // give 0 and keep the first record.
      last_in = window.end < start ? -1 : (window.end - start) / interval;
    }
  }
  // Also reached when the window begins after the last stamp, as first_in then lies past the last
  // record.
  if (first_in > last_in) {
    span.skip = records;
    span.limit = 0;
    return span;
  }
  span.skip = static_cast<std::uint64_t>(first_in);
  span.limit = static_cast<std::uint64_t>(last_in - first_in + 1);
  return span;
}

std::uint64_t convert_records_serially(std::FILE* input, const wod_header& header,
                                       const row_layout& layout, value_formatter& formatter,
                                       block_sink& sink, const record_span& span) {
  const std::size_t record_size = 2 * std::size_t{header.channel_count};
  const std::size_t block_records = std::max<std::size_t>(1, input_block_size / record_size);
  const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(block_records * record_size);
  const std::size_t row_room = row_length_bound(formatter) + 16;
  // One reservation stays within the sink's capacity, except where a single row needs more.
  const std::size_t rows_per_reserve = std::max<std::size_t>(1, sink.capacity / row_room);
  std::uint32_t time_stamp = first_time_stamp(header, span.skip);
  long long rows = 0;
  // A formatter that comes with a cache keeps it; otherwise tables are attached at most once, when
  // the rows so far make them pay.
  bool tables_tried = formatter.cache != nullptr;
  std::uint64_t remaining = span.limit;
  std::uint64_t read = 0;
  // Stops early once the output has failed: nothing more could be written.
  while (!sink.failed && remaining > 0) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_records, remaining));
    const std::size_t records = read_record_block(input, record_size, wanted, bytes.get());
    remaining -= records;
    read += records;
    for (std::size_t done = 0; done < records && !sink.failed;) {
      if (!tables_tried && text_tables_pay(rows, false)) {
        attach_text_tables(formatter);
        tables_tried = true;
      }
      const std::size_t count = std::min(records - done, rows_per_reserve);
      char* const out = reserve_text(sink, count * row_room);
      commit_text(sink, format_csv_rows_filling(layout, formatter, bytes.get() + done * record_size,
                                                count, time_stamp, header.interval, out));
      // Advances by records taken, not rows printed, so rows left out by the window still count in
      // the stamps.
      time_stamp += static_cast<std::uint32_t>(count) * header.interval;
      rows += static_cast<long long>(count);
      done += count;
    }
    if (records < wanted) {
      break;  // end of file or read error
    }
  }
  // Counts records read, which may exceed those formatted if the sink failed within a block.
  return read;
}

void convert_records_in_parallel(std::FILE* input, const wod_header& header,
                                 const row_layout& layout, value_formatter& formatter,
                                 block_sink& sink, const pipeline_options& options,
                                 long long expected_records, const record_span& span) {
  // The header block goes first, from this thread.
  if (!flush_sink(sink)) {
    return;
  }
  // At least 1, because the memory budget is divided by it below.
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  if (options.text_tables == pipeline_options::tables::on ||
      (options.text_tables == pipeline_options::tables::automatic &&
       text_tables_pay(expected_records, true))) {
    // Filled completely before any worker reads them, near the counts that
    // the first records hold (read aside, the stream's position unchanged).
    attach_text_tables(formatter);
    const std::size_t record_size = 2 * std::size_t{header.channel_count};
    const std::size_t sample_records = std::max<std::size_t>(1, sample_bytes / record_size);
    const std::size_t piece_records = std::max<std::size_t>(1, sample_piece_bytes / record_size);
    const auto piece = std::make_unique_for_overwrite<unsigned char[]>(piece_records * record_size);
    sample_ranges ranges = start_sample_ranges(formatter);
    // A negative position skips the sampling, and the tables are then filled from the starting
    // ranges alone.
    off_t at = ftello(input);
    for (std::size_t seen = 0; at >= 0 && seen < sample_records;) {
      const std::size_t wanted = std::min(piece_records, sample_records - seen);
      const ssize_t got = pread(fileno(input), piece.get(), wanted * record_size, at);
      // A short read may end inside a record. Just the whole ones count, and the offset moves by
      // those, so the cut one is read again; an error or the end gives 0 and stops the sampling.
      const std::size_t records = got > 0 ? static_cast<std::size_t>(got) / record_size : 0;
      if (records == 0 || widen_sample_ranges(ranges, formatter, layout, piece.get(), records)) {
        break;
      }
      seen += records;
      at += static_cast<off_t>(records * record_size);
    }
    fill_near_sample(formatter, ranges);
    fill_tables_in_parts(formatter, options, threads);
  }
  block_stages stages;
  stages.record_size = 2 * std::size_t{header.channel_count};
  const std::size_t row_bound = row_length_bound(formatter);
  // Each worker's block within its share of the memory budget, and no larger
  // than a core's cache holds well.
  const std::size_t text_budget =
      std::min(output_block_budget, worker_memory_budget / (buffers_per_worker(threads) * threads));
  // A size set in the options is used as it is. Otherwise the records may take half the text
  // budget and their longest rows all of it: with 1 MiB, 8-byte records and rows of up to 100
  // bytes, that is the smaller of 65536 and 10485.
  stages.block_records =
      options.block_records > 0
          ? options.block_records
          : std::max<std::size_t>(
                1, std::min(text_budget / 2 / stages.record_size, text_budget / row_bound));
  stages.text_capacity = stages.block_records * row_bound + 64;
  stages.record_limit = span.limit;
  // Workers share the formatter, so they get it const and use format_csv_rows, not the filling
  // variant of the serial loop.
  const value_formatter& filled = formatter;
  const std::uint32_t start = first_time_stamp(header, span.skip);
  const std::uint16_t interval = header.interval;
  stages.format = [&layout, &filled, start, interval](const unsigned char* records,
                                                      std::size_t count, std::uint64_t first,
                                                      char* text) {
    // Each block works out its stamp from its own first record, counted after the skipped ones, so
    // blocks can be formatted in any order.
    const std::uint32_t time_stamp = start + static_cast<std::uint32_t>(first) * interval;
    return static_cast<std::size_t>(
        format_csv_rows(layout, filled, records, count, time_stamp, interval, text) - text);
  };
  stages.write = [&sink](const char* text, std::size_t size) {
    return write_block(sink, text, size);
  };
  if (!run_block_pipeline(input, stages, options)) {
    // Continues from the stream's current position, so it relies on a pipeline that returned false
    // having taken nothing from the stream.
    convert_records_serially(input, header, layout, formatter, sink, span);
  }
}

std::uint64_t convert_records(std::FILE* input, const wod_header& header, const row_layout& layout,
                              value_formatter& formatter, block_sink& sink,
                              const pipeline_options& options) {
  const records_ahead ahead = locate_window(input, header, layout.window);
  // The threshold is tested against the window's records, not the whole file: a narrow window in a
  // long file stays on one thread.
  if (options.threads != 1 && ahead.records >= 0 &&
      ahead.to_read * 2LL * header.channel_count >= parallel_input_bytes) {
    pipeline_options chosen = options;
    chosen.threads = worker_count(options.threads);
    if (chosen.threads > 1) {
      convert_records_in_parallel(input, header, layout, formatter, sink, chosen, ahead.to_read,
                                  ahead.span);
      // The count for the whole file, including records outside the window.
      return static_cast<std::uint64_t>(ahead.records);
    }
  }
  const std::uint64_t read =
      convert_records_serially(input, header, layout, formatter, sink, ahead.span);
  // A stream has skip 0, so this is what was read.
  return ahead.records >= 0 ? static_cast<std::uint64_t>(ahead.records) : ahead.span.skip + read;
}

bool window_holds_record(const wod_header& header, const time_window& window,
                         std::uint64_t records) {
  if (records == 0) {
    return false;
  }
  const record_span span = window_span(header, window, records);
  // A computed limit is at most records, so UINT64_MAX with a limited window marks stamps that
  // wrap.
  if (span.limit != UINT64_MAX || !window.limited()) {
    return span.limit > 0;
  }
  // The stamps wrap: each is tested as printed, as the rows are.
  std::uint32_t stamp = static_cast<std::uint32_t>(header.start_time);
  for (std::uint64_t r = 0; r < records; ++r, stamp += header.interval) {
    // Stamps past INT32_MAX turn negative here, so a window of negative times can match them.
    const auto printed = static_cast<std::int32_t>(stamp);
    if (printed >= window.begin && printed <= window.end) {
      return true;
    }
  }
  return false;
}

}  // namespace kalvero
