// Limit checks: which channel left its safe range, when, and for how long.
#include "limits/limit_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "stats/statistics_pass.hpp"
#include "support/fixtures.hpp"

namespace kalvero {
namespace {

const warning_sink ignore = [](const warning&) {};

limits_table limits_from(const std::string& text) {
  testing::temp_dir dir;
  testing::write_file(dir.file("limits"), text);
  return load_limits(dir.file("limits"));
}

// A line for an event: its time, column, classes and count.
char* event_line(char* out, const limit_event& e) {
  const std::string text = std::to_string(e.time) + " " + std::to_string(e.column) + " " +
                           limit_class_name(e.from) + ">" + limit_class_name(e.to) + " " +
                           std::to_string(e.count) + "\n";
  return std::copy(text.begin(), text.end(), out);
}

// What a check found: its events, in order, and what each column did.
struct found_limits {
  std::vector<limit_event> events;
  limit_results results;
  limits_table limits;  // for the bounds the events name
  column_plan plan;
};

// The check of a WOD file's channels, uncalibrated (their values are the
// counts) unless polynomials are given, column by column: on the counts
// (riding on the rows' pass, as alone), or on the values of a statistics
// pass; in blocks of the records given (0: as the engine chooses).
found_limits check_file(const std::string& path, const limits_table& limits, std::size_t threads,
                        bool on_values = false,
                        const std::vector<std::array<double, 6>>& polynomials = {},
                        std::size_t block_records = 0, std::string* lines = nullptr) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  const accepted_input input = accept_wod_header(in, "wd", false, ignore);
  const channel_table table;
  found_limits found;
  found.limits = limits;
  found.plan = make_column_plan(input.header, table, ignore);
  for (std::size_t c = 0; c < polynomials.size(); ++c) {
    found.plan.columns[c].calibration = found.plan.columns[c].coefficients =
        found.plan.sources.coefficients[c] = polynomials[c];
  }
  const record_range range = window_range(input.header, {}, input.records, fileno(in), ftello(in));
  limit_pass_handle pass =
      start_limit_pass(input.header, found.plan, limits, [&](const limit_event* e, std::size_t n) {
        found.events.insert(found.events.end(), e, e + n);
        return true;
      });
  if (lines != nullptr) {
    // The lines made by the workers, beside the events the sink gets.
    make_event_lines(*pass, {[](std::uint32_t) { return std::size_t{64}; },
                             [](char* out, const limit_event& e) { return event_line(out, e); },
                             [lines](const char* text, std::size_t size) {
                               lines->append(text, size);
                               return true;
                             }});
  }
  const value_rider rider = limit_value_rider(*pass);
  const statistics_wanted wanted{true, 0, {}};
  statistics_totals totals;
  const block_consumer consumer =
      on_values ? make_statistics_consumer(found.plan, input.header, wanted, totals, &rider)
                : limit_consumer(*pass);
  const record_reading reading = reading_for(input.header, range);
  engine_choice choice = choose_engine(reading, threads, {&consumer});
  choice.workers = threads;
  if (block_records > 0) {
    choice.block_records = block_records;
  }
  reading_outcome outcome;
  EXPECT_TRUE(read_record_blocks(reading, {&consumer}, choice, {}, outcome));
  found.results = finish_limit_pass(*pass);
  std::fclose(in);
  return found;
}

// Raw counts are the values of an uncalibrated channel.
found_limits check(const std::vector<std::uint16_t>& values, const std::string& limits_text,
                   std::uint8_t channel = 1, std::size_t threads = 1) {
  testing::temp_dir dir;
  std::vector<std::vector<std::uint16_t>> records;
  for (const std::uint16_t v : values) {
    records.push_back({v, 7});
  }
  testing::write_file(dir.file("wd"),
                      testing::wod_bytes(568000000, 568000000, 1, {channel, 2}, records));
  return check_file(dir.file("wd"), limits_from(limits_text), threads);
}

std::string events_of(const found_limits& found) {
  std::string text;
  for (const limit_event& e : found.events) {
    text += std::to_string(e.time - 568000000) + ":" + limit_class_name(e.to) + "@" +
            event_bound_text(found.limits, found.plan, e) + " ";
  }
  return text;
}

TEST(check_limits, planted_crossings_give_exactly_their_events) {
  const std::string bounds = "01 10 20 80 90";
  // Three excursions of each kind, each three values long, from and back to 50.
  std::vector<std::uint16_t> values(5, 50);
  for (const std::uint16_t level : {15, 5, 85, 95}) {
    for (int k = 0; k < 3; ++k) {
      values.insert(values.end(), {level, level, level, 50, 50, 50, 50});
    }
  }
  for (const unsigned persistence : {1u, 3u}) {
    const found_limits found = check(values, bounds + " " + std::to_string(persistence) + "\n");
    const limit_results& results = found.results;
    ASSERT_EQ(found.events.size(), 24u) << persistence;
    EXPECT_EQ(results.events, 24u);
    for (std::size_t i = 0; i < found.events.size(); ++i) {
      const limit_event& e = found.events[i];
      const limit_class kinds[] = {limit_class::yellow_low, limit_class::red_low,
                                   limit_class::yellow_high, limit_class::red_high};
      const limit_class planted = kinds[i / 6];
      // Entries and exits alternate, each counted at the persistence-th value.
      EXPECT_EQ(e.to, i % 2 == 0 ? planted : limit_class::normal) << i;
      EXPECT_EQ(e.from, i % 2 == 0 ? limit_class::normal : planted) << i;
      const std::int32_t excursion_start = 568000000 + 5 + static_cast<std::int32_t>(i / 2) * 7;
      EXPECT_EQ(e.time, excursion_start + (i % 2 == 0 ? 0 : 3) + static_cast<int>(persistence) - 1)
          << persistence << ", event " << i;
    }
    EXPECT_TRUE(results.red);
    ASSERT_EQ(results.columns.size(), 1u);
    EXPECT_EQ(results.columns[0].longest_out, 3u);
    std::uint64_t total = 0;
    for (const std::uint64_t n : results.columns[0].records) {
      total += n;
    }
    EXPECT_EQ(total, values.size());
    EXPECT_EQ(results.columns[0].records[static_cast<std::size_t>(limit_class::red_high)], 9u);
  }
  // Runs shorter than the persistence count for nothing.
  EXPECT_EQ(check({50, 5, 5, 50, 95, 95, 50}, bounds + " 3\n").events.size(), 0u);
}

// Workers classify blocks in any order; the runs must still follow the
// records across block boundaries, whatever the number of workers.
TEST(check_limits, runs_carry_across_blocks_and_workers) {
  const std::size_t excursions = 60000;  // several blocks of records
  std::vector<std::uint16_t> values;
  for (std::size_t k = 0; k < excursions; ++k) {
    values.insert(values.end(), {50, 50, 50, 50, 95, 95, 95});
  }
  for (const std::size_t threads : {1u, 4u}) {
    const found_limits results = check(values, "01 10 20 80 90 3\n", 1, threads);
    // Each entry counts at its third 95, each exit at its third 50; the last
    // excursion never ends.
    ASSERT_EQ(results.events.size(), 2 * excursions - 1) << threads;
    for (std::size_t i = 0; i < results.events.size(); ++i) {
      const limit_event& e = results.events[i];
      const bool entry = i % 2 == 0;
      const auto k = static_cast<std::int32_t>(i / 2);
      ASSERT_EQ(e.time, 568000000 + 7 * k + (entry ? 6 : 9)) << threads << ", event " << i;
      ASSERT_EQ(e.to, entry ? limit_class::red_high : limit_class::normal) << i;
      ASSERT_EQ(e.count, entry ? 95 : 50) << i;
      ASSERT_EQ(e.value, entry ? 95.0 : 50.0) << i;
    }
    EXPECT_EQ(results.results.columns[0].longest_out, 3u) << threads;
  }
}

// The check record by record, as the rules read: what the runs of each
// block must add up to.
found_limits reference_check(const std::vector<std::vector<std::uint16_t>>& records,
                             const limits_table& limits, const std::vector<std::uint8_t>& channels,
                             const std::vector<std::array<double, 6>>& polynomials = {}) {
  found_limits results;
  struct state {
    limit_class counted = limit_class::normal, candidate = limit_class::normal;
    unsigned run = 0;
    std::uint64_t out_run = 0;
    column_limit_tally tally;
  };
  std::vector<state> states(channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) {
    states[c].tally.column = c;
  }
  for (std::size_t r = 0; r < records.size(); ++r) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
      const channel_limits& l = *limits.channels[channels[c]];
      state& s = states[c];
      const double value =
          polynomials.empty() ? records[r][c] : evaluate_calibration(polynomials[c], records[r][c]);
      const limit_class now = class_of(l, value);
      if (now == s.counted) {
        s.run = 0;
      } else {
        s.run = now == s.candidate ? s.run + 1 : 1;
        s.candidate = now;
        if (s.run >= l.persistence) {
          results.events.push_back({static_cast<std::int32_t>(568000000 + r),
                                    static_cast<std::uint32_t>(c), records[r][c], s.counted, now,
                                    -1, value});
          s.counted = now;
          s.run = 0;
        }
      }
      ++s.tally.records[static_cast<std::size_t>(s.counted)];
      s.out_run = s.counted == limit_class::normal ? 0 : s.out_run + 1;
      s.tally.longest_out = std::max(s.tally.longest_out, s.out_run);
    }
  }
  for (const state& s : states) {
    results.results.columns.push_back(s.tally);
  }
  return results;
}

