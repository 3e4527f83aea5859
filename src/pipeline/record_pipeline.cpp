#include "pipeline/record_pipeline.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "wod/wod_reader.hpp"

namespace kalvero {

std::size_t cgroup_processors(const std::string& root) {
  long long quota = 0;
  long long period = 0;
  if (std::FILE* v2 = std::fopen((root + "/cpu.max").c_str(), "r")) {
    char first[32] = {};
    const int got = std::fscanf(v2, "%31s %lld", first, &period);
    std::fclose(v2);
    if (got != 2 || std::strcmp(first, "max") == 0 || period <= 0) {
      return 0;
    }
    quota = std::strtoll(first, nullptr, 10);
  } else {
    std::FILE* v1_quota = std::fopen((root + "/cpu/cpu.cfs_quota_us").c_str(), "r");
    std::FILE* v1_period = std::fopen((root + "/cpu/cpu.cfs_period_us").c_str(), "r");
    const bool read = v1_quota != nullptr && v1_period != nullptr &&
                      std::fscanf(v1_quota, "%lld", &quota) == 1 &&
                      std::fscanf(v1_period, "%lld", &period) == 1;
    for (std::FILE* file : {v1_quota, v1_period}) {
      if (file != nullptr) {
        std::fclose(file);
      }
    }
    if (!read || period <= 0) {
      return 0;
    }
  }
  return quota <= 0 ? 0 : static_cast<std::size_t>(quota / period + (quota % period != 0 ? 1 : 0));
}

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t count = sched_getaffinity(0, sizeof set, &set) == 0
                          ? static_cast<std::size_t>(CPU_COUNT(&set))
                          : std::max(1u, std::thread::hardware_concurrency());
  if (const std::size_t quota = cgroup_processors("/sys/fs/cgroup"); quota > 0) {
    count = std::min(count, quota);
  }
  return std::max<std::size_t>(count, 1);
}

