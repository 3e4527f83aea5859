#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// What the pipeline does with blocks of records, and nothing else.
struct block_stages {
  std::size_t record_size = 0;              // bytes of one record
  std::size_t block_records = 0;            // records in a block, the last may have fewer
  std::size_t text_capacity = 0;            // room for the text of one block
  std::uint64_t record_limit = UINT64_MAX;  // records to read at most
  // The text of count whole records, the first being record number first
  // (from 0), into text; returns its length. Runs on several threads at once.
  std::function<std::size_t(const unsigned char* records, std::size_t count, std::uint64_t first,
                            char* text)>
      format;
  // Writes one block's text; false stops the run. Called in block order, on
  // one thread.
  std::function<bool(const char* text, std::size_t size)> write;
};

// Reads input block by block to its end (or a read error, told by ferror, or
// the record limit) with options.threads workers, the calling thread one of
// them: each reads a block in turn, formats it, and writes it in block order.
// A thread that cannot be started leaves its share to the others. Returns
// false, having read nothing, when the buffers cannot be had: the caller then
// converts on its own. What a stage throws reaches the caller once every
// thread has stopped.
bool run_block_pipeline(std::FILE* input, const block_stages& stages,
                        const pipeline_options& options);

}  // namespace kalvero
