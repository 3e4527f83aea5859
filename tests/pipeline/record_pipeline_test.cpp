/*
 * Checks how read_record_blocks cuts a run of records into blocks, has workers process them and
 * delivers the results, and how the processors to use are counted. The input carries its own
 * answers: each 4-byte record holds its number and stamps rise by one a second, so a lost,
 * repeated or misplaced record shows up as a wrong number. A test makes a range with window_range,
 * turns it into a reading with reading_for, runs it through its consumers, then compares the
 * outcome with what those saw. The last two tests stand apart: they narrow the process's affinity
 * mask, and lay out cgroup files in a temporary folder.
 */
#include "pipeline/record_pipeline.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace kalvero {
namespace {

// Records of 4 bytes: each holds its own number.
std::string numbered_records(std::uint32_t count) {
  std::string bytes;
  for (std::uint32_t r = 0; r < count; ++r) {
    // Lowest byte first, as number_of reads them: record 10006 is 0x2716, stored as 16 27 00 00.
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<char>(r >> (8 * i) & 0xFF));
    }
  }
  return bytes;
}

// Puts the four bytes back together, lowest first. The top byte is widened to unsigned before its
// shift: as an int, a value of 128 or more shifted by 24 would reach the sign bit.
std::uint32_t number_of(const unsigned char* record) {
  return record[0] | record[1] << 8 | record[2] << 16 | static_cast<std::uint32_t>(record[3]) << 24;
}

// Records of 4 bytes (two channels), a second apart.
wod_header numbered_header() {
  wod_header header;
  // With an interval of 1, record r is stamped 568000000 + r, which the stamp checks and the
  // window bounds below rely on.
  header.start_time = 568000000;
  header.interval = 1;
  header.channel_count = 2;
  return header;
}

// A consumer that checks what it sees: each block processed once, holding
// the records it says, delivered in record order.
struct seen_blocks {
  // Guards what process calls on several workers share: the two flags and the processed list. The
  // consumer's functions hold a pointer to this object, so it must stay in place until the reading
  // ends.
  std::mutex lock;
  std::vector<std::uint64_t> processed;
  std::vector<std::uint64_t> spans;  // per slot: the block's first record, its count
  bool numbers_right = true;
  bool stamps_right = true;
  std::uint64_t delivered_first = UINT64_MAX;  // the first record number of the first block
  std::uint64_t next = 0;                      // records delivered
  bool in_order = true;
  // first_record is the window's first record, numbered in the file. A block's first counts from
  // the window's start, so in a window from 3000 the block with first 97 must begin with the
  // record numbered 3097.
  block_consumer consumer(std::uint64_t first_record) {
    block_consumer c;
    c.start = [this](const engine_choice&, std::size_t slots) { spans.assign(2 * slots, 0); };
    c.process = [this, first_record](const record_block& block, std::size_t slot, std::size_t) {
      bool right = true;
      bool stamped = true;
      for (std::size_t r = 0; r < block.count; ++r) {
        right = right && number_of(block.records + 4 * r) == first_record + block.first + r;
      }
      stamped = block.stamp == 568000000 + first_record + block.first;
      // Written without the lock, as each slot has its own pair of entries. This holds only while
      // a slot keeps one block from its process call to its deliver call, which reads the pair
      // back.
      spans[2 * slot] = block.first;
      spans[2 * slot + 1] = block.count;
      const std::lock_guard hold(lock);
      numbers_right = numbers_right && right;
      stamps_right = stamps_right && stamped;
      processed.push_back(block.first);
    };
    c.deliver = [this](std::size_t slot) {
      // A block is in order when it starts where the delivered ones ended: after blocks of 97 and
      // 97 records, the next must have first 194.
      in_order = in_order && spans[2 * slot] == next;
      next += spans[2 * slot + 1];
      return true;
    };
    return c;
  }
};