bool try_start_thread(std::vector<std::jthread>& threads, const pipeline_options& options,
                      std::function<void()> body) {
  try {
    threads.push_back(options.start_thread ? options.start_thread(std::move(body))
                                           : std::jthread(std::move(body)));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

enum class slot_state { free, read, formatted };

// One block on its way: read by the reader, formatted by one worker, written
// by the writer, then free for the reader again.
struct block_slot {
  slot_state state = slot_state::free;
  std::size_t records = 0;
  std::uint64_t first = 0;
  std::unique_ptr<unsigned char[]> bytes;
  std::unique_ptr<char[]> text;
  std::size_t text_size = 0;
};

struct pipeline {
  std::mutex mutex;
  std::condition_variable slot_freed;
  std::condition_variable block_read;
  std::condition_variable block_formatted;
  std::vector<block_slot> slots;
  std::size_t blocks_read = 0;     // blocks handed over by the reader
  std::size_t next_to_format = 0;  // the block the next free worker takes
  bool reading_done = false;       // no block will follow blocks_read
  bool stopped = false;            // a write or a stage failed, or the run unwinds
  std::exception_ptr failure;      // what a thread threw, first only
};

// Every waiting thread is woken to see that the run is over.
void stop_all(pipeline& p) {
  {
    std::lock_guard lock(p.mutex);
    p.stopped = true;
  }
  p.slot_freed.notify_all();
  p.block_read.notify_all();
  p.block_formatted.notify_all();
}

// A thread's body: what it throws is kept for the caller, and the others stop.
template <typename body>
void guarded(pipeline& p, body&& run) {
  try {
    run();
  } catch (...) {
    {
      std::lock_guard lock(p.mutex);
      if (!p.failure) {
        p.failure = std::current_exception();
      }
    }
    stop_all(p);
  }
}

void format_blocks(pipeline& p, const block_stages& stages) {
  for (;;) {
    std::unique_lock lock(p.mutex);
    p.block_read.wait(
        lock, [&] { return p.stopped || p.next_to_format < p.blocks_read || p.reading_done; });
    if (p.stopped || p.next_to_format >= p.blocks_read) {
      return;
    }
    block_slot& slot = p.slots[p.next_to_format++ % p.slots.size()];
    lock.unlock();
    slot.text_size = stages.format(slot.bytes.get(), slot.records, slot.first, slot.text.get());
    lock.lock();
    slot.state = slot_state::formatted;
    lock.unlock();
    p.block_formatted.notify_one();
  }
}

void write_blocks(pipeline& p, const block_stages& stages) {
  for (std::size_t sequence = 0;; ++sequence) {
    block_slot& slot = p.slots[sequence % p.slots.size()];
    std::unique_lock lock(p.mutex);
    p.block_formatted.wait(lock, [&] {
      return p.stopped || (sequence < p.blocks_read && slot.state == slot_state::formatted) ||
             (p.reading_done && sequence >= p.blocks_read);
    });
    if (p.stopped || sequence >= p.blocks_read) {
      return;
    }
    lock.unlock();
    if (!stages.write(slot.text.get(), slot.text_size)) {
      stop_all(p);
      return;
    }
    lock.lock();
    slot.state = slot_state::free;
    lock.unlock();
    p.slot_freed.notify_one();
  }
}

void read_blocks(pipeline& p, std::FILE* input, const block_stages& stages) {
  std::uint64_t first = 0;
  for (std::size_t sequence = 0;; ++sequence) {
    block_slot& slot = p.slots[sequence % p.slots.size()];
    {
      std::unique_lock lock(p.mutex);
      p.slot_freed.wait(lock, [&] { return p.stopped || slot.state == slot_state::free; });
      if (p.stopped) {
        break;
      }
    }
    // A free slot belongs to the reader alone.
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(stages.block_records, stages.record_limit - first));
    slot.records = read_record_block(input, stages.record_size, wanted, slot.bytes.get());
    slot.first = first;
    first += slot.records;
    const bool ended = slot.records < wanted || first == stages.record_limit;
    {
      std::lock_guard lock(p.mutex);
      slot.state = slot_state::read;
      p.blocks_read = sequence + 1;
      p.reading_done = ended;
    }
    // One block for one worker; the end concerns them all.
    if (ended) {
      p.block_read.notify_all();
    } else {
      p.block_read.notify_one();
    }
    p.block_formatted.notify_one();
    if (ended) {
      return;
    }
  }
  std::lock_guard lock(p.mutex);
  p.reading_done = true;
}

// Stops the threads of a run that ends early before they are destroyed: a
// thread still waiting for a block would otherwise be joined for ever.
struct stop_on_unwind {
  pipeline& p;
  bool finished = false;
  ~stop_on_unwind() {
    if (!finished) {
      stop_all(p);
    }
  }
};

}  // namespace

bool run_block_pipeline(std::FILE* input, const block_stages& stages,
                        const pipeline_options& options) {
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  const std::size_t slot_count = std::max<std::size_t>(2, options.slots);
  pipeline p;
  // Every buffer is taken before any thread starts.
  try {
    p.slots.resize(slot_count);
    for (block_slot& slot : p.slots) {
      slot.bytes = std::make_unique_for_overwrite<unsigned char[]>(stages.block_records *
                                                                   stages.record_size);
      slot.text = std::make_unique_for_overwrite<char[]>(stages.text_capacity);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  bool parallel = false;
  {
    std::vector<std::jthread> running;
    running.reserve(threads + 1);
    stop_on_unwind stopper{p};
    if (try_start_thread(running, options,
                         [&p, &stages] { guarded(p, [&] { write_blocks(p, stages); }); })) {
      for (std::size_t i = 0; i < threads; ++i) {
        if (!try_start_thread(running, options,
                              [&p, &stages] { guarded(p, [&] { format_blocks(p, stages); }); })) {
          break;
        }
      }
    }
    // The writer and at least one worker make a pipeline; with less, the
    // threads started are told that no block comes.
    parallel = running.size() >= 2;
    if (parallel) {
      read_blocks(p, input, stages);
    } else {
      std::lock_guard lock(p.mutex);
      p.reading_done = true;
    }
    p.block_read.notify_all();
    p.block_formatted.notify_all();
    stopper.finished = true;
  }
  if (p.failure) {
    std::rethrow_exception(p.failure);
  }
  return parallel;
}

}  // namespace kalvero
