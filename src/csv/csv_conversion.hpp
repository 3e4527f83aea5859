#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "calibration/channel_table.hpp"
#include "common/failure.hpp"
#include "csv/block_sink.hpp"
#include "csv/csv_rows.hpp"
#include "format/value_formatter.hpp"
#include "merge/merged_series.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "wod/wod_input.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// Below this many bytes of records a conversion stays on one thread: starting
// threads and filling text tables would cost more than they save.
inline constexpr long long parallel_input_bytes = 1LL << 20;

// What a conversion writes of the records, and how.
struct conversion_choices {
  column_choice columns;
  csv_format format;
  time_window window;
  std::size_t threads = 1;  // for a long input; 1: the calling thread alone; 0: as the
                            // processors allow
};

// What a conversion settles before it writes anything: the header accepted,
// every option resolved against the file, and which of its records are read.
struct prepared_conversion {
  accepted_input input;
  column_plan plan;
  record_range range;
};

// Reads and accepts the header, resolves the columns and the window. Throws
// run_failure when the header is rejected or a picked channel is not in the
// file.
prepared_conversion prepare_conversion(std::FILE* input, const std::string& input_file,
                                       bool check_length, const channel_table& table,
                                       const warning_sink& warnings,
                                       const conversion_choices& choices);

// The same for a merged series: the columns resolved against its first file
// (every file has the same channels), then the records kept in the window,
// with the warnings of overlaps that differ and of gaps.
prepared_conversion prepare_merged_conversion(std::shared_ptr<const merged_series> series,
                                              const channel_table& table,
                                              const warning_sink& warnings,
                                              const conversion_choices& choices);

// Writes the CSV of the prepared input's records to out, and warns of a
// window that holds no record. Throws run_failure when the input cannot be
// read; returns false if a write to out came up short.
// A rider (the limit check) goes along the same pass over the records.
bool write_conversion(std::FILE* input, std::FILE* out, const std::string& input_file,
                      prepared_conversion prepared, const warning_sink& warnings,
                      const conversion_choices& choices, const rider_factory& rider = {});

// Both in turn.
bool convert_wod(std::FILE* input, std::FILE* out, const std::string& input_file, bool check_length,
                 const channel_table& table, const warning_sink& warnings,
                 const conversion_choices& choices = {});

// The rows of the records the input holds from its position (at most
// range.limit), into sink, with exactly options.threads workers: one fills
// the text tables as it meets counts; more read tables filled beforehand near
// the counts of the first records (read aside with pread, never past the
// records to convert). expected_records (-1: not known) chooses whether
// tables pay. The bytes are the same at every thread count. Stops at the
// first failed write (sink.failed).
reading_outcome convert_records(std::FILE* input, const wod_header& header,
                                const record_range& range, const row_layout& layout,
                                value_formatter& formatter, block_sink& sink,
                                const pipeline_options& options, long long expected_records,
                                const rider_factory& rider = {});

}  // namespace kalvero