// Random walks across every bound, with persistences from 1 to longer than a
// block, short and long files (classes counted per value, or from tables),
// on one worker and on several: the events and tallies of the rules.
TEST(check_limits, runs_of_blocks_give_what_the_records_give_one_by_one) {
  const std::string text =
      "01 10 20 80 90 1\n02 - 30 70 - 2\n03 5 25 75 95 5\n04 10 20 80 90 40000\n";
  const limits_table limits = limits_from(text);
  const std::vector<std::uint8_t> channels = {1, 2, 3, 4};
  std::uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  for (const std::size_t length : {70000u, 300000u}) {
    std::vector<std::vector<std::uint16_t>> records(length, std::vector<std::uint16_t>(4));
    std::vector<int> walk = {50, 50, 50, 50};
    for (std::size_t r = 0; r < length; ++r) {
      for (std::size_t c = 0; c < 4; ++c) {
        // Steps of up to 7, and now and then a long stay (the last channel).
        walk[c] = std::clamp(walk[c] + static_cast<int>(next() % 15) - 7, 0, 100);
        if (c == 3 && r > length / 2 && r < length / 2 + 50000) {
          walk[c] = 95;
        }
        records[r][c] = static_cast<std::uint16_t>(walk[c]);
      }
    }
    const found_limits expected = reference_check(records, limits, channels);
    testing::temp_dir dir;
    testing::write_file(dir.file("wd"),
                        testing::wod_bytes(568000000, 568000000, 1, channels, records));
    // On a pass of its own (runs per block), and riding on the summary's
    // values (runs per chunk of values).
    for (const bool riding : {false, true}) {
      for (const std::size_t threads : {1u, 3u}) {
        const found_limits got = check_file(dir.file("wd"), limits, threads, riding);
        ASSERT_EQ(got.events.size(), expected.events.size()) << length << " " << threads;
        for (std::size_t i = 0; i < got.events.size(); ++i) {
          const limit_event& a = got.events[i];
          const limit_event& b = expected.events[i];
          ASSERT_TRUE(a.time == b.time && a.column == b.column && a.count == b.count &&
                      a.from == b.from && a.to == b.to && a.value == b.value)
              << length << " " << threads << " " << riding << ", event " << i;
        }
        for (std::size_t c = 0; c < 4; ++c) {
          const column_limit_tally& a = got.results.columns[c];
          const column_limit_tally& b = expected.results.columns[c];
          EXPECT_EQ(a.records, b.records) << c << " " << riding;
          EXPECT_EQ(a.longest_out, b.longest_out) << c;
        }
      }
    }
  }
}