// What a consumer sees: each block processed once, with its first record's
// number and stamp, and delivered in file order, from a regular file and from
// a stream, only the window's records, at every thread count.
TEST(read_record_blocks, hands_every_record_of_the_window_once_in_file_order) {
  testing::temp_dir dir;
  testing::write_file(dir.file("records"), "head" + numbered_records(10007));
  const wod_header header = numbered_header();
  struct window_case {
    std::int64_t begin, end;
    std::uint64_t first, count;
  };
  // A window's end is inclusive: up to 568000000 + 4999 takes records 0 to 4999, which is 5000 of
  // them.
  const std::vector<window_case> windows = {
      {INT64_MIN, INT64_MAX, 0, 10007},
      {INT64_MIN, 568000000 + 4999, 0, 5000},
      {568000000 + 3000, 568000000 + 7999, 3000, 5000},
  };
  for (const bool stream : {false, true}) {
    for (const window_case& w : windows) {
      for (const std::size_t threads : {1, 2, 4}) {
        const std::string what = std::string(stream ? "stream" : "file") + ", from " +
                                 std::to_string(w.first) + ", " + std::to_string(threads);
        std::FILE* in = stream ? popen(("cat " + dir.file("records")).c_str(), "r")
                               : std::fopen(dir.file("records").c_str(), "rb");
        char head[4];
        // Takes the four bytes of "head" off the front. A pipe cannot go back, so its records
        // start at the stream's present position, offset 0 below, while the file's are given as
        // starting at byte 4.
        ASSERT_EQ(std::fread(head, 1, 4, in), 4u);
        time_window window;
        window.begin = w.begin;
        window.end = w.end;
        // A stream has no known length and is passed as -1 records with no descriptor; the FILE
        // itself goes to reading_for, since it may already have buffered bytes past the head.
        const record_range range = window_range(header, window, stream ? -1 : 10007,
                                                stream ? -1 : fileno(in), stream ? 0 : 4);
        const record_reading reading = reading_for(header, range, stream ? in : nullptr);
        seen_blocks seen;
        const block_consumer consumer = seen.consumer(w.first);
        // A consumer that asks for each block's record before it finds the
        // record read just before the block's first, and none before the first.
        std::mutex lock;
        bool befores_right = true;
        block_consumer asks_before;
        asks_before.wants_record_before = true;
        asks_before.process = [&](const record_block& block, std::size_t, std::size_t) {
          // Even in the window from 3000, the first block must have no record before it, though
          // the file holds record 2999. The block with first 97 must be handed record 3096,
          // stamped one second before its own first.
          const bool right = block.first == 0
                                 ? block.before == nullptr
                                 : block.before != nullptr &&
                                       number_of(block.before) == w.first + block.first - 1 &&
                                       block.before_stamp == block.stamp - 1;
          const std::lock_guard hold(lock);
          befores_right = befores_right && right;
        };
        reading_outcome outcome;
        // Blocks of 97 records do not divide the counts, so the last block is a short one: 10007
        // records make 103 full blocks and one of 16, the 104 that the rounded-up division below
        // expects.
        ASSERT_TRUE(
            read_record_blocks(reading, {&consumer, &asks_before}, {threads, 97}, {}, outcome))
            << what;
        EXPECT_TRUE(befores_right) << what;
        stream ? pclose(in) : std::fclose(in);
        EXPECT_EQ(outcome.records, w.count) << what;
        EXPECT_EQ(seen.next, w.count) << what;
        EXPECT_EQ(outcome.error, 0) << what;
        EXPECT_FALSE(outcome.cut_short) << what;
        EXPECT_TRUE(seen.in_order) << what;
        EXPECT_TRUE(seen.numbers_right) << what;
        EXPECT_TRUE(seen.stamps_right) << what;
        EXPECT_EQ(seen.processed.size(), (w.count + 96) / 97) << what;
        // A stream is read to its end, for its length.
        EXPECT_EQ(outcome.stream_records, stream ? 10007u : 0u) << what;
      }
    }
  }
}

// A file that is shorter when it is read than when its records were counted
// ends the records there, and says so: never a complete-looking run.
TEST(read_record_blocks, a_file_cut_short_while_it_is_read_is_told) {
  testing::temp_dir dir;
  testing::write_file(dir.file("records"), numbered_records(10000));
  for (const std::size_t threads : {1, 3}) {
    std::FILE* in = std::fopen(dir.file("records").c_str(), "rb");
    const record_range range = window_range(numbered_header(), {}, 10000, fileno(in), 0);
    // Cut after the range was made for 10000 records. The 2 bytes past record 6000 are half a
    // record, which must be dropped and not counted.
    ASSERT_EQ(truncate(dir.file("records").c_str(), 4 * 6000 + 2), 0);
    seen_blocks seen;
    const block_consumer consumer = seen.consumer(0);
    reading_outcome outcome;
    // The call still returns true for a shortened file; the loss is told only through the
    // outcome's cut_short.
    ASSERT_TRUE(read_record_blocks(reading_for(numbered_header(), range), {&consumer},
                                   {threads, 100}, {}, outcome));
    std::fclose(in);
    EXPECT_TRUE(outcome.cut_short) << threads;
    EXPECT_EQ(outcome.records, 6000u) << threads;
    EXPECT_TRUE(seen.in_order && seen.numbers_right) << threads;
    // Made whole again for the next thread count, which would otherwise start from the shortened
    // file.
    testing::write_file(dir.file("records"), numbered_records(10000));
  }
}

