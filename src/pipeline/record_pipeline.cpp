#include "pipeline/record_pipeline.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "common/failure.hpp"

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

void share_out(std::size_t items, std::size_t threads,
               const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      for (std::size_t i = next++; i < items; i = next++) {
        each(i);
      }
    } catch (...) {
      std::lock_guard lock(failed_mutex);
      if (!failed) {
        failed = std::current_exception();
      }
      next = items;
    }
  };
  {
    std::vector<std::jthread> helpers;
    const pipeline_options options;
    for (std::size_t t = 1; t < std::min(threads, items); ++t) {
      if (!try_start_thread(helpers, options, work)) {
        break;  // the others share its items
      }
    }
    work();
  }
  if (failed) {
    std::rethrow_exception(failed);
  }
}

std::size_t worker_count(std::size_t threads) {
  const std::size_t processors = available_processors();
  return threads == 0 ? processors : std::min(threads, processors);
}

std::size_t parse_thread_count(const std::string& text) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && count <= max_threads; ++i) {
    count = count * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (i == 0 || i != text.size() || count < 1 || count > max_threads) {
    throw run_failure(
        format_message("Invalid thread count %s: give a whole number from 1 to %zu.\n",
                       text.c_str(), max_threads),
        failure_kind::usage);
  }
  return count;
}

namespace {

// Every worker reads a block (a regular file's at its own offset, a stream's
// in turn), processes it into one of its buffers, and publishes it. Whoever
// publishes the next block to be delivered, while no one is delivering,
// becomes the deliverer and goes on delivering every block that is ready in
// order, its own and the others', so the delivery never waits for a thread to
// wake. A worker processes its next block while its last ones wait to be
// delivered; it waits only when all its buffers are still undelivered. On two
// processors both workers process and deliver, and most text is written by
// the core that just made it.
struct block_buffer {
  std::unique_ptr<unsigned char[]> bytes;
  std::unique_ptr<char[]> output;
  std::size_t block = 0;
  std::size_t size = 0;
  std::size_t records = 0;
  bool pending = false;             // published and not delivered yet
  std::condition_variable written;  // its owner waits here for it to be free
};

struct engine {
  const record_reading* reading = nullptr;
  const block_consumer* consumer = nullptr;
  std::FILE* input = nullptr;
  int fd = -1;              // a regular file's, read with pread; -1: a stream
  off_t first_byte = 0;     // of the first record, in a regular file
  std::uint64_t limit = 0;  // records to read at most
  bool pieced = false;      // read from reading->pieces

  std::mutex read_mutex;  // the claims, a stream, and the counts below it
  std::size_t next_block = 0;
  std::uint64_t stream_records = 0;  // records a stream has given so far
  record_piece piece;                // the pieces' current one, and how much of it is taken
  std::uint64_t piece_taken = 0;
  bool pieces_done = false;
  std::uint64_t pieced_records = 0;  // records of the pieces claimed so far
  bool reading_done = false;
  // The block that ended the records (short or failed), and what it held.
  std::size_t end_block = SIZE_MAX;
  int error = 0;