// However a block's counts are classed (one class throughout, by
// intervals of counts, count by count by a table) and its events found
// (eight or sixteen records at a time, or run by run), on counts or riding
// on values, in long blocks or short: the events and tallies of the rules.
TEST(check_limits, every_way_of_classing_and_following_gives_the_rules) {
  std::uint64_t seed = 11;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  enum class counts { uniform, walk, stays, creep, flood };
  const std::array<double, 6> line = {0, 1, 0, 0, 0, 0};
  // A parabola over the counts: each class on both sides, too many
  // intervals of counts to class by them.
  const std::array<double, 6> parabola = {1024, -1.0 / 32, 1.0 / 2097152, 0, 0, 0};
  const struct {
    const char* name;
    const char* limits;
    std::array<double, 6> polynomial;
    counts kind;
    std::size_t records;
    std::size_t block_records;  // 0: as the engine chooses
  } cases[] = {
      {"uniform counts, persistences up to nine",
       "01 6000 9000 56000 60000 1\n02 6000 9000 56000 60000 2\n03 - 20000 40000 - 5\n"
       "04 3000 - - 62000 9\n",
       line, counts::uniform, 120000, 4099},
      {"uniform counts, persistences past nine",
       "01 6000 9000 56000 60000 10\n02 30000 31000 32000 33000 12\n"
       "03 - 20000 40000 - 300\n04 10 20 65000 65500 40000\n",
       line, counts::uniform, 120000, 0},
      {"a parabola's classes, count by count",
       "01 560 600 800 900 1\n02 560 600 800 900 2\n03 50 - - 1000 3\n04 560 600 800 900 12\n",
       parabola, counts::uniform, 90000, 1000},
      {"walks and stays",
       "01 20000 25000 40000 45000 1\n02 20000 25000 40000 45000 3\n"
       "03 30000 31000 32000 33000 9\n04 20000 25000 40000 45000 40000\n",
       line, counts::walk, 150000, 2048},
      {"a bound on the edge of a table's pages",
       "01 29000 29440 40000 45000 1\n02 29000 29440 40000 45000 2\n03 29184 29440 29696 29952 3\n"
       "04 29000 29440 40000 45000 6\n",
       line, counts::creep, 100000, 4096},
      {"stays of one count, each its own class",
       "01 2 3 5 6 1\n02 2 3 5 6 2\n03 2 3 5 6 4\n04 2 3 5 6 11\n", line, counts::stays, 60000,
       777},
      {"nine channels side by side",
       "01 6000 9000 56000 60000 1\n02 6000 9000 56000 60000 2\n03 - 20000 40000 - 3\n"
       "04 30000 31000 32000 33000 4\n05 100 200 300 400 1\n06 - 1000 - 64000 2\n"
       "07 6000 9000 56000 60000 5\n08 6000 9000 56000 60000 1\n09 - 20000 40000 - 1\n",
       line, counts::uniform, 40000, 1003},
      {"a flood of events, more than a block's lines are kept for",
       "01 - 20000 40000 - 1\n02 - 20000 40000 - 1\n", line, counts::flood, 60000, 0},
      {"blocks of a few records",
       "01 6000 9000 56000 60000 1\n02 6000 9000 56000 60000 2\n03 - 20000 40000 - 3\n"
       "04 30000 31000 32000 33000 4\n",
       line, counts::uniform, 3000, 3},
  };
  for (const auto& c : cases) {
    const limits_table limits = limits_from(c.limits);
    // A channel a line, from 01 on.
    std::vector<std::uint8_t> channels;
    for (const char* at = c.limits; *at != '\0'; ++at) {
      if (*at == '\n') {
        channels.push_back(static_cast<std::uint8_t>(channels.size() + 1));
      }
    }
    const std::size_t width = channels.size();
    std::vector<std::vector<std::uint16_t>> records(c.records, std::vector<std::uint16_t>(width));
    std::vector<int> walk(width, c.kind == counts::creep ? 29440 : 30000);
    if (width > 2) {
      walk[2] += 2500;  // the third channel apart from the others
    }
    std::vector<std::uint16_t> stay(width, 4);
    for (std::size_t r = 0; r < c.records; ++r) {
      for (std::size_t k = 0; k < width; ++k) {
        if (c.kind == counts::flood) {
          records[r][k] = static_cast<std::uint16_t>(r % 2 == 0 ? 10000 : 30000);
        } else if (c.kind == counts::uniform) {
          records[r][k] = static_cast<std::uint16_t>(next());
        } else if (c.kind == counts::walk || c.kind == counts::creep) {
          const int most = c.kind == counts::walk ? 100 : 3;
          walk[k] =
              std::clamp(walk[k] + static_cast<int>(next() % (2 * most + 1)) - most, 0, 65535);
          records[r][k] = static_cast<std::uint16_t>(walk[k]);
        } else {
          if (next() % 2000 == 0) {
            stay[k] = static_cast<std::uint16_t>(1 + next() % 7);
          }
          records[r][k] = stay[k];
        }
      }
    }
    const std::vector<std::array<double, 6>> polynomials(width, c.polynomial);
    const found_limits expected = reference_check(records, limits, channels, polynomials);
    testing::temp_dir dir;
    testing::write_file(dir.file("wd"),
                        testing::wod_bytes(568000000, 568000000, 1, channels, records));
    for (const bool riding : {false, true}) {
      for (const std::size_t threads : {1u, 3u}) {
        std::string lines;
        const found_limits got = check_file(dir.file("wd"), limits, threads, riding, polynomials,
                                            c.block_records, &lines);
        const std::string where = std::string(c.name) +
                                  (riding ? ", on values, " : ", on counts, ") +
                                  std::to_string(threads) + " threads";
        ASSERT_EQ(got.events.size(), expected.events.size()) << where;
        for (std::size_t i = 0; i < got.events.size(); ++i) {
          const limit_event& a = got.events[i];
          const limit_event& b = expected.events[i];
          ASSERT_TRUE(a.time == b.time && a.column == b.column && a.count == b.count &&
                      a.from == b.from && a.to == b.to && a.value == b.value)
              << where << ", event " << i << " at " << a.time - 568000000 << " against "
              << b.time - 568000000;
        }
        // The workers' lines and the delivery's, in the events' order.
        std::string expected_lines;
        for (const limit_event& e : expected.events) {
          char line[64];
          expected_lines.append(line, event_line(line, e));
        }
        EXPECT_TRUE(lines == expected_lines) << where;
        ASSERT_EQ(got.results.columns.size(), width) << where;
        for (std::size_t k = 0; k < width; ++k) {
          EXPECT_EQ(got.results.columns[k].records, expected.results.columns[k].records)
              << where << ", column " << k;
          EXPECT_EQ(got.results.columns[k].longest_out, expected.results.columns[k].longest_out)
              << where << ", column " << k;
        }
      }
    }
  }
}

