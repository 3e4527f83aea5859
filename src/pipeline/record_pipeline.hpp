#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "csv/csv_writer.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// How the records are converted; zero fields are chosen from the input.
struct pipeline_options {
  std::size_t threads = 1;        // formatting threads; 1: no thread is started; 0: as many as
                                  // the processors allow, up to max_default_threads
  std::size_t block_records = 0;  // records handed to a thread at a time
  std::size_t slots = 0;          // blocks in flight at most
  enum class tables { automatic, on, off } text_tables = tables::automatic;
  // Starts a thread; empty: std::jthread. Tests give one that fails. A thread
  // that cannot be started is not a failure: the run goes on with fewer.
  std::function<std::jthread(std::function<void()>)> start_thread;
};

// Below this many bytes of records a conversion stays on one thread: starting
// threads and filling text tables would cost more than they save.
inline constexpr long long parallel_input_bytes = 1LL << 20;
// The default thread count is capped here: past it the writing, not the
// formatting, sets the pace.
inline constexpr std::size_t max_default_threads = 8;
inline constexpr std::size_t max_threads = 64;

// The processors this process may run on: its affinity mask, and any cgroup
// CPU quota; at least 1.
std::size_t available_processors();

// The CPU quota of the cgroup mounted at root (cgroup v2's cpu.max, else v1's
// cpu/cpu.cfs_quota_us and cpu.cfs_period_us) in whole processors, rounded up;
// 0 when there is none.
std::size_t cgroup_processors(const std::string& root);

// Converts every whole record after the header into rows of writer, in file
// order. With more than one thread and a long regular file, blocks of records
// are formatted by worker threads into buffers of their own and written in
// order by one writer thread while the reading goes on; the bytes written are
// the same either way. Stops at the first failed write (writer.failed); a read
// error ends the records like the end of the file (the caller tests ferror).
void convert_records(std::FILE* input, const wod_header& header, csv_writer& writer,
                     const pipeline_options& options);

// The same on the calling thread alone: the reference the pipeline must match.
void convert_records_serially(std::FILE* input, const wod_header& header, csv_writer& writer);

// The pipeline itself, whatever the input's length (tests call it directly).
void convert_records_in_parallel(std::FILE* input, const wod_header& header, csv_writer& writer,
                                 const pipeline_options& options, long long expected_records);

}  // namespace kalvero
