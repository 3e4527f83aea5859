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

// How the engine runs: its workers, and how a caller stops it.
struct pipeline_options {
  std::size_t threads = 1;  // workers asked; 1: no thread is started; 0: as many as the
                            // processors allow (never more, whatever is asked)
  // Starts a thread; empty: std::jthread. Tests give one that fails. A thread
  // that cannot be started is not a failure: the run goes on with fewer.
  std::function<std::jthread(std::function<void()>)> start_thread;
  // Set by another thread to stop a read early (a Python Ctrl-C): looked at
  // between blocks.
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
// threads (the caller's one of them; where no more can be had, fewer;
// options.start_thread starts them). The first exception thrown is rethrown
// here once all are done.
void share_out(std::size_t items, std::size_t threads, const std::function<void(std::size_t)>& each,
               const pipeline_options& options = {});

// Workers for threads asked (0: as many as the processors): more workers
// than processors only take turns, so never more than there are.
std::size_t worker_count(std::size_t threads);

// A --threads value as every front end checks it: a whole number from 1 to
// max_threads in decimal digits; throws a usage failure "Invalid thread count
// TEXT: ..." otherwise.
std::size_t parse_thread_count(const std::string& text);

// Whole records as read, handed to a consumer: all in the window, their
// stamps following by the interval (wrapping modulo 2^32).
struct record_block {
  const unsigned char* records = nullptr;  // count records of record_size bytes
  std::size_t count = 0;
  std::uint64_t first = 0;  // the number of its first record among those read, from 0
  std::uint32_t stamp = 0;  // its first record's; the others' follow by the interval
  // The record read just before its first, where a consumer asks for it
  // (wants_record_before) and there is one (none before the first record,
  // or where it could not be read again), and that record's stamp.
  const unsigned char* before = nullptr;
  std::uint32_t before_stamp = 0;
};

// How the engine reads: its workers and the records of a block.
struct engine_choice {
  std::size_t workers = 1;
  std::size_t block_records = 1;
};

// What a run does with the blocks of records it reads: one consumer of the
// engine per analysis (the rows' text, the statistics, the limit check, the
// arrays). It keeps one typed result per block in flight, in slots the
// engine numbers: start before the first block, process a block into a slot
// on any worker (several at once), deliver each slot in block order, one at
// a time, on one thread.
struct block_consumer {
  // Before the first block: how the engine reads, and the slots it keeps.
  std::function<void(const engine_choice& choice, std::size_t slots)> start;
  std::function<void(const record_block& block, std::size_t slot, std::size_t worker)> process;
  // False stops the reading. May be empty.
  std::function<bool(std::size_t slot)> deliver;
  // What it asks of the engine's choice of blocks and workers.
  std::size_t result_bytes_per_record = 0;  // its result's bytes, where they are large (text)
  std::size_t block_bytes = 0;              // the most record bytes a block should hold; 0: any
  // Blocks of a power of two records (unless one block holds the whole
  // input): those of a file written in chunks of such a size each hold whole
  // chunks.
  bool power_of_two_blocks = false;
  // Each block handed with the record read just before it (record_block::before).
  bool wants_record_before = false;
  // The input from which workers pay for it (none: it asks for none), and the
  // least input a worker pays for when their number is left to choose (0:
  // any; none: it asks nothing).
  std::uint64_t parallel_bytes = UINT64_MAX;
  std::uint64_t worker_bytes = UINT64_MAX;
};

// Where the records come from: the window's pieces of the input, read with
// pread from each piece's descriptor, or, from a stream, in turn.
struct record_reading {
  std::size_t record_size = 0;
  std::uint16_t interval = 0;
  piece_source pieces;
  std::FILE* stream = nullptr;   // set: the pieces are read from it in turn, skipping between
  long long known_records = -1;  // what the pieces hold, where known
};

// The reading of a range's records: with pread from their descriptors, or
// from the stream, when it is one.
record_reading reading_for(const wod_header& header, const record_range& range,
                           std::FILE* stream = nullptr);

// The workers and block size for the consumers of one pass over the reading,
// from the threads asked (0: as the processors allow): workers where the
// input is long enough to pay for them, blocks that keep the results within
// the engine's memory and a core's cache.
engine_choice choose_engine(const record_reading& reading, std::size_t threads,
                            const std::vector<const block_consumer*>& consumers);

struct reading_outcome {
  std::uint64_t records = 0;          // whole records read and handed on, in order
  int error = 0;                      // errno of a failed read, which ended the records
  bool cut_short = false;             // a file held fewer records than its pieces
  const std::string* file = nullptr;  // the file that failed, where a piece names it
  std::uint64_t stream_records = 0;   // the records a stream held, read to its end
};

// Reads the records of the pieces in blocks of whole records, none of which
// holds a record on both sides of a multiple of the block size (counted among
// the records read), and hands each to every consumer: processed by the choice's workers (the
// calling thread one of them), delivered in record order. A read error, or a file shorter than its
// pieces, ends the records like the end of a stream; the blocks before it are delivered. A stream
// is read to its end. A thread that cannot be started leaves its share to the others. Returns
// false, having read nothing, when the buffers (or a consumer's slots) cannot be had. What a stage
// throws reaches the caller once every thread has stopped.
bool read_record_blocks(const record_reading& reading,
                        const std::vector<const block_consumer*>& consumers,
                        const engine_choice& choice, const pipeline_options& options,
                        reading_outcome& outcome);

}  // namespace kalvero