// Long stays at one count, block after block: a worker reuses a range of
// counts it found all of one class, and only where it holds (a stay in a
// gap between two such ranges, or at a count of another class, is looked at).
TEST(check_limits, a_range_found_of_one_class_is_reused_only_where_it_holds) {
  // Nine channels: the first eight counts of a record are looked at
  // together, the ninth alone; the two ends cross, the others stay normal.
  std::string text = "01 10 20 80 90 1\n09 10 20 80 90 1\n";
  for (char c = '2'; c <= '8'; ++c) {
    text += '0';
    text += c;
    text += " 0 1 60000 65000\n";
  }
  const limits_table limits = limits_from(text);
  const std::vector<std::uint8_t> channels = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::vector<std::uint16_t>> records;
  for (const std::uint16_t stay : {3, 5, 32, 13, 50, 85, 14, 4, 31}) {
    for (int r = 0; r < 40000; ++r) {
      records.push_back({stay, 7, 7, 7, 7, 7, 7, 7, static_cast<std::uint16_t>(100 - stay)});
    }
  }
  const found_limits expected = reference_check(records, limits, channels);
  ASSERT_EQ(expected.events.size(), 16u);
  auto changes = [](const found_limits& results) {
    std::string text;
    for (const limit_event& e : results.events) {
      text += std::to_string(e.time - 568000000) + ":" + std::to_string(e.column) + ":" +
              limit_class_name(e.to) + " ";
    }
    return text;
  };
  testing::temp_dir dir;
  testing::write_file(dir.file("wd"),
                      testing::wod_bytes(568000000, 568000000, 1, channels, records));
  for (const std::size_t threads : {1u, 2u}) {
    const found_limits got = check_file(dir.file("wd"), limits, threads);
    EXPECT_EQ(changes(got), changes(expected)) << threads;
    ASSERT_EQ(got.results.columns.size(), 9u);
    for (std::size_t c = 0; c < 9; ++c) {
      EXPECT_EQ(got.results.columns[c].records, expected.results.columns[c].records)
          << threads << " " << c;
    }
  }
}

