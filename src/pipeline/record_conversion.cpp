#include "pipeline/record_conversion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "csv/csv_layout.hpp"

namespace kalvero {

namespace {

constexpr std::size_t input_block_size = std::size_t{1} << 16;
// Blocks between threads are large: every hand-over costs a wake-up, which is
// dear on virtual machines. What one block's rows may take at most (also what
// one write moves), the most raw bytes in one block, and the memory all blocks
// in flight may take together.
constexpr std::size_t output_block_budget = std::size_t{1} << 21;
constexpr std::size_t input_block_budget = std::size_t{1} << 20;
constexpr std::size_t slot_memory_budget = std::size_t{24} << 20;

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

}  // namespace

void convert_records_serially(std::FILE* input, const wod_header& header,
                              value_formatter& formatter, block_sink& sink) {
  const std::size_t record_size = 2 * std::size_t{header.channel_count};
  const std::size_t block_records = std::max<std::size_t>(1, input_block_size / record_size);
  const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(block_records * record_size);
  const std::size_t row_room = row_length_bound(formatter) + 16;
  const std::size_t rows_per_reserve = std::max<std::size_t>(1, sink.capacity / row_room);
  // Unsigned, so that the time stamp wraps modulo 2^32 without overflow.
  std::uint32_t time_stamp = static_cast<std::uint32_t>(header.start_time);
  long long rows = 0;
  bool tables_tried = formatter.cache != nullptr;
  // Stops early once the output has failed: nothing more could be written.
  while (!sink.failed) {
    const std::size_t records = read_record_block(input, record_size, block_records, bytes.get());
    for (std::size_t done = 0; done < records && !sink.failed;) {
      if (!tables_tried && text_tables_pay(rows, false)) {
        attach_text_tables(formatter);
        tables_tried = true;
      }
      const std::size_t count = std::min(records - done, rows_per_reserve);
      char* const out = reserve_text(sink, count * row_room);
      commit_text(sink, format_csv_rows_filling(formatter, bytes.get() + done * record_size, count,
                                                time_stamp, header.interval, out));
      time_stamp += static_cast<std::uint32_t>(count) * header.interval;
      rows += static_cast<long long>(count);
      done += count;
    }
    if (records < block_records) {
      break;  // end of file or read error
    }
  }
}

void convert_records_in_parallel(std::FILE* input, const wod_header& header,
                                 value_formatter& formatter, block_sink& sink,
                                 const pipeline_options& options, long long expected_records) {
  // The header block goes first, from this thread.
  if (!flush_sink(sink)) {
    return;
  }
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  if (options.text_tables == pipeline_options::tables::on ||
      (options.text_tables == pipeline_options::tables::automatic &&
       text_tables_pay(expected_records, true))) {
    // Filled completely before any worker reads them.
    attach_text_tables(formatter);
    fill_tables_in_parts(formatter, options, threads);
  }
  block_stages stages;
  stages.record_size = 2 * std::size_t{header.channel_count};
  const std::size_t row_bound = row_length_bound(formatter);
  stages.block_records =
      options.block_records > 0
          ? options.block_records
          : std::max<std::size_t>(1, std::min(input_block_budget / stages.record_size,
                                              output_block_budget / row_bound));
  stages.text_capacity = stages.block_records * row_bound + 64;
  const std::size_t slot_bytes = stages.block_records * stages.record_size + stages.text_capacity;
  pipeline_options chosen = options;
  if (chosen.slots == 0) {
    chosen.slots =
        std::min(2 * threads + 2, std::max<std::size_t>(3, slot_memory_budget / slot_bytes));
  }
  const value_formatter& filled = formatter;
  const std::uint32_t start = static_cast<std::uint32_t>(header.start_time);
  const std::uint16_t interval = header.interval;
  stages.format = [&filled, start, interval](const unsigned char* records, std::size_t count,
                                             std::uint64_t first, char* text) {
    const std::uint32_t time_stamp = start + static_cast<std::uint32_t>(first) * interval;
    return static_cast<std::size_t>(
        format_csv_rows(filled, records, count, time_stamp, interval, text) - text);
  };
  stages.write = [&sink](const char* text, std::size_t size) {
    return write_block(sink, text, size);
  };
  if (!run_block_pipeline(input, stages, chosen)) {
    convert_records_serially(input, header, formatter, sink);
  }
}

void convert_records(std::FILE* input, const wod_header& header, value_formatter& formatter,
                     block_sink& sink, const pipeline_options& options) {
  if (options.threads != 1) {
    struct stat status {};
    const long position = std::ftell(input);
    if (fstat(fileno(input), &status) == 0 && S_ISREG(status.st_mode) && position >= 0 &&
        status.st_size - position >= parallel_input_bytes) {
      pipeline_options chosen = options;
      if (chosen.threads == 0) {
        chosen.threads = std::min(available_processors(), max_default_threads);
      }
      const long long records = (status.st_size - position) / (2LL * header.channel_count);
      if (chosen.threads > 1) {
        convert_records_in_parallel(input, header, formatter, sink, chosen, records);
        return;
      }
    }
  }
  convert_records_serially(input, header, formatter, sink);
}

}  // namespace kalvero
