#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plan/time_window.hpp"
#include "wod/record_pieces.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// How the records are converted; zero fields are chosen from the input.
struct pipeline_options {
  std::size_t threads = 1;        // workers; 1: no thread is started; 0: as many as the
                                  // processors allow (never more, whatever is asked)
  std::size_t block_records = 0;  // records handed to a thread at a time
  enum class tables { automatic, on, off } text_tables = tables::automatic;
  // Starts a thread; empty: std::jthread. Tests give one that fails. A thread
  // that cannot be started is not a failure: the run goes on with fewer.
  std::function<std::jthread(std::function<void()>)> start_thread;
  // Set by another thread to stop a read of arrays early (a Python Ctrl-C):
  // looked at between blocks.
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr std::size_t max_threads = 64;

// Each worker's buffers for blocks: while its blocks wait to be written it
// formats into the next. On two processors every worker also writes, and a
// third buffer keeps it formatting while the other writes two of its blocks;
// with more, idle workers are many, and memory goes further in two.
inline std::size_t buffers_per_worker(std::size_t workers) {
  return workers <= 2 ? 3 : 2;
}

// The processors this process may run on: its affinity mask, and any cgroup
// CPU quota; at least 1.
std::size_t available_processors();

// The CPU quota of the cgroup mounted at root (cgroup v2's cpu.max, else v1's
// cpu/cpu.cfs_quota_us and cpu.cfs_period_us) in whole processors, rounded up;
// 0 when there is none.
std::size_t cgroup_processors(const std::string& root);

// Starts body on a new thread and keeps it in threads; false when the system
// has no thread (or no memory for one) to give.
bool try_start_thread(std::vector<std::jthread>& threads, const pipeline_options& options,
                      std::function<void()> body);

// Calls each(i) for every i below items, shared out among at most threads
// threads (the caller's one of them; where no more can be had, fewer). The
// first exception thrown is rethrown here once all are done.
void share_out(std::size_t items, std::size_t threads,
               const std::function<void(std::size_t)>& each);

// Workers for threads asked (0: as many as the processors): more workers
// than processors only take turns, so never more than there are.
std::size_t worker_count(std::size_t threads);

// A --threads value as every front end checks it: a whole number from 1 to
// max_threads in decimal digits; throws a usage failure "Invalid thread count
// TEXT: ..." otherwise.
std::size_t parse_thread_count(const std::string& text);

// Whole records as read, handed to a consumer.
struct record_block {
  const unsigned char* records = nullptr;  // count records of record_size bytes
  std::size_t count = 0;
  std::uint64_t first = 0;  // the number of its first record among those read, from 0
  std::uint32_t stamp = 0;  // its first record's; the others' follow by the interval
};

// What a run does with the blocks of records it reads, and nothing else: the
// CSV text, the arrays and the statistics are consumers of one engine.
struct block_consumer {
  std::size_t output_capacity = 0;  // room for what process makes of one block
  // On any worker, several at once: what the block becomes (its text, say),
  // into out; returns its size. worker is the worker's number, from 0.
  std::function<std::size_t(const record_block& block, char* out, std::size_t worker)> process;
  // In block order, one at a time, on one thread: each block's output; false
  // stops the reading. May be empty.
  std::function<bool(const char* out, std::size_t size)> deliver;
};

// Makes a consumer for blocks of at most block_records records: what rides
// along another pass over the same records.
using rider_factory = std::function<block_consumer(std::size_t block_records)>;

// Both consumers on one pass: each block processed by main, then by rider,
// into one output (main's, then rider's); delivered to main, then rider.
block_consumer ride_along(const block_consumer& main, const block_consumer& rider);

struct record_reading {
  std::size_t record_size = 0;
  std::size_t block_records = 0;     // records in a block, the last may have fewer
  std::uint64_t skip = 0;            // records passed over first, unread in a regular file
  std::uint64_t limit = UINT64_MAX;  // records to read at most after them
  std::uint32_t first_stamp = 0;     // of the first record read
  std::uint16_t interval = 0;
  // Set: the records are these pieces', and the input, skip and first_stamp
  // are not used; a piece that cannot be read whole is a read failure.
  piece_source pieces;
};

// The reading of a range's records, blocks of block_records.
record_reading reading_for(const wod_header& header, const record_range& range,
                           std::size_t block_records);

struct reading_outcome {
  std::uint64_t records = 0;  // whole records read and handed on, in order
  int error = 0;              // errno of a failed read, which ended the records
};

// Reads the records from the input's position (past reading.skip records), to
// its end or reading.limit,
// in blocks of whole records, and hands each to the consumer: processed by
// options.threads workers (the calling thread one of them), delivered in file
// order. A regular file is read with pread at each block's own offset, never
// past the last record asked for; a stream is read in turn. A read error ends
// the records like the end of the file; the blocks before it are delivered.
// A thread that cannot be started leaves its share to the others. Returns
// false, having read nothing, when the buffers cannot be had. What a stage
// throws reaches the caller once every thread has stopped.
bool read_record_blocks(std::FILE* input, const record_reading& reading,
                        const block_consumer& consumer, const pipeline_options& options,
                        reading_outcome& outcome);

}  // namespace kalvero