TEST(check_limits, bounds_are_inside_and_unset_bounds_never_class) {
  // A value equal to a bound is inside it: 10 is yellow, not red; 20 normal.
  EXPECT_EQ(events_of(check({50, 10, 20, 80, 90, 91}, "01 10 20 80 90\n")),
            "1:YELLOW_LOW@20 2:NORMAL@20 4:YELLOW_HIGH@80 5:RED_HIGH@90 ");
  // Only high limits: nothing low is ever out.
  EXPECT_EQ(events_of(check({0, 1, 100, 50}, "01 - - 60 -\n")), "2:YELLOW_HIGH@60 3:NORMAL@60 ");
  // Each event names the bound of the class it enters; back to NORMAL, the
  // normal range's edge it came back inside.
  EXPECT_EQ(events_of(check({50, 95, 85, 50}, "01 10 20 80 90\n")),
            "1:RED_HIGH@90 2:YELLOW_HIGH@80 3:NORMAL@80 ");
  EXPECT_EQ(events_of(check({50, 5, 85, 15, 95, 50}, "01 10 20 80 90\n")),
            "1:RED_LOW@10 2:YELLOW_HIGH@80 3:YELLOW_LOW@20 4:RED_HIGH@90 5:NORMAL@80 ");
  EXPECT_EQ(events_of(check({50, 5, 50, 95, 50}, "01 10 - - 90\n")),
            "1:RED_LOW@10 2:NORMAL@10 3:RED_HIGH@90 4:NORMAL@90 ");
  // A limit on a channel the file does not hold checks nothing.
  const found_limits none = check({50, 95}, "3F 10 20 80 90\n");
  EXPECT_TRUE(none.events.empty());
  EXPECT_TRUE(none.results.columns.empty());
  EXPECT_FALSE(none.results.red);
}