  std::mutex mutex;  // everything below, and each buffer's state
  block_buffer* buffers = nullptr;
  std::size_t buffer_count = 0;
  std::vector<block_buffer*> ready;  // by block number modulo its size
  std::size_t next_to_deliver = 0;
  std::uint64_t delivered_records = 0;
  bool delivering = false;
  std::atomic<bool> stopped{false};  // a delivery or a stage failed, or the run unwinds
  std::exception_ptr failure;        // what a thread threw, first only
};

// Every waiting thread is woken to see that the run is over.
void stop_all(engine& e) {
  std::lock_guard lock(e.mutex);
  e.stopped = true;
  for (std::size_t i = 0; i < e.buffer_count; ++i) {
    e.buffers[i].written.notify_all();
  }
}

// A thread's body: what it throws is kept for the caller, and the others stop.
template <typename body>
void guarded(engine& e, body&& run) {
  try {
    run();
  } catch (...) {
    {
      std::lock_guard lock(e.mutex);
      if (!e.failure) {
        e.failure = std::current_exception();
      }
    }
    stop_all(e);
  }
}

// Delivers the ready blocks in order, from next_to_deliver on; lock holds
// e.mutex. A block after the one that ended the records is dropped.
void deliver_ready_blocks(engine& e, std::unique_lock<std::mutex>& lock) {
  e.delivering = true;
  while (!e.stopped) {
    block_buffer* buffer = e.ready[e.next_to_deliver % e.ready.size()];
    if (buffer == nullptr || !buffer->pending || buffer->block != e.next_to_deliver) {
      break;
    }
    std::size_t end_block = 0;
    {
      std::lock_guard read_lock(e.read_mutex);
      end_block = e.end_block;
    }
    bool delivered = true;
    if (buffer->block <= end_block) {
      lock.unlock();
      delivered = buffer->size == 0 || !e.consumer->deliver ||
                  e.consumer->deliver(buffer->output.get(), buffer->size);
      lock.lock();
      e.delivered_records += buffer->records;
    }
    e.ready[e.next_to_deliver % e.ready.size()] = nullptr;
    buffer->pending = false;
    ++e.next_to_deliver;
    if (!delivered) {
      lock.unlock();
      stop_all(e);
      lock.lock();
      break;
    }
    // Only its owner can be waiting for it.
    buffer->written.notify_one();
  }
  e.delivering = false;
}

// Reads block number block of a regular file; returns its whole records, and
// marks the end of the records at a short or failed read.
std::size_t read_block_at(engine& e, std::size_t block, unsigned char* bytes) {
  const record_reading& reading = *e.reading;
  const std::uint64_t first = static_cast<std::uint64_t>(block) * reading.block_records;
  const auto count =
      static_cast<std::size_t>(std::min<std::uint64_t>(reading.block_records, e.limit - first));
  const std::size_t wanted = count * reading.record_size;
  std::size_t got = 0;
  int error = 0;
  while (got < wanted) {
    const ssize_t n = pread(e.fd, bytes + got, wanted - got,
                            e.first_byte + static_cast<off_t>(first * reading.record_size + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = n < 0 ? (errno != 0 ? errno : EIO) : 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  const std::size_t whole = got / reading.record_size;
  if (whole < count) {
    std::lock_guard lock(e.read_mutex);
    if (block < e.end_block) {
      e.end_block = block;
      e.error = error;
    }
    e.reading_done = true;
  }
  return whole;
}

// A block's parts of the pieces, claimed under read_mutex: from the current
// piece on, and into the next ones while their stamps go on by the interval
// (a block holds records whose stamps follow by the interval, whichever
// files they come from). False when the pieces (or the limit) are done.
bool claim_from_pieces(engine& e, std::vector<record_piece>& parts, std::uint64_t& first) {
  const record_reading& reading = *e.reading;
  parts.clear();
  first = e.pieced_records;
  std::uint64_t taken = 0;
  // A few files a block at most: each part may hold its file open.
  constexpr std::size_t most_parts = 16;
  for (;;) {
    const std::uint64_t room =
        std::min<std::uint64_t>(reading.block_records - taken, e.limit - e.pieced_records);
    if (room == 0 || parts.size() == most_parts) {
      break;
    }
    if (e.piece_taken == e.piece.count) {
      record_piece next;
      if (e.pieces_done || !reading.pieces(next)) {
        e.pieces_done = true;
        e.piece = {};
        e.piece_taken = 0;
        break;
      }
      const bool follows =
          !parts.empty() &&
          next.stamp == parts.back().stamp +
                            static_cast<std::uint32_t>(parts.back().count) * reading.interval;
      e.piece = std::move(next);
      e.piece_taken = 0;
      if (!parts.empty() && !follows) {
        break;
      }
      continue;
    }
    record_piece part = e.piece;
    const std::uint64_t count = std::min<std::uint64_t>(room, e.piece.count - e.piece_taken);
    part.offset += static_cast<std::int64_t>(e.piece_taken * reading.record_size);
    part.stamp += static_cast<std::uint32_t>(e.piece_taken) * reading.interval;
    part.count = count;
    parts.push_back(std::move(part));
    e.piece_taken += count;
    e.pieced_records += count;
    taken += count;
  }
  return !parts.empty();
}

void work(engine& e, std::size_t worker, block_buffer* buffers, std::size_t buffer_count,
          const pipeline_options& options) {
  const record_reading& reading = *e.reading;
  std::vector<record_piece> parts;  // a block's parts of the pieces
  for (std::size_t which = 0;; which = (which + 1) % buffer_count) {
    block_buffer& buffer = buffers[which];
    {
      std::unique_lock lock(e.mutex);
      buffer.written.wait(lock, [&] { return e.stopped || !buffer.pending; });
      if (e.stopped) {
        return;
      }
    }
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      stop_all(e);
      return;
    }
    std::size_t block = 0;
    std::size_t records = 0;
    std::uint64_t first = 0;
    std::uint32_t stamp = 0;
    if (e.pieced) {
      {
        std::lock_guard lock(e.read_mutex);
        if (e.reading_done || e.stopped) {
          return;
        }
        if (!claim_from_pieces(e, parts, first)) {
          e.reading_done = true;
          return;
        }
        block = e.next_block++;
      }
      for (record_piece& part : parts) {
        read_piece(part, reading.record_size, buffer.bytes.get() + records * reading.record_size);
        records += static_cast<std::size_t>(part.count);
        part.keep.reset();  // a file passed is closed as soon as it is read
      }
      stamp = parts.front().stamp;
      parts.clear();  // the files' handles go with them
    } else if (e.fd >= 0) {
      {
        std::lock_guard lock(e.read_mutex);
        block = e.next_block;
        first = static_cast<std::uint64_t>(block) * reading.block_records;
        if (e.reading_done || e.stopped || first >= e.limit) {
          return;
        }
        ++e.next_block;
      }
      records = read_block_at(e, block, buffer.bytes.get());
    } else {
      std::lock_guard lock(e.read_mutex);
      if (e.reading_done || e.stopped) {
        return;
      }
      block = e.next_block++;
      const auto wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(reading.block_records, e.limit - e.stream_records));
      records = wanted > 0
                    ? std::fread(buffer.bytes.get(), 1, wanted * reading.record_size, e.input) /
                          reading.record_size
                    : 0;
      first = e.stream_records;
      e.stream_records += records;
      if (records < wanted || e.stream_records == e.limit) {
        e.reading_done = true;
        e.end_block = block;
        e.error = std::ferror(e.input) ? (errno != 0 ? errno : EIO) : 0;
      }
    }
    if (!e.pieced) {
      stamp = reading.first_stamp + static_cast<std::uint32_t>(first) * reading.interval;
    }
    const std::size_t size = records > 0
                                 ? e.consumer->process({buffer.bytes.get(), records, first, stamp},
                                                       buffer.output.get(), worker)
                                 : 0;
    std::unique_lock lock(e.mutex);
    buffer.block = block;
    buffer.size = size;
    buffer.records = records;
    buffer.pending = true;
    e.ready[block % e.ready.size()] = &buffer;
    // Otherwise the thread that delivers the block before it delivers this one too.
    if (!e.delivering && e.next_to_deliver == block) {
      deliver_ready_blocks(e, lock);
    }
  }
}

// Stops the threads of a run that ends early before they are joined: a thread
// waiting for a buffer would otherwise be waited for for ever.
struct stop_on_unwind {
  engine& e;
  bool finished = false;
  ~stop_on_unwind() {
    if (!finished) {
      stop_all(e);
    }
  }
};

}  // namespace

block_consumer ride_along(const block_consumer& main, const block_consumer& rider) {
  if (!rider.process) {
    return main;
  }
  // The rider's output after main's, at an aligned place, behind main's size.
  const std::size_t at = (main.output_capacity + 15) / 16 * 16;
  block_consumer both;
  both.output_capacity = at + sizeof(std::size_t) + rider.output_capacity;
  both.process = [main, rider, at](const record_block& block, char* out, std::size_t worker) {
    const std::size_t size = main.process ? main.process(block, out, worker) : 0;
    std::memcpy(out + at, &size, sizeof size);
    return at + sizeof size + rider.process(block, out + at + sizeof size, worker);
  };
  both.deliver = [main, rider, at](const char* out, std::size_t total) {
    std::size_t size = 0;
    std::memcpy(&size, out + at, sizeof size);
    const bool more = size == 0 || !main.deliver || main.deliver(out, size);
    const std::size_t rider_size = total - at - sizeof size;
    const bool rider_more = !rider.deliver || rider.deliver(out + at + sizeof size, rider_size);
    return more && rider_more;
  };
  return both;
}

record_reading reading_for(const wod_header& header, const record_range& range,
                           std::size_t block_records) {
  record_reading reading;
  reading.record_size = record_size(header);
  reading.block_records = block_records;
  reading.skip = range.skip;
  reading.limit = range.limit;
  reading.first_stamp = time_stamp_of(header, range.skip);
  reading.interval = header.interval;
  if (range.pieced) {
    reading.skip = 0;
    reading.pieces = range.pieced->pieces();
  }
  return reading;
}

bool read_record_blocks(std::FILE* input, const record_reading& reading,
                        const block_consumer& consumer, const pipeline_options& options,
                        reading_outcome& outcome) {
  engine e;
  e.reading = &reading;
  e.consumer = &consumer;
  e.input = input;
  e.limit = reading.limit;
  struct stat status {};
  const off_t position = reading.pieces ? 0 : ftello(input);
  if (reading.pieces) {
    e.pieced = true;
  } else if (fstat(fileno(input), &status) == 0 && S_ISREG(status.st_mode) && position >= 0 &&
             status.st_size >= position) {
    e.fd = fileno(input);
    const auto records =
        static_cast<std::uint64_t>(status.st_size - position) / reading.record_size;
    const std::uint64_t skip = std::min(reading.skip, records);
    e.first_byte = position + static_cast<off_t>(skip * reading.record_size);
    // Never past the last whole record the file holds when the run starts.
    e.limit = std::min<std::uint64_t>(e.limit, records - skip);
  } else {
    // A stream is read past the records before the window.
    std::vector<unsigned char> passed(reading.record_size);
    for (std::uint64_t r = 0; r < reading.skip; ++r) {
      if (std::fread(passed.data(), 1, passed.size(), input) != passed.size()) {
        outcome.error = std::ferror(input) ? (errno != 0 ? errno : EIO) : 0;
        return true;
      }
    }
  }
  const std::size_t workers = std::max<std::size_t>(options.threads, 1);
  // One worker delivers each block as soon as it is processed: one buffer serves.
  const std::size_t each = workers == 1 ? 1 : buffers_per_worker(workers);
  // Every buffer is taken before any thread starts.
  std::unique_ptr<block_buffer[]> buffers;
  try {
    buffers = std::make_unique<block_buffer[]>(each * workers);
    for (std::size_t i = 0; i < each * workers; ++i) {
      buffers[i].bytes = std::make_unique_for_overwrite<unsigned char[]>(reading.block_records *
                                                                         reading.record_size);
      if (consumer.output_capacity > 0) {
        buffers[i].output = std::make_unique_for_overwrite<char[]>(consumer.output_capacity);
      }
    }
    // At most each blocks a worker are undelivered, all within this many of the next.
    e.ready.assign(each * workers, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  e.buffers = buffers.get();
  e.buffer_count = each * workers;
  {
    std::vector<std::jthread> running;
    running.reserve(workers - 1);
    stop_on_unwind stopper{e};
    // This thread is a worker too; a thread that cannot be started leaves its
    // share to the others.
    for (std::size_t i = 1; i < workers; ++i) {
      block_buffer* const mine = &buffers[each * i];
      if (!try_start_thread(running, options, [&e, i, mine, each, &options] {
            guarded(e, [&] { work(e, i, mine, each, options); });
          })) {
        break;
      }
    }
    guarded(e, [&] { work(e, 0, &buffers[0], each, options); });
    stopper.finished = true;
  }
  if (e.failure) {
    std::rethrow_exception(e.failure);
  }
  outcome.records = e.delivered_records;
  outcome.error = e.error;
  return true;
}

}  // namespace kalvero