// A delivery that fails stops the reading: nothing after it is delivered.
TEST(read_record_blocks, a_failed_delivery_stops_the_reading) {
  testing::temp_dir dir;
  testing::write_file(dir.file("records"), numbered_records(10000));
  for (const std::size_t threads : {1, 3}) {
    std::FILE* in = std::fopen(dir.file("records").c_str(), "rb");
    const record_range range = window_range(numbered_header(), {}, 10000, fileno(in), 0);
    block_consumer consumer;
    consumer.process = [](const record_block&, std::size_t, std::size_t) {};
    int deliveries = 0;
    // The fifth call returns false and no sixth may follow, even with blocks already processed by
    // other workers. The counter is a plain int, so it relies on deliveries being made one at a
    // time.
    consumer.deliver = [&](std::size_t) { return ++deliveries < 5; };
    reading_outcome outcome;
    ASSERT_TRUE(read_record_blocks(reading_for(numbered_header(), range), {&consumer},
                                   {threads, 100}, {}, outcome));
    std::fclose(in);
    EXPECT_EQ(deliveries, 5) << threads;
    // The block whose delivery failed is counted too: 5 blocks of 100 records.
    EXPECT_EQ(outcome.records, 500u) << threads;
  }
}

TEST(available_processors, follows_the_affinity_mask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  int first = 0;
  // Looks for a processor the process may already use, as processor 0 need not be in its mask.
  while (!CPU_ISSET(first, &original)) {
    ++first;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t counted = available_processors();
  // Put back before the check, so that tests run later in this process have their full mask
  // whatever the result.
  sched_setaffinity(0, sizeof original, &original);
  EXPECT_EQ(counted, 1u);
}

TEST(available_processors, reads_the_cgroup_cpu_quota) {
  // The files map gives paths below the cgroup root and their contents. A processors value of 0
  // means that no usable limit was found.
  struct quota_case {
    const char* name;
    std::map<std::string, std::string> files;
    std::size_t processors;
  };
  // The quota is divided by the period and rounded up: 250000 / 100000 is 2.5 and gives 3, and
  // 5000 / 100000 gives 1, never 0. The huge quota is the largest signed 64-bit value, so rounding
  // up by adding period - 1 to it first would overflow a signed sum.
  const std::vector<quota_case> cases = {
      {"no cgroup files", {}, 0},
      {"v2, no limit", {{"cpu.max", "max 100000\n"}}, 0},
      {"v2, two and a half processors", {{"cpu.max", "250000 100000\n"}}, 3},
      {"v2, exactly two", {{"cpu.max", "200000 100000\n"}}, 2},
      {"v2, less than one", {{"cpu.max", "5000 100000\n"}}, 1},
      {"v2, malformed", {{"cpu.max", "lots\n"}}, 0},
      {"v2, zero period", {{"cpu.max", "5000 0\n"}}, 0},
      {"v1, four processors",
       {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1, no limit",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1, quota without a period", {{"cpu/cpu.cfs_quota_us", "400000\n"}}, 0},
      {"v1, huge quota",
       {{"cpu/cpu.cfs_quota_us", "9223372036854775807\n"}, {"cpu/cpu.cfs_period_us", "3\n"}},
       3074457345618258603u},
      {"v2 wins over v1",
       {{"cpu.max", "100000 100000\n"},
        {"cpu/cpu.cfs_quota_us", "400000\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"}},
       1},
  };
  for (const quota_case& c : cases) {
    testing::temp_dir root;
    // The v1 names lie in this folder, which is made for each case and stays empty where only
    // cpu.max or nothing is written.
    std::filesystem::create_directory(root.file("cpu"));
    for (const auto& [name, content] : c.files) {
      testing::write_file(root.file(name), content);
    }
    EXPECT_EQ(cgroup_processors(root.path), c.processors) << c.name;
  }
}

}  // namespace
}  // namespace kalvero