TEST(load_limits, each_fault_at_its_line) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    const char* fault;
  } cases[] = {
      {"# a comment\n\n01 1 2 3\n", ":3: give a channel and four bounds"},
      {"01 1 2 3 4 5 6\n", ":1: give a channel and four bounds"},
      {"100 1 2 3 4\n", ":1: 100 is not a channel number"},
      {"0x 1 2 3 4\n", ":1: 0x is not a channel number"},
      {"01 1 x 3 4\n", ":1: bound x is not a number or -"},
      {"01 1 nan 3 4\n", ":1: bound nan is not a number or -"},
      {"01 5 4 - -\n", ":1: the bounds must keep red_low <= yellow_low <= yellow_high <= red_high"},
      {"01 - 4 - 3\n", ":1: the bounds must keep"},
      {"01 1 2 3 4 0\n", ":1: persistence 0 is not a whole number from 1 on"},
      {"01 1 2 3 4 2.5\n", ":1: persistence 2.5 is not"},
      {"01 1 2 3 4\n1 1 2 3 4\n", ":2: channel 01 has limits at line 1 already"},
      {"01 1 2 3 4\n02 1 2 3\0 4\n"s, ":2: a NUL byte: the file is not text"},
      {"# \0\n"s, ":1: a NUL byte"},
  };
  for (const auto& c : cases) {
    try {
      limits_from(c.text);
      ADD_FAILURE() << c.text;
    } catch (const run_failure& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.fault), std::string::npos)
          << c.text << ": " << failure.what();
    }
  }
  const limits_table table = limits_from("3a -1e3 - 5.5 6 # comment\nff - - - - 4\n");
  ASSERT_TRUE(table.channels[0x3A]);
  EXPECT_EQ(*table.channels[0x3A]->bounds[red_low], -1000.0);
  EXPECT_FALSE(table.channels[0x3A]->bounds[yellow_low]);
  EXPECT_EQ(table.channels[0x3A]->persistence, 1u);
  EXPECT_EQ(table.channels[0xFF]->persistence, 4u);
}

}  // namespace
}  // namespace kalvero
