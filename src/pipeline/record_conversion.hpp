#pragma once

#include <cstdio>

#include "csv/block_sink.hpp"
#include "csv/csv_layout.hpp"
#include "csv/value_formatter.hpp"
#include "pipeline/record_pipeline.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// Below this many bytes of records a conversion stays on one thread: starting
// threads and filling text tables would cost more than they save.
inline constexpr long long parallel_input_bytes = 1LL << 20;

// Converts every whole record after the header into rows in sink, in file
// order. With more than one thread and a long regular file, blocks of records
// are read, formatted and written in order by workers (run_block_pipeline);
// the bytes written are the same either way. Stops
// at the first failed write (sink.failed); a read error ends the records like
// the end of the file (the caller tests ferror). Where the time stamps of a
// regular file do not wrap, the records outside the layout's window are not
// read at all. Returns how many whole records the input holds after the
// header (of a stream, those up to where the reading ended).
std::uint64_t convert_records(std::FILE* input, const wod_header& header, const row_layout& layout,
                              value_formatter& formatter, block_sink& sink,
                              const pipeline_options& options);

// Whether any of records records from the header's start is in the window.
bool window_holds_record(const wod_header& header, const time_window& window,
                         std::uint64_t records);

// The records to convert: skip whole records first, then read at most limit.
struct record_span {
  std::uint64_t skip = 0;
  std::uint64_t limit = UINT64_MAX;
};

// The span of the window's records in a file of records whole records, or
// all of them when the time stamps wrap (each is then tested as printed).
record_span window_span(const wod_header& header, const time_window& window, std::uint64_t records);

// Where the records of input stand, for every front end: how many whole
// records follow the header (-1: not a regular file, whose length is not
// known), the window's span in them, and how many of them will be read. A
// regular file is moved past the records before the window.
struct records_ahead {
  long long records = -1;
  record_span span;
  long long to_read = -1;
};
records_ahead locate_window(std::FILE* input, const wod_header& header, const time_window& window);

// The time stamp of the record after skipped records; unsigned, so that it
// wraps modulo 2^32 as the stamps do.
std::uint32_t first_time_stamp(const wod_header& header, std::uint64_t skipped);

// Workers for threads asked (0: as many as the processors): more workers
// than processors only take turns, so never more than there are.
std::size_t worker_count(std::size_t threads);

// The same on the calling thread alone: the reference the pipeline must match.
// The input stands span.skip records in (the first time stamp is theirs past),
// and at most span.limit records are read; returns how many were.
std::uint64_t convert_records_serially(std::FILE* input, const wod_header& header,
                                       const row_layout& layout, value_formatter& formatter,
                                       block_sink& sink, const record_span& span = {});

// The pipeline itself, whatever the input's length (tests call it directly);
// on this thread alone when no pipeline can be had.
void convert_records_in_parallel(std::FILE* input, const wod_header& header,
                                 const row_layout& layout, value_formatter& formatter,
                                 block_sink& sink, const pipeline_options& options,
                                 long long expected_records, const record_span& span = {});

}  // namespace kalvero
