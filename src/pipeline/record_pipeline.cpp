#include "pipeline/record_pipeline.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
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

// Every worker reads a block (one at a time from the shared stream), formats
// it into one of its buffers, and publishes it. Whoever publishes the next
// block to be written, while no one is writing, becomes the writer and goes on
// writing every block that is ready in order, its own and the others', so the
// writing never waits for a thread to wake. A worker formats its next block
// while its last ones are being written; it waits only when all its buffers
// are still unwritten. On two processors both workers format and write, and
// most blocks are copied out by the core that just wrote them.
struct block_buffer {
  std::unique_ptr<unsigned char[]> bytes;
  std::unique_ptr<char[]> text;
  std::size_t block = 0;
  std::size_t size = 0;
  bool pending = false;             // published and not written yet
  std::condition_variable written;  // its owner waits here for it to be free
};

struct pipeline {
  std::mutex read_mutex;  // the stream, and the counts below it
  std::size_t next_block = 0;
  std::uint64_t records_read = 0;
  bool reading_done = false;

  std::mutex mutex;  // everything below, and each buffer's state
  block_buffer* buffers = nullptr;
  std::size_t buffer_count = 0;
  std::vector<block_buffer*> ready;  // by block number modulo its size
  std::size_t next_to_write = 0;
  bool writing = false;
  std::atomic<bool> stopped{false};  // a write or a stage failed, or the run unwinds
  std::exception_ptr failure;        // what a thread threw, first only
};

// Every waiting thread is woken to see that the run is over.
void stop_all(pipeline& p) {
  std::lock_guard lock(p.mutex);
  p.stopped = true;
  for (std::size_t i = 0; i < p.buffer_count; ++i) {
    p.buffers[i].written.notify_all();
  }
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

// Writes the ready blocks in order, from next_to_write on; lock holds p.mutex.
void write_ready_blocks(pipeline& p, const block_stages& stages,
                        std::unique_lock<std::mutex>& lock) {
  p.writing = true;
  while (!p.stopped) {
    block_buffer* buffer = p.ready[p.next_to_write % p.ready.size()];
    if (buffer == nullptr || !buffer->pending || buffer->block != p.next_to_write) {
      break;
    }
    lock.unlock();
    const bool written = buffer->size == 0 || stages.write(buffer->text.get(), buffer->size);
    lock.lock();
    p.ready[p.next_to_write % p.ready.size()] = nullptr;
    buffer->pending = false;
    ++p.next_to_write;
    if (!written) {
      lock.unlock();
      stop_all(p);
      lock.lock();
      break;
    }
    // Only its owner can be waiting for it.
    buffer->written.notify_one();
  }
  p.writing = false;
}

void work(pipeline& p, std::FILE* input, const block_stages& stages, block_buffer* buffers,
          std::size_t buffer_count) {
  for (std::size_t which = 0;; which = (which + 1) % buffer_count) {
    block_buffer& buffer = buffers[which];
    {
      std::unique_lock lock(p.mutex);
      buffer.written.wait(lock, [&] { return p.stopped || !buffer.pending; });
      if (p.stopped) {
        return;
      }
    }
    std::size_t block = 0;
    std::size_t records = 0;
    std::uint64_t first = 0;
    {
      std::lock_guard lock(p.read_mutex);
      if (p.reading_done || p.stopped) {
        return;
      }
      block = p.next_block++;
      const auto wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(stages.block_records, stages.record_limit - p.records_read));
      records =
          wanted > 0 ? read_record_block(input, stages.record_size, wanted, buffer.bytes.get()) : 0;
      first = p.records_read;
      p.records_read += records;
      p.reading_done = records < wanted || p.records_read == stages.record_limit;
    }
    const std::size_t size =
        records > 0 ? stages.format(buffer.bytes.get(), records, first, buffer.text.get()) : 0;
    std::unique_lock lock(p.mutex);
    buffer.block = block;
    buffer.size = size;
    buffer.pending = true;
    p.ready[block % p.ready.size()] = &buffer;
    // Otherwise the thread that writes the block before it writes this one too.
    if (!p.writing && p.next_to_write == block) {
      write_ready_blocks(p, stages, lock);
    }
  }
}

// Stops the threads of a run that ends early before they are joined: a thread
// waiting for a buffer would otherwise be waited for for ever.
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
  const std::size_t workers = std::max<std::size_t>(options.threads, 1);
  const std::size_t each = buffers_per_worker(workers);
  pipeline p;
  // Every buffer is taken before any thread starts.
  std::unique_ptr<block_buffer[]> buffers;
  try {
    buffers = std::make_unique<block_buffer[]>(each * workers);
    for (std::size_t i = 0; i < each * workers; ++i) {
      buffers[i].bytes = std::make_unique_for_overwrite<unsigned char[]>(stages.block_records *
                                                                         stages.record_size);
      buffers[i].text = std::make_unique_for_overwrite<char[]>(stages.text_capacity);
    }
    // At most each blocks a worker are unwritten, all within this many of the next.
    p.ready.assign(each * workers, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  p.buffers = buffers.get();
  p.buffer_count = each * workers;
  {
    std::vector<std::jthread> running;
    running.reserve(workers - 1);
    stop_on_unwind stopper{p};
    // This thread is a worker too; a thread that cannot be started leaves its
    // share to the others.
    for (std::size_t i = 1; i < workers; ++i) {
      block_buffer* const mine = &buffers[each * i];
      if (!try_start_thread(running, options, [&p, input, &stages, mine, each] {
            guarded(p, [&] { work(p, input, stages, mine, each); });
          })) {
        break;
      }
    }
    guarded(p, [&] { work(p, input, stages, &buffers[0], each); });
    stopper.finished = true;
  }
  if (p.failure) {
    std::rethrow_exception(p.failure);
  }
  return true;
}

}  // namespace kalvero
