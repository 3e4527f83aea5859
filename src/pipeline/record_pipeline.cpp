#include "pipeline/record_pipeline.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kalvero {

namespace {

constexpr std::size_t input_block_size = std::size_t{1} << 16;
// Blocks between threads are large: every hand-over costs a wake-up, which is
// dear on virtual machines. What one block's rows may take at most (also what
// one write moves), the most raw bytes in one block, and the memory all blocks
// in flight may take together.
constexpr std::size_t output_block_budget = std::size_t{1} << 21;
constexpr std::size_t input_block_budget = std::size_t{1} << 20;
constexpr std::size_t slot_memory_budget = std::size_t{24} << 20;
// A text table costs 65536 formatted values; below that many records per
// channel, formatting each value is cheaper.
constexpr long long table_records = 65536;

}  // namespace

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

namespace {

void convert_block_rows(const csv_writer& writer, const unsigned char* bytes, std::size_t records,
                        std::size_t channels, std::uint32_t time_stamp, std::uint16_t interval,
                        std::uint16_t* samples, char* out, std::size_t& size) {
  decode_samples(bytes, records * channels, samples);
  char* const start = out;
  for (std::size_t r = 0; r < records; ++r) {
    const std::uint16_t* row = &samples[r * channels];
    out = format_csv_row(writer, out, row, r + 1 < records ? row + channels : row,
                         static_cast<std::int32_t>(time_stamp));
    time_stamp += interval;
  }
  size = static_cast<std::size_t>(out - start);
}

enum class slot_state { free, read, formatted };

// One block on its way: read by the reader, formatted by one worker, written
// by the writer, then free for the reader again.
struct block_slot {
  slot_state state = slot_state::free;
  std::size_t records = 0;
  std::uint32_t first_time = 0;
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
  bool write_failed = false;       // a write came up short: everyone stops
  bool stopped = false;            // a stage failed or the run unwinds: everyone stops
  std::exception_ptr failure;      // what a thread threw, first only
};

bool halted(const pipeline& p) {
  return p.write_failed || p.stopped;
}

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

void format_blocks(pipeline& p, const csv_writer& writer, const wod_header& header,
                   std::uint16_t* samples) {
  const std::size_t channels = header.channel_count;
  for (;;) {
    std::unique_lock lock(p.mutex);
    p.block_read.wait(
        lock, [&] { return halted(p) || p.next_to_format < p.blocks_read || p.reading_done; });
    if (halted(p) || p.next_to_format >= p.blocks_read) {
      return;
    }
    block_slot& slot = p.slots[p.next_to_format++ % p.slots.size()];
    lock.unlock();
    convert_block_rows(writer, slot.bytes.get(), slot.records, channels, slot.first_time,
                       header.interval, samples, slot.text.get(), slot.text_size);
    lock.lock();
    slot.state = slot_state::formatted;
    lock.unlock();
    p.block_formatted.notify_one();
  }
}

void write_blocks(pipeline& p, std::FILE* out) {
  for (std::size_t sequence = 0;; ++sequence) {
    block_slot& slot = p.slots[sequence % p.slots.size()];
    std::unique_lock lock(p.mutex);
    p.block_formatted.wait(lock, [&] {
      return halted(p) || (sequence < p.blocks_read && slot.state == slot_state::formatted) ||
             (p.reading_done && sequence >= p.blocks_read);
    });
    if (halted(p) || sequence >= p.blocks_read) {
      return;
    }
    lock.unlock();
    const bool written = write_csv_text(out, slot.text.get(), slot.text_size);
    lock.lock();
    if (!written) {
      p.write_failed = true;
      lock.unlock();
      p.slot_freed.notify_all();
      p.block_read.notify_all();
      return;
    }
    slot.state = slot_state::free;
    lock.unlock();
    p.slot_freed.notify_one();
  }
}

void read_blocks(pipeline& p, std::FILE* input, const wod_header& header,
                 std::size_t block_records) {
  const std::size_t record_size = 2 * std::size_t{header.channel_count};
  // Unsigned, so that the time stamp wraps modulo 2^32 without overflow.
  std::uint32_t time_stamp = static_cast<std::uint32_t>(header.start_time);
  for (std::size_t sequence = 0;; ++sequence) {
    block_slot& slot = p.slots[sequence % p.slots.size()];
    {
      std::unique_lock lock(p.mutex);
      p.slot_freed.wait(lock, [&] { return halted(p) || slot.state == slot_state::free; });
      if (halted(p)) {
        break;
      }
    }
    // A free slot belongs to the reader alone.
    slot.records = read_record_block(input, record_size, block_records, slot.bytes.get());
    slot.first_time = time_stamp;
    time_stamp += static_cast<std::uint32_t>(slot.records) * header.interval;
    const bool ended = slot.records < block_records;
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

}  // namespace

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

void convert_records_serially(std::FILE* input, const wod_header& header, csv_writer& writer) {
  const std::size_t channels = header.channel_count;
  const std::size_t record_size = 2 * channels;
  const std::size_t block_records = input_block_size / record_size;
  const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(block_records * record_size);
  const auto samples = std::make_unique_for_overwrite<std::uint16_t[]>(block_records * channels);
  // Unsigned, so that the time stamp wraps modulo 2^32 without overflow.
  std::uint32_t time_stamp = static_cast<std::uint32_t>(header.start_time);
  // Stops early once the output has failed: nothing more could be written.
  while (!writer.failed) {
    const std::size_t records = read_record_block(input, record_size, block_records, bytes.get());
    decode_samples(bytes.get(), records * channels, samples.get());
    for (std::size_t r = 0; r < records; ++r) {
      const std::uint16_t* row = &samples[r * channels];
      write_csv_row(writer, row, r + 1 < records ? row + channels : row,
                    static_cast<std::int32_t>(time_stamp));
      time_stamp += header.interval;
    }
    if (records < block_records) {
      break;  // end of file or read error
    }
  }
}

namespace {

std::jthread start_one(const pipeline_options& options, std::function<void()> body) {
  if (options.start_thread) {
    return options.start_thread(std::move(body));
  }
  return std::jthread(std::move(body));
}

// Starts body on a new thread; false when the system has no thread (or no
// memory for one) to give: the caller does the work with fewer threads.
bool try_start(std::vector<std::jthread>& threads, const pipeline_options& options,
               std::function<void()> body) {
  try {
    threads.push_back(start_one(options, std::move(body)));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Fills the text tables in parts, one thread each where a thread can be had;
// the parts no thread took are filled here.
void fill_tables_in_parts(csv_writer& writer, const pipeline_options& options, std::size_t parts) {
  prepare_text_tables(writer);
  std::vector<std::jthread> fillers;
  fillers.reserve(parts);
  std::size_t part = 0;
  for (; part + 1 < parts; ++part) {
    if (!try_start(fillers, options,
                   [&writer, part, parts] { fill_text_tables(writer, part, parts); })) {
      break;
    }
  }
  for (; part < parts; ++part) {
    fill_text_tables(writer, part, parts);
  }
}

// Stops and joins the threads of a run that ends early, before they are
// destroyed: a thread still waiting for a block would otherwise be waited for
// in its destructor, for ever.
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

void convert_records_in_parallel(std::FILE* input, const wod_header& header, csv_writer& writer,
                                 const pipeline_options& options, long long expected_records) {
  // The header block goes first, from this thread.
  if (!flush_csv(writer)) {
    return;
  }
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  const std::size_t record_size = 2 * std::size_t{header.channel_count};
  const std::size_t row_bound = row_length_bound(writer);
  const std::size_t block_records =
      options.block_records > 0
          ? options.block_records
          : std::max<std::size_t>(
                1, std::min(input_block_budget / record_size, output_block_budget / row_bound));
  const std::size_t slot_bytes = block_records * (record_size + row_bound);
  const std::size_t slot_count = std::max<std::size_t>(
      2, options.slots > 0 ? options.slots
                           : std::min(2 * threads + 2,
                                      std::max<std::size_t>(3, slot_memory_budget / slot_bytes)));
  pipeline p;
  // Every buffer is taken before any thread starts. Without the memory for
  // them, the conversion runs on this thread alone.
  std::vector<std::unique_ptr<std::uint16_t[]>> samples;
  try {
    p.slots.resize(slot_count);
    for (block_slot& slot : p.slots) {
      slot.bytes = std::make_unique_for_overwrite<unsigned char[]>(block_records * record_size);
      slot.text = std::make_unique_for_overwrite<char[]>(block_records * row_bound + 64);
    }
    for (std::size_t i = 0; i < threads; ++i) {
      samples.push_back(
          std::make_unique_for_overwrite<std::uint16_t[]>(block_records * header.channel_count));
    }
  } catch (const std::bad_alloc&) {
    p.slots.clear();
    samples.clear();
    convert_records_serially(input, header, writer);
    return;
  }
  const bool tables = options.text_tables == pipeline_options::tables::on ||
                      (options.text_tables == pipeline_options::tables::automatic &&
                       expected_records >= table_records);
  if (tables) {
    // Filled completely before any worker reads them.
    fill_tables_in_parts(writer, options, threads);
  }
  bool parallel = false;
  {
    std::vector<std::jthread> running;
    running.reserve(threads + 1);
    stop_on_unwind stopper{p};
    std::FILE* const out = writer.out;
    if (try_start(running, options, [&p, out] { guarded(p, [&] { write_blocks(p, out); }); })) {
      for (std::size_t i = 0; i < threads; ++i) {
        std::uint16_t* const buffer = samples[i].get();
        if (!try_start(running, options, [&p, &writer, &header, buffer] {
              guarded(p, [&] { format_blocks(p, writer, header, buffer); });
            })) {
          break;
        }
      }
    }
    // The writer and at least one worker make a pipeline; with less, the
    // threads started are told that no block comes, and this thread converts.
    parallel = running.size() >= 2;
    if (parallel) {
      read_blocks(p, input, header, block_records);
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
  if (!parallel) {
    convert_records_serially(input, header, writer);
    return;
  }
  if (p.write_failed) {
    writer.failed = true;
  }
}

void convert_records(std::FILE* input, const wod_header& header, csv_writer& writer,
                     const pipeline_options& options) {
  if (options.threads != 1) {
    struct stat status {};
    const long position = std::ftell(input);
    if (fstat(fileno(input), &status) == 0 && S_ISREG(status.st_mode) && position >= 0 &&
        status.st_size - position >= parallel_input_bytes) {
      pipeline_options chosen = options;
      if (chosen.threads == 0) {
        chosen.threads = std::min(available_processors(), max_default_threads);
      }
      const long long records = (status.st_size - position) / (2LL * header.channel_count);
      if (chosen.threads > 1) {
        convert_records_in_parallel(input, header, writer, chosen, records);
        return;
      }
    }
  }
  convert_records_serially(input, header, writer);
}

}  // namespace kalvero
