#include "pipeline/record_pipeline.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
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

void share_out(std::size_t items, std::size_t threads, const std::function<void(std::size_t)>& each,
               const pipeline_options& options) {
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

// Every worker reads a block (by pread at its pieces' offsets, or from a
// stream in turn), processes it into its slot of every consumer, and
// publishes it. Whoever publishes the next block to be delivered, while no
// one is delivering, becomes the deliverer and goes on delivering every block
// that is ready in order, its own and the others', so the delivery never
// waits for a thread to wake. A worker processes its next block while its
// last ones wait to be delivered; it waits only when all its buffers are
// still undelivered. On two processors both workers process and deliver, and
// most text is written by the core that just made it.
struct block_buffer {
  std::unique_ptr<unsigned char[]> bytes;
  std::unique_ptr<unsigned char[]> before;  // the record before its block, where asked
  std::size_t slot = 0;                     // its place in every consumer's results
  std::size_t block = 0;
  std::size_t records = 0;
  bool pending = false;             // published and not delivered yet
  std::condition_variable written;  // its owner waits here for it to be free
};

struct engine {
  const record_reading* reading = nullptr;
  const std::vector<const block_consumer*>* consumers = nullptr;
  std::size_t block_records = 1;

  std::mutex read_mutex;  // the claims, a stream, and the state below it
  std::size_t next_block = 0;
  record_piece piece;  // the pieces' current one, and how much of it is taken
  std::uint64_t piece_taken = 0;
  bool have_piece = false;
  bool pieces_done = false;
  std::uint64_t claimed_records = 0;  // records of the pieces claimed so far
  std::uint64_t stream_position = 0;  // bytes of records a stream has given
  // The last record claimed, for the block after it, where a consumer asks.
  bool want_before = false;
  record_piece last_record;  // of the pieces: where it is read again
  bool have_last = false;
  std::vector<unsigned char> stream_last;  // of a stream: its bytes
  bool reading_done = false;
  // The block that ended the records (short or failed), and why.
  std::size_t end_block = SIZE_MAX;
  int error = 0;
  bool cut_short = false;
  const std::string* failed_file = nullptr;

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

// Marks the end of the records at block (the earliest such block wins);
// read_mutex is held.
void end_records_at(engine& e, std::size_t block, int error, bool cut_short,
                    const std::string* file) {
  if (block < e.end_block) {
    e.end_block = block;
    e.error = error;
    e.cut_short = cut_short;
    e.failed_file = file;
  }
  e.reading_done = true;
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
    if (buffer->block <= end_block && buffer->records > 0) {
      lock.unlock();
      for (const block_consumer* consumer : *e.consumers) {
        if (consumer->deliver && !consumer->deliver(buffer->slot)) {
          delivered = false;
        }
      }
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

// The next piece, under read_mutex; false when they are done.
bool current_piece(engine& e) {
  if (e.have_piece && e.piece_taken < e.piece.count) {
    return true;
  }
  record_piece next;
  if (e.pieces_done || !e.reading->pieces || !e.reading->pieces(next)) {
    e.pieces_done = true;
    e.have_piece = false;
    return false;
  }
  e.piece = std::move(next);
  e.piece_taken = 0;
  e.have_piece = true;
  return true;
}

// A block's parts of the pieces, claimed under read_mutex: from the current
// piece on, and into the next ones while their stamps go on by the interval
// (a block holds records whose stamps follow by the interval, whichever
// files they come from). False when the pieces are done.
bool claim_from_pieces(engine& e, std::vector<record_piece>& parts, std::uint64_t& first,
                       record_piece& before, bool& has_before) {
  const record_reading& reading = *e.reading;
  parts.clear();
  first = e.claimed_records;
  std::uint64_t taken = 0;
  // A few files a block at most: each part may hold its file open. A block
  // ends at a multiple of the block size among the records read, where a
  // short one before it did not: blocks then line up with chunks of a file
  // written by blocks.
  constexpr std::size_t most_parts = 16;
  const std::uint64_t room = e.block_records - first % e.block_records;
  while (taken < room && parts.size() < most_parts) {
    const bool was_current = e.have_piece && e.piece_taken < e.piece.count;
    if (!current_piece(e)) {
      break;
    }
    if (!was_current && !parts.empty() &&
        e.piece.stamp != parts.back().stamp +
                             static_cast<std::uint32_t>(parts.back().count) * reading.interval) {
      break;
    }
    record_piece part = e.piece;
    const std::uint64_t count =
        std::min<std::uint64_t>(room - taken, e.piece.count - e.piece_taken);
    part.offset += static_cast<std::int64_t>(e.piece_taken * reading.record_size);
    part.stamp += static_cast<std::uint32_t>(e.piece_taken) * reading.interval;
    part.count = count;
    parts.push_back(std::move(part));
    e.piece_taken += count;
    e.claimed_records += count;
    taken += count;
  }
  has_before = e.want_before && e.have_last && !parts.empty();
  if (has_before) {
    before = e.last_record;
  }
  if (e.want_before && !parts.empty()) {
    const record_piece& last = parts.back();
    e.last_record = last;
    e.last_record.offset += static_cast<std::int64_t>((last.count - 1) * reading.record_size);
    e.last_record.stamp += static_cast<std::uint32_t>(last.count - 1) * reading.interval;
    e.last_record.count = 1;
    e.have_last = true;
  }
  return !parts.empty();
}

// Reads a claimed part whole with pread; returns the whole records read, and
// sets error (errno, or 0 where the file ended first) when they are fewer.
std::size_t read_part(const record_piece& part, std::size_t record_size, unsigned char* bytes,
                      int& error) {
  return pread_piece(part, record_size, bytes, error) / record_size;
}

// Reads up to bytes of a stream into buffer (whole or to its end); returns
// what it read.
std::size_t read_stream(std::FILE* stream, unsigned char* buffer, std::size_t bytes) {
  return bytes == 0 ? 0 : std::fread(buffer, 1, bytes, stream);
}

// A stream's next block, under read_mutex: past the records between the
// pieces, then as much of the current piece as a block holds.
std::size_t read_stream_block(engine& e, std::size_t block, unsigned char* bytes,
                              std::uint32_t& stamp) {
  const record_reading& reading = *e.reading;
  const std::size_t size = reading.record_size;
  auto fail_or_end = [&] {
    const int error = std::ferror(reading.stream) ? (errno != 0 ? errno : EIO) : 0;
    end_records_at(e, block, error, false, nullptr);
  };
  if (!current_piece(e)) {
    // What the stream holds after the last piece is counted, not kept.
    for (std::size_t got = 0;
         (got = read_stream(reading.stream, bytes, e.block_records * size)) > 0;) {
      e.stream_position += got;
    }
    fail_or_end();
    return 0;
  }
  while (e.stream_position < static_cast<std::uint64_t>(e.piece.offset)) {
    const auto gap = static_cast<std::size_t>(std::min<std::uint64_t>(
        e.block_records * size, static_cast<std::uint64_t>(e.piece.offset) - e.stream_position));
    const std::size_t got = read_stream(reading.stream, bytes, gap);
    e.stream_position += got;
    if (got < gap) {
      fail_or_end();
      return 0;
    }
  }
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
      e.block_records - e.claimed_records % e.block_records, e.piece.count - e.piece_taken));
  const std::size_t got = read_stream(reading.stream, bytes, wanted * size);
  e.stream_position += got;
  const std::size_t records = got / size;
  stamp = e.piece.stamp + static_cast<std::uint32_t>(e.piece_taken) * reading.interval;
  e.piece_taken += records;
  e.claimed_records += records;
  if (records < wanted) {
    fail_or_end();
  }
  return records;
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
    bool has_before = false;
    record_piece before;
    if (reading.stream != nullptr) {
      std::lock_guard lock(e.read_mutex);
      if (e.reading_done || e.stopped) {
        return;
      }
      block = e.next_block++;
      first = e.claimed_records;
      records = read_stream_block(e, block, buffer.bytes.get(), stamp);
      // The stream's record before the block is the one kept from the last.
      has_before = e.want_before && e.have_last && records > 0;
      if (has_before) {
        std::memcpy(buffer.before.get(), e.stream_last.data(), reading.record_size);
        before.stamp = e.last_record.stamp;
      }
      if (e.want_before && records > 0) {
        std::memcpy(e.stream_last.data(), buffer.bytes.get() + (records - 1) * reading.record_size,
                    reading.record_size);
        e.last_record.stamp = stamp + static_cast<std::uint32_t>(records - 1) * reading.interval;
        e.have_last = true;
      }
    } else {
      {
        std::lock_guard lock(e.read_mutex);
        if (e.reading_done || e.stopped) {
          return;
        }
        if (!claim_from_pieces(e, parts, first, before, has_before)) {
          e.reading_done = true;
          return;
        }
        block = e.next_block++;
      }
      // Read again where it stands; where it cannot be, the block has none.
      if (has_before) {
        int error = 0;
        has_before = read_part(before, reading.record_size, buffer.before.get(), error) == 1;
        before.keep.reset();
      }
      stamp = parts.front().stamp;
      for (record_piece& part : parts) {
        int error = 0;
        const std::size_t got = read_part(
            part, reading.record_size, buffer.bytes.get() + records * reading.record_size, error);
        records += got;
        if (got < part.count) {
          std::lock_guard lock(e.read_mutex);
          end_records_at(e, block, error, error == 0, part.file);
          break;
        }
        part.keep.reset();  // a file passed is closed as soon as it is read
      }
      parts.clear();  // the files' handles go with them
    }
    if (records > 0) {
      const record_block whole{
          buffer.bytes.get(), records, first, stamp, has_before ? buffer.before.get() : nullptr,
          before.stamp};
      for (const block_consumer* consumer : *e.consumers) {
        if (consumer->process) {
          consumer->process(whole, buffer.slot, worker);
        }
      }
    }
    std::unique_lock lock(e.mutex);
    buffer.block = block;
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

// What one block's results may take at most (also what one write moves):
// large, since every turn costs a wake-up, which is dear on virtual
// machines, yet small enough to be still in the core's cache when the same
// worker writes it; and the memory all workers' blocks may take together.
constexpr std::size_t result_block_budget = std::size_t{1} << 20;
constexpr std::size_t worker_memory_budget = std::size_t{24} << 20;
// One thread's blocks: as large as a worker's, so that rows three times as
// long (the samples of one-record intervals) still come from reads of many
// records; measured no slower for the rows, to a file or a pipe, than
// blocks of a quarter of this.
constexpr std::size_t serial_block_budget = std::size_t{1} << 20;

}  // namespace

record_reading reading_for(const wod_header& header, const record_range& range, std::FILE* stream) {
  record_reading reading;
  reading.record_size = record_size(header);
  reading.interval = header.interval;
  reading.pieces = range.pieces ? range.pieces() : piece_source{};
  reading.stream = stream;
  reading.known_records = range.known_rows;
  return reading;
}

engine_choice choose_engine(const record_reading& reading, std::size_t threads,
                            const std::vector<const block_consumer*>& consumers) {
  engine_choice choice;
  const std::size_t size = std::max<std::size_t>(reading.record_size, 1);
  const bool known = reading.known_records >= 0 && reading.stream == nullptr;
  const std::uint64_t bytes = known ? static_cast<std::uint64_t>(reading.known_records) * size : 0;
  std::uint64_t parallel_bytes = UINT64_MAX;
  std::uint64_t worker_bytes = UINT64_MAX;
  for (const block_consumer* consumer : consumers) {
    parallel_bytes = std::min(parallel_bytes, consumer->parallel_bytes);
    worker_bytes = std::min(worker_bytes, consumer->worker_bytes);
  }
  if (threads != 1 && known && bytes >= parallel_bytes) {
    choice.workers = worker_count(threads);
    // Left to choose, a worker takes at least worker_bytes: a thread's start,
    // buffers and end cost more than it measures on less.
    if (threads == 0 && worker_bytes > 0 && worker_bytes != UINT64_MAX) {
      choice.workers = std::clamp<std::size_t>(static_cast<std::size_t>(bytes / worker_bytes), 1,
                                               choice.workers);
    }
  }
  std::size_t records = SIZE_MAX;
  const std::size_t budget =
      choice.workers == 1
          ? serial_block_budget
          : std::min(result_block_budget,
                     worker_memory_budget / (buffers_per_worker(choice.workers) * choice.workers));
  for (const block_consumer* consumer : consumers) {
    if (consumer->block_bytes > 0) {
      records = std::min(records, consumer->block_bytes / size);
    }
    if (consumer->result_bytes_per_record > 0) {
      records = std::min({records, budget / 2 / size, budget / consumer->result_bytes_per_record});
    }
  }
  if (records == SIZE_MAX) {
    records = serial_block_budget / size;
  }
  for (const block_consumer* consumer : consumers) {
    if (consumer->power_of_two_blocks) {
      records = std::bit_floor(std::max<std::size_t>(records, 1));
    }
  }
  if (known) {
    // A short input takes no more memory than its records need.
    records = static_cast<std::size_t>(
        std::min<std::uint64_t>(records, static_cast<std::uint64_t>(reading.known_records)));
  }
  choice.block_records = std::max<std::size_t>(records, 1);
  return choice;
}

bool read_record_blocks(const record_reading& reading,
                        const std::vector<const block_consumer*>& consumers,
                        const engine_choice& choice, const pipeline_options& options,
                        reading_outcome& outcome) {
  engine e;
  e.reading = &reading;
  e.consumers = &consumers;
  e.block_records = std::max<std::size_t>(choice.block_records, 1);
  for (const block_consumer* consumer : consumers) {
    e.want_before = e.want_before || consumer->wants_record_before;
  }
  if (e.want_before) {
    e.stream_last.resize(reading.record_size);
  }
  const std::size_t workers = std::max<std::size_t>(choice.workers, 1);
  // One worker delivers each block as soon as it is processed: one buffer serves.
  const std::size_t each = workers == 1 ? 1 : buffers_per_worker(workers);
  // Every buffer and slot is taken before any thread starts.
  std::unique_ptr<block_buffer[]> buffers;
  try {
    buffers = std::make_unique<block_buffer[]>(each * workers);
    for (std::size_t i = 0; i < each * workers; ++i) {
      buffers[i].bytes =
          std::make_unique_for_overwrite<unsigned char[]>(e.block_records * reading.record_size);
      if (e.want_before) {
        buffers[i].before = std::make_unique_for_overwrite<unsigned char[]>(reading.record_size);
      }
      buffers[i].slot = i;
    }
    for (const block_consumer* consumer : consumers) {
      if (consumer->start) {
        consumer->start({workers, e.block_records}, each * workers);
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
  outcome.cut_short = e.cut_short;
  outcome.file = e.failed_file;
  outcome.stream_records = reading.record_size > 0 ? e.stream_position / reading.record_size : 0;
  return true;
}

}  // namespace kalvero
