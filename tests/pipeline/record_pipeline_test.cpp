#include "pipeline/record_pipeline.hpp"

#include <gtest/gtest.h>
#include <sched.h>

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
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<char>(r >> (8 * i) & 0xFF));
    }
  }
  return bytes;
}

std::uint32_t number_of(const unsigned char* record) {
  return record[0] | record[1] << 8 | record[2] << 16 | static_cast<std::uint32_t>(record[3]) << 24;
}

// What a consumer sees: each block processed once, with its first record's
// number, and delivered in file order, from a regular file and from a stream,
// never past the limit, at every thread count.
TEST(read_record_blocks, hands_every_record_once_in_file_order) {
  testing::temp_dir dir;
  testing::write_file(dir.file("records"), "head" + numbered_records(10007));
  for (const bool stream : {false, true}) {
    for (const std::uint64_t limit : {std::uint64_t{10007}, std::uint64_t{5000}, UINT64_MAX}) {
      for (const std::size_t threads : {1, 2, 4}) {
        const std::string what = std::string(stream ? "stream" : "file") + ", limit " +
                                 std::to_string(limit) + ", " + std::to_string(threads);
        std::FILE* in = stream ? popen(("cat " + dir.file("records")).c_str(), "r")
                               : std::fopen(dir.file("records").c_str(), "rb");
        char head[4];
        ASSERT_EQ(std::fread(head, 1, 4, in), 4u);
        record_reading reading;
        reading.record_size = 4;
        reading.block_records = 97;
        reading.limit = limit;
        std::mutex lock;
        std::vector<std::uint64_t> processed;
        bool numbers_right = true;
        block_consumer consumer;
        consumer.output_capacity = sizeof(std::uint64_t) * 2;
        consumer.process = [&](const record_block& block, char* out, std::size_t) {
          bool right = true;
          for (std::size_t r = 0; r < block.count; ++r) {
            right = right && number_of(block.records + 4 * r) == block.first + r;
          }
          const std::uint64_t span[2] = {block.first, block.count};
          std::memcpy(out, span, sizeof span);
          const std::lock_guard hold(lock);
          numbers_right = numbers_right && right;
          processed.push_back(block.first);
          return sizeof span;
        };
        std::uint64_t next = 0;
        bool in_order = true;
        consumer.deliver = [&](const char* out, std::size_t) {
          std::uint64_t span[2];
          std::memcpy(span, out, sizeof span);
          in_order = in_order && span[0] == next;
          next += span[1];
          return true;
        };
        pipeline_options options;
        options.threads = threads;
        reading_outcome outcome;
        ASSERT_TRUE(read_record_blocks(in, reading, consumer, options, outcome)) << what;
        stream ? pclose(in) : std::fclose(in);
        const std::uint64_t expected = std::min<std::uint64_t>(limit, 10007);
        EXPECT_EQ(outcome.records, expected) << what;
        EXPECT_EQ(next, expected) << what;
        EXPECT_EQ(outcome.error, 0) << what;
        EXPECT_TRUE(in_order) << what;
        EXPECT_TRUE(numbers_right) << what;
        EXPECT_EQ(processed.size(), (expected + 96) / 97) << what;
      }
    }
  }
}

// A delivery that fails stops the reading: nothing after it is delivered.
TEST(read_record_blocks, a_failed_delivery_stops_the_reading) {
  testing::temp_dir dir;
  testing::write_file(dir.file("records"), numbered_records(10000));
  for (const std::size_t threads : {1, 3}) {
    std::FILE* in = std::fopen(dir.file("records").c_str(), "rb");
    record_reading reading;
    reading.record_size = 4;
    reading.block_records = 100;
    block_consumer consumer;
    consumer.output_capacity = 1;
    consumer.process = [](const record_block&, char*, std::size_t) { return std::size_t{1}; };
    int deliveries = 0;
    consumer.deliver = [&](const char*, std::size_t) { return ++deliveries < 5; };
    pipeline_options options;
    options.threads = threads;
    reading_outcome outcome;
    ASSERT_TRUE(read_record_blocks(in, reading, consumer, options, outcome));
    std::fclose(in);
    EXPECT_EQ(deliveries, 5) << threads;
    EXPECT_EQ(outcome.records, 500u) << threads;
  }
}

TEST(available_processors, follows_the_affinity_mask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  int first = 0;
  while (!CPU_ISSET(first, &original)) {
    ++first;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t counted = available_processors();
  sched_setaffinity(0, sizeof original, &original);
  EXPECT_EQ(counted, 1u);
}

TEST(available_processors, reads_the_cgroup_cpu_quota) {
  struct quota_case {
    const char* name;
    std::map<std::string, std::string> files;
    std::size_t processors;
  };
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
    std::filesystem::create_directory(root.file("cpu"));
    for (const auto& [name, content] : c.files) {
      testing::write_file(root.file(name), content);
    }
    EXPECT_EQ(cgroup_processors(root.path), c.processors) << c.name;
  }
}

}  // namespace
}  // namespace kalvero
