/*
 * Checks the path from a states file to the states it gives: text is parsed against the names of
 * an input's columns, a stated column becomes a lookup from values to label indexes, and those
 * indexes are counted in tallies, for a whole run or for each interval. Fixed cases pin down the
 * parser's tables and messages. The lookup, the tallies and the intervals also run on random data
 * and are held against plain models that go one by one. The random engines have fixed seeds, so a
 * failing trial comes back. Tallies are merged in the order of the records, which their first and
 * last states rely on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "states/state_lookup.hpp"
#include "states/state_tally.hpp"
#include "states/states_file.hpp"
#include "support/fixtures.hpp"

namespace kalvero {
namespace {

// An input of channels 1E (MODE), 05 (HEATER ON), 07 (5V BUS) and 07 again.
std::vector<safe_channel_name> input_channels() {
  // Channel 07 comes twice so that the second gets a name of its own: the tests address the two as
  // c_5V_BUS and c_5V_BUS_2, though both stand for one channel, which can be stated only once.
  column_plan plan;
  for (const auto& [channel, name] : std::vector<std::pair<int, std::string>>{
           {0x1E, "MODE"}, {0x05, "HEATER ON"}, {0x07, "5V BUS"}, {0x07, "5V BUS"}}) {
    plan_column column;
    column.channel = static_cast<std::uint8_t>(channel);
    column.name = name;
    plan.columns.push_back(column);
  }
  return safe_channel_names(plan);
}

// A name's place in this list is the extra_index that its stated column carries: P_BUS is 0,
// HEATER is 1.
const std::vector<std::string> derived_names = {"P_BUS", "HEATER"};

// The name given here opens the messages of the parser, as in states:1: for a fault at the first
// line.
states_table states_from(const std::string& text) {
  return parse_states_text(text, "states", input_channels(), derived_names);
}

// A table as text: each column's key, then its entries in ascending order.
std::string described(const states_table& table) {
  std::string text;
  for (const stated_column& column : table.columns) {
    text += column.extra ? "extra" + std::to_string(column.extra_index)
                         : format_message("%02X", column.channel);
    for (const state_range& range : column.ranges) {
      const state_label& label = column.labels[range.label];
      // append returns the string itself, so the number is added right after the blank; the dash
      // below works alike, and the range from -5 to -1 reads -5--1.
      text.append(1, ' ') += std::to_string(range.low);
      if (range.high != range.low) {
        text.append(1, '-') += std::to_string(range.high);
      }
      text += "=" + label.text;
      text += label.kind == state_class::red      ? ":red"
              : label.kind == state_class::yellow ? ":yellow"
                                                  : "";
    }
    text += ";";
  }
  return text;
}

TEST(parse_states, lines_give_their_columns_and_entries) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string text;
    const char* table;
  } cases[] = {
      {"the example",
       "@1E 0=SAFE:red 1=NOMINAL 2=SCIENCE 3-15=SPARE:yellow\nHEATER_ON 0=OFF 1=ON\n",
       "1E 0=SAFE:red 1=NOMINAL 2=SCIENCE 3-15=SPARE:yellow;05 0=OFF 1=ON;"},
      {"lower-case hexadecimal, one digit", "@1e 1=A\n@5 2=B\n", "1E 1=A;05 2=B;"},
      {"entries in any order come out ascending", "MODE 9=C 0-3=A 5=B\n", "1E 0-3=A 5=B 9=C;"},
      {"one label for several entries", "MODE 0=OFF 2-3=OFF 1=ON\n", "1E 0=OFF 1=ON 2-3=OFF;"},
      {"a safe name starting with a digit", "c_5V_BUS 0=LOW\n", "07 0=LOW;"},
      {"the repeated channel's second name", "c_5V_BUS_2 0=LOW\n", "07 0=LOW;"},
      {"derived channels: negative and large values", "P_BUS -5--1=NEG 0=ZERO 1-100000=POS\n",
       "extra0 -5--1=NEG 0=ZERO 1-100000=POS;"},
      {"the largest whole numbers", "HEATER -9007199254740992-9007199254740992=ALL\n",
       "extra1 -9007199254740992-9007199254740992=ALL;"},
      {"the counts' ends", "MODE 0=LOW 65535=HIGH\n", "1E 0=LOW 65535=HIGH;"},
      {"comments, blank lines, tabs, no last newline",
       "# modes\n\n\t@1E\t0=A  # off\n   \nHEATER_ON 1=X:yellow", "1E 0=A;05 1=X:yellow;"},
      {"labels of any printable bytes", "MODE 0=Ä/b 1=a.b-c+d@e 2=x=y\n",
       "1E 0=Ä/b 1=a.b-c+d@e 2=x=y;"},
      {"nothing stated", "# none\n", ""},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(described(states_from(c.text)), c.table) << c.name;
    } catch (const run_failure& failure) {
      ADD_FAILURE() << c.name << ": " << failure.what();
    }
  }
}

TEST(parse_states, each_fault_at_its_line) {
  using namespace std::string_literals;
  // The seven bytes of MODE 0= come before the filler, so the line has 16391 bytes against a limit
  // of 16384.
  const std::string overlong = "MODE 0=" + std::string(states_line_limit, 'A') + "\n";
  std::string many = "MODE";
  // Counting from 0 to the limit itself gives 1025 entries, one too many. At about 6 KB the line
  // stays below its own limit, so only the number of entries can be the fault.
  for (std::size_t k = 0; k <= states_entry_limit; ++k) {
    many.append(1, ' ') += std::to_string(k) + "=S";
  }
  // A fault that ends with a newline is the whole message; one without is only a part to be found
  // in it.
  const struct {
    std::string text;
    const char* fault;
  } cases[] = {
      {"MODE 0=A 0-3=B\n", "states:1: entry 0-3=B overlaps entry 0=A\n"},
      {"MODE 2-5=A 0-2=B\n", "states:1: entry 0-2=B overlaps entry 2-5=A\n"},
      {"MODE 2-5=A 5-9=B\n", "states:1: entry 5-9=B overlaps entry 2-5=A\n"},
      {"MODE 2-5=A 3=B\n", "states:1: entry 3=B overlaps entry 2-5=A\n"},
      {"MODE 2-5=A 0-9=B\n", "states:1: entry 0-9=B overlaps entry 2-5=A\n"},
      {"MODE 1=A 1=A\n", "states:1: entry 1=A overlaps entry 1=A\n"},
      {"# c\n\nMODE 65536=A\n",
       "states:3: entry 65536=A: 65536 is outside 0-65535, the counts of a channel\n"},
      {"@05 -1=A\n", "states:1: entry -1=A: -1 is outside 0-65535, the counts of a channel\n"},
      {"P_BUS 0-9007199254740993=A\n",
       "states:1: entry 0-9007199254740993=A: 9007199254740993 is beyond the whole numbers a value "
       "holds exactly (2^53)\n"},
      {"P_BUS 99999999999999999999999=A\n", "beyond the whole numbers"},
      {"MODE 5-3=A\n", "states:1: entry 5-3=A: the range runs downwards\n"},
      {"MODD 0=A\n", "states:1: unknown column MODD (the nearest known is MODE)\n"},
      {"VOLTAGE 0=A\n", "states:1: unknown column VOLTAGE\n"},
      {"HEATER_OM 0=A\n", "states:1: unknown column HEATER_OM (the nearest known is HEATER_ON)\n"},
      {"@31 0=A\n", "states:1: unknown column @31: the input has no channel 31\n"},
      {"@ 0=A\n", "states:1: @ is not a channel number (@ and one or two hexadecimal digits)\n"},
      {"@1G 0=A\n", "states:1: @1G is not a channel number"},
      {"@01E 0=A\n", "states:1: @01E is not a channel number"},
      {"HEATER BUS 0=A\n",
       "states:1: BUS is not VALUE=LABEL or LOW-HIGH=LABEL (a label holds no blank)\n"},
      {"MODE 0=A:blue\n", "states:1: entry 0=A:blue: class blue is not red or yellow\n"},
      {"MODE 0=A:RED\n", "states:1: entry 0=A:RED: class RED is not red or yellow\n"},
      {"MODE 0=A:red:red\n", "class red:red is not red or yellow"},
      {"MODE 0=A:\n", "states:1: entry 0=A:: class  is not red or yellow\n"},
      {"MODE 0=SAFE MODE\n", "states:1: MODE is not VALUE=LABEL or LOW-HIGH=LABEL"},
      {"MODE 0=\"SAFE\n", "states:1: the label of entry 0=\"SAFE has a comma or a double quote"},
      {"MODE 0=A,B\n", "states:1: the label of entry 0=A,B has a comma or a double quote"},
      {"MODE 0=ON\r\n", "states:1: the label of entry 0=ON\\x0D has a control character (0x0D)\n"},
      {"MODE 0=O\vN\n", "has a control character (0x0B)"},
      {"MODE 0=O\x7FN\n", "has a control character (0x7F)"},
      {"MODE 0=\n", "states:1: entry 0= has no label\n"},
      {"MODE 0=:red\n", "states:1: entry 0=:red has no label\n"},
      {"MODE 0=UNKNOWN\n",
       "states:1: entry 0=UNKNOWN: UNKNOWN is the label of the values no entry names\n"},
      {"MODE =A\n", "states:1: entry =A:  is not a whole number\n"},
      {"MODE x=A\n", "states:1: entry x=A: x is not a whole number\n"},
      {"MODE 1-=A\n", "states:1: entry 1-=A:  is not a whole number\n"},
      {"MODE 0x1=A\n", "states:1: entry 0x1=A: 0x1 is not a whole number\n"},
      {"MODE +1=A\n", "states:1: entry +1=A: +1 is not a whole number\n"},
      {"MODE 1.5=A\n", "states:1: entry 1.5=A: 1.5 is not a whole number\n"},
      {"MODE 0=A:red 1=A\n",
       "states:1: entry 1=A gives label A another class than its entry before\n"},
      {"MODE\n", "states:1: give the column's states as VALUE=LABEL or LOW-HIGH=LABEL\n"},
      {"MODE 0=A\n@1E 1=B\n", "states:2: column @1E is stated at line 1 already\n"},
      {"@05 0=A\n\nHEATER_ON 1=B\n", "states:3: column HEATER_ON is stated at line 1 already\n"},
      {"c_5V_BUS 0=A\nc_5V_BUS_2 1=B\n",
       "states:2: column c_5V_BUS_2 is stated at line 1 already\n"},
      {"P_BUS 0=A\nP_BUS 1=B\n", "states:2: column P_BUS is stated at line 1 already\n"},
      {"MODE 0=A\nP_BUS 1=\0B\n"s, "states:2: a NUL byte: the file is not text\n"},
      {"# \0\n"s, "states:1: a NUL byte"},
      {"\n" + overlong, "states:2: the line is longer than 16384 bytes\n"},
      {many, "states:1: more than 1024 entries\n"},
  };
  for (const auto& c : cases) {
    try {
      states_from(c.text);
      ADD_FAILURE() << c.text;
    } catch (const run_failure& failure) {
      const std::string what = failure.what();
      if (std::string(c.fault).back() == '\n') {
        EXPECT_EQ(what, c.fault) << c.text;
      } else {
        EXPECT_NE(what.find(c.fault), std::string::npos) << c.text << ": " << what;
      }
    }
  }
  // At the limit itself the line and the entries are still taken.
  std::string most = "MODE";
  for (std::size_t k = 1; k < states_entry_limit; ++k) {
    most.append(1, ' ') += std::to_string(k) + "=S";
  }
  EXPECT_EQ(states_from(most).columns.at(0).ranges.size(), states_entry_limit - 1);
  // Seven bytes before the label and a label of the limit less seven make a line of exactly 16384
  // bytes.
  const std::string longest = "MODE 0=" + std::string(states_line_limit - 7, 'A');
  EXPECT_EQ(states_from(longest).columns.at(0).labels.at(0).text.size(), states_line_limit - 7);
}

TEST(load_states, reads_a_file_and_says_why_it_cannot) {
  testing::temp_dir dir;
  // Lines end at the newline alone, so the carriage return stays as the last byte of the second
  // label and is refused there.
  testing::write_file(dir.file("states"), "MODE 0=SAFE 1=NOMINAL\r\n");
  try {
    load_states(dir.file("states"), input_channels());
    ADD_FAILURE() << "a carriage return is a control character";
  } catch (const run_failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              dir.file("states") +
                  ":1: the label of entry 1=NOMINAL\\x0D has a control character (0x0D)\n");
  }
  testing::write_file(dir.file("states"), "MODE 0=SAFE 1=NOMINAL\nP_BUS 0=OFF\n");
  const states_table table = load_states(dir.file("states"), input_channels(), derived_names);
  EXPECT_EQ(described(table), "1E 0=SAFE 1=NOMINAL;extra0 0=OFF;");
  EXPECT_EQ(table.file, dir.file("states"));
  EXPECT_EQ(table.columns[1].line, 2);
  testing::write_file(dir.file("long"), "\n\n" + std::string(states_line_limit + 1, '#'));
  try {
    load_states(dir.file("long"), input_channels());
    ADD_FAILURE() << "an overlong line";
  } catch (const run_failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              dir.file("long") + ":3: the line is longer than 16384 bytes\n");
  }
  try {
    load_states(dir.file("none"), input_channels());
    ADD_FAILURE() << "no file";
  } catch (const run_failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Error opening states file " + dir.file("none") + ": No such file or directory\n");
    EXPECT_EQ(failure.kind, failure_kind::input_output);
  }
  // A directory can be opened for reading and fails only at the read, hence the other wording.
  try {
    load_states(dir.path, input_channels());
    ADD_FAILURE() << "a directory";
  } catch (const run_failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Error reading states file " + dir.path + ": Is a directory\n");
  }
}

TEST(state_words, labels_become_unique_cf_words) {
  // Bytes that a word cannot hold each become an underscore, so Ä, two bytes in UTF-8, gives two.
  // Words that then clash get a number: A/ takes A_, so the label A_ becomes A__2, and a later
  // label A__2 becomes A__2_2. A label used by several entries gives one word, at its first place
  // in the line: 3=B 1=A 2=B gives B, A.
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"MODE 0=SAFE 1=NOMINAL", {"SAFE", "NOMINAL"}},
      {"MODE 0=a.b-c+d@e_f", {"a.b-c+d@e_f"}},
      {"MODE 0=ON/OFF 1=Ä", {"ON_OFF", "__"}},
      {"MODE 0=A/ 1=A_ 2=A_/", {"A_", "A__2", "A__"}},
      {"MODE 0=A/ 1=A_ 2=A__2", {"A_", "A__2", "A__2_2"}},
      {"MODE 3=B 1=A 2=B", {"B", "A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_words(states_from(c.line).columns.at(0)), c.words) << c.line;
  }
}

// The plain reading of a column: its entries, in the order written, looked
// through one by one.
struct model_entry {
  std::int64_t low;
  std::int64_t high;
  std::string label;
};

// The first match is the answer because entries do not overlap; the parser refuses those that do.
std::string model_label(const std::vector<model_entry>& entries, std::int64_t value) {
  for (const model_entry& entry : entries) {
    if (entry.low <= value && value <= entry.high) {
      return entry.label;
    }
  }
  return "UNKNOWN";
}

// Many values sit on both sides of an entry's end, where a shift by one would show: 15 is SPARE
// and 16 is UNKNOWN.
TEST(state_lookup, every_value_gets_the_label_its_entry_gives) {
  const struct {
    const char* line;
    std::vector<std::int64_t> values;
    const char* labels;
  } cases[] = {
      {"MODE 0=SAFE 1=NOMINAL 2=SCIENCE 3-15=SPARE",
       {0, 1, 2, 3, 15, 16, 65535},
       "SAFE NOMINAL SCIENCE SPARE SPARE UNKNOWN UNKNOWN"},
      {"MODE 5=A 7=B", {4, 5, 6, 7, 8}, "UNKNOWN A UNKNOWN B UNKNOWN"},
      {"MODE 0=LOW 100-60000=MID 65535=TOP",
       {0, 1, 99, 100, 60000, 60001, 65534, 65535},
       "LOW UNKNOWN UNKNOWN MID MID UNKNOWN UNKNOWN TOP"},
      // Past the table's size: the ranges are searched.
      {"P_BUS 0=LOW 100-600000=MID 900000=TOP",
       {0, 1, 99, 100, 600000, 600001, 899999, 900000},
       "LOW UNKNOWN UNKNOWN MID MID UNKNOWN UNKNOWN TOP"},
      {"MODE 1-65535=ON", {0, 1, 65535}, "UNKNOWN ON ON"},
      {"P_BUS -3--1=NEG 1=ONE", {-4, -3, -1, 0, 1, 2}, "UNKNOWN NEG NEG UNKNOWN ONE UNKNOWN"},
      {"P_BUS -9007199254740992=LEAST 9007199254740992=MOST",
       {-9007199254740992, -9007199254740991, 0, 9007199254740992},
       "LEAST UNKNOWN UNKNOWN MOST"},
  };
  for (const auto& c : cases) {
    const stated_column column = states_from(c.line).columns.at(0);
    const state_lookup lookup = make_state_lookup(column);
    std::string labels;
    for (const std::int64_t value : c.values) {
      labels += (labels.empty() ? "" : " ") + state_text(column, state_of(lookup, value));
    }
    EXPECT_EQ(labels, c.labels) << c.line;
  }
}

// Each value kept goes through state_of and searched_state and is held against model_label; the
// block functions are then held against state_of.
TEST(state_lookup, table_and_search_agree_with_the_plain_reading) {
  std::mt19937_64 random(43);
  for (int trial = 0; trial < 300; ++trial) {
    const bool derived = trial % 3 == 0;
    const std::int64_t span = trial % 2 == 0 ? 60 : derived ? 300000 : 40000;
    // Derived columns are centred on zero, from -30 or -150000, to bring in negative values;
    // counts start at 0.
    const std::int64_t least = derived ? -span / 2 : 0;
    // Disjoint entries: cut points drawn, every other piece labelled.
    std::vector<std::int64_t> cuts;
    for (int k = 0; k < 12; ++k) {
      cuts.push_back(least +
                     static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span)));
    }
    std::sort(cuts.begin(), cuts.end());
    // Equal cuts would make an empty piece, whose high end lies below its low one, and the parser
    // refuses a range that runs downwards.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<model_entry> entries;
    // Steps of two leave gaps: the cuts 3, 8, 10 and 12 give the entries 3-7 and 10-11, with 8 and
    // 9 left to UNKNOWN.
    for (std::size_t k = 0; k + 1 < cuts.size(); k += 2) {
      entries.push_back(
          {cuts[k], cuts[k + 1] - 1, std::string(1, static_cast<char>('A' + random() % 4))});
    }
    std::shuffle(entries.begin(), entries.end(), random);
    std::string line = derived ? "P_BUS" : "MODE";
    for (const model_entry& entry : entries) {
      line.append(1, ' ') += std::to_string(entry.low);
      if (entry.high != entry.low) {
        line.append(1, '-') += std::to_string(entry.high);
      }
      line.append(1, '=') += entry.label;
    }
    // With fewer than two different cuts there is no entry, and a line without entries is a fault
    // to the parser.
    if (entries.empty()) {
      continue;
    }
    const stated_column column = states_from(line).columns.at(0);
    const state_lookup lookup = make_state_lookup(column);
    std::int64_t low = entries[0].low;
    std::int64_t high = entries[0].high;
    for (const model_entry& entry : entries) {
      low = std::min(low, entry.low);
      high = std::max(high, entry.high);
    }
    // A table is kept only when the values from the lowest entry to the highest, both counted, fit
    // state_table_limit; the entries 3-7 and 10-11 need 9. Otherwise the table is empty and the
    // ranges are searched.
    EXPECT_EQ(lookup.table.empty(), high - low + 1 > state_table_limit) << line;
    std::vector<std::int64_t> wholes;
    std::vector<std::uint16_t> counts;
    std::vector<double> values;
    for (int k = 0; k < 2000; ++k) {
      // The draw reaches two values beyond the span at either end: a span of 60 from 0 gives -2 to
      // 61.
      const std::int64_t value =
          least - 2 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span + 4));
      if (!derived && value < 0) {
        continue;
      }
      const std::string expected = model_label(entries, value);
      ASSERT_EQ(state_text(column, state_of(lookup, value)), expected) << line << " " << value;
      ASSERT_EQ(state_text(column, searched_state(lookup, value)), expected)
          << line << " " << value;
      wholes.push_back(value);
      // A derived value may wrap here; the results from these counts are compared for channels
      // only.
      counts.push_back(static_cast<std::uint16_t>(value));
      values.push_back(static_cast<double>(value));
    }
    // Whole blocks: every other count of pairs, as a block of records holds them.
    std::vector<std::uint16_t> pairs;
    // A filler 7 stands before each count, so starting at index 1 with a step of 2 has to read the
    // counts alone. A wrong step would pick up fillers.
    for (const std::uint16_t count : counts) {
      pairs.insert(pairs.end(), {std::uint16_t{7}, count});
    }
    std::vector<std::uint16_t> from_counts(counts.size());
    std::vector<std::uint16_t> from_values(values.size());
    states_of_counts(lookup, pairs.data() + 1, 2, counts.size(), from_counts.data());
    states_of_values(lookup, values.data(), 1, values.size(), from_values.data());
    for (std::size_t k = 0; k < wholes.size(); ++k) {
      if (!derived) {
        ASSERT_EQ(from_counts[k], state_of(lookup, wholes[k])) << line;
      }
      ASSERT_EQ(from_values[k], state_of(lookup, wholes[k])) << line;
    }
  }
}

TEST(state_lookup, a_value_that_is_no_whole_number_is_unknown) {
  // The range around zero catches careless conversion: cut to whole numbers, 0.5 and -0.999 become
  // 0 and 1.0000001 becomes 1, which are all NEAR, yet the values must be UNKNOWN. The values of
  // 1e300, the infinities and NaN have no 64-bit integer to convert to, so they must be sorted out
  // before a conversion.
  const stated_column column = states_from("P_BUS -1-1=NEAR 9007199254740992=TOP").columns.at(0);
  const state_lookup lookup = make_state_lookup(column);
  const struct {
    double value;
    const char* label;
  } cases[] = {
      {0.0, "NEAR"},
      {-0.0, "NEAR"},
      {1.0, "NEAR"},
      {-1.0, "NEAR"},
      {0.5, "UNKNOWN"},
      {-0.999, "UNKNOWN"},
      {1.0000001, "UNKNOWN"},
      {9007199254740992.0, "TOP"},
      {1e300, "UNKNOWN"},
      {-1e300, "UNKNOWN"},
      {std::numeric_limits<double>::infinity(), "UNKNOWN"},
      {-std::numeric_limits<double>::infinity(), "UNKNOWN"},
      {std::numeric_limits<double>::quiet_NaN(), "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_text(column, state_of_value(lookup, c.value)), c.label) << c.value;
  }
}

// What a run of states gives, counted record by record.
struct model_tally {
  std::map<std::uint16_t, std::uint64_t> records;
  // A run is an unbroken stretch of one state: 0, 1, 1, 0 gives two runs of 0 and one of 1.
  std::map<std::uint16_t, std::uint64_t> runs;
  std::uint64_t changes = 0;
  std::uint16_t longest = 0;
};

model_tally model_of(const std::vector<std::uint16_t>& states) {
  model_tally model;
  for (std::size_t r = 0; r < states.size(); ++r) {
    model.records[states[r]] += 1;
    if (r == 0 || states[r] != states[r - 1]) {
      model.runs[states[r]] += 1;
      // The first record starts a run but is no change, so the changes are one fewer than the
      // runs.
      model.changes += r == 0 ? 0 : 1;
    }
  }
  // The most records; of equals, the one whose first record comes first.
  std::uint64_t most = 0;
  for (const std::uint16_t state : states) {
    // Only a greater number replaces the state found, and the states are walked in the order held,
    // so a tie stays with the earlier one: 0, 1, 0, 1 gives 0.
    if (model.records[state] > most) {
      most = model.records[state];
      model.longest = state;
    }
  }
  return model;
}

void expect_tally(const state_tally& tally, const std::vector<std::uint16_t>& states,
                  const std::string& what) {
  const model_tally model = model_of(states);
  for (std::size_t label = 0; label < tally.records.size(); ++label) {
    const auto l = static_cast<std::uint16_t>(label);
    ASSERT_EQ(tally.records[label], model.records.count(l) ? model.records.at(l) : 0) << what;
    ASSERT_EQ(tally.runs[label], model.runs.count(l) ? model.runs.at(l) : 0) << what;
  }
  ASSERT_EQ(tally.changes, model.changes) << what;
  ASSERT_EQ(tally.held.size(), model.records.size()) << what;
  // The first, last and longest-held states mean nothing without a record, so they are left
  // unchecked for an empty tally.
  if (!states.empty()) {
    ASSERT_EQ(tally.first, states.front()) << what;
    ASSERT_EQ(tally.last, states.back()) << what;
    ASSERT_EQ(state_held_longest(tally), model.longest) << what;
  }
}

TEST(state_tally, hard_cases) {
  const struct {
    std::vector<std::uint16_t> states;
    std::uint64_t changes;
    std::uint16_t longest;
  } cases[] = {
      {{2}, 0, 2},
      {{0, 0, 0}, 0, 0},
      {{0, 1, 0, 1}, 3, 0},  // a tie: the first held
      {{1, 0, 0, 1}, 2, 1},  // a tie of a split state and a run
      {{3, 1, 1, 3, 3, 3}, 2, 3},
      {{0, 1, 2, 3}, 3, 0},
  };
  for (const auto& c : cases) {
    state_tally tally = make_state_tally(4);
    tally_states(tally, c.states.data(), c.states.size());
    EXPECT_EQ(tally.changes, c.changes);
    EXPECT_EQ(state_held_longest(tally), c.longest);
    expect_tally(tally, c.states, "hard case");
  }
}

// At a seam the merge has to compare the last state on the left with the first on the right: equal
// ones continue a run, different ones count as a change. Joining 0, 1 and 1, 2 gives 2 changes and
// one run of 1.
TEST(state_tally, stretches_merged_in_order_give_the_whole_run) {
  std::mt19937_64 random(4343);
  for (int trial = 0; trial < 500; ++trial) {
    const std::size_t labels = 1 + random() % 5;
    std::vector<std::uint16_t> states(random() % 200);
    // Long runs and short ones, a state often repeated.
    for (std::size_t r = 0; r < states.size(); ++r) {
      states[r] = r > 0 && random() % 3 != 0 ? states[r - 1]
                                             : static_cast<std::uint16_t>(random() % labels);
    }
    // Blocks, as workers take them; the files of a series, each its tally
    // merged into the run's; and stretches fed to one tally in turn.
    state_tally run = make_state_tally(labels);
    state_tally fed = make_state_tally(labels);
    state_tally file = make_state_tally(labels);
    for (std::size_t at = 0; at < states.size();) {
      // A length of 0 is possible, so an empty block must leave a tally as it was. The loop then
      // simply draws again.
      const std::size_t n = std::min<std::size_t>(states.size() - at, random() % 9);
      state_tally block = make_state_tally(labels);
      tally_states(block, states.data() + at, n);
      merge_state_tally(file, block);
      tally_states(fed, states.data() + at, n);
      if (random() % 4 == 0) {
        // Closes a file after about one block in four. Clearing the tally after the merge keeps
        // its records from being counted twice and lets it serve the next file.
        merge_state_tally(run, file);
        clear_state_tally(file);
      }
      at += n;
    }
    merge_state_tally(run, file);
    const std::string what = "trial " + std::to_string(trial);
    expect_tally(run, states, what);
    expect_tally(fed, states, what);
  }
}

TEST(interval_states, the_state_held_longest_in_each_interval_across_blocks) {
  std::mt19937_64 random(434343);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t labels = 1 + random() % 4;
    // Each record's interval: the same as the one before, or a later one.
    std::vector<std::int64_t> starts;
    std::vector<std::uint16_t> states;
    std::int64_t start = -20;
    for (std::size_t r = random() % 120; r > 0; --r) {
      // About one record in four opens a later interval, 10, 20 or 30 further on, so some
      // intervals have no records; those must not appear in the result.
      start += random() % 4 == 0 ? 10 * (1 + static_cast<std::int64_t>(random() % 3)) : 0;
      starts.push_back(start);
      states.push_back(static_cast<std::uint16_t>(random() % labels));
    }
    std::vector<std::pair<std::int64_t, std::uint16_t>> expected;
    for (std::size_t r = 0; r < states.size();) {
      std::size_t end = r;
      while (end < states.size() && starts[end] == starts[r]) {
        ++end;
      }
      expected.emplace_back(
          starts[r],
          model_of(std::vector<std::uint16_t>(states.begin() + r, states.begin() + end)).longest);
      r = end;
    }
    // Blocks cut anywhere, then at the intervals' starts into stretches.
    std::vector<std::pair<std::int64_t, std::uint16_t>> got;
    const interval_state_sink each = [&](std::int64_t s, std::uint16_t held) {
      got.emplace_back(s, held);
    };
    interval_states intervals = make_interval_states(labels);
    for (std::size_t at = 0; at < states.size();) {
      // A block has at most six records, so an interval can spread over several blocks and arrive
      // in stretches that have to be joined before its state is chosen.
      const std::size_t block_end = std::min(states.size(), at + random() % 7);
      while (at < block_end) {
        std::size_t end = at;
        while (end < block_end && starts[end] == starts[at]) {
          ++end;
        }
        state_tally stretch = make_state_tally(labels);
        tally_states(stretch, states.data() + at, end - at);
        // Stretches come in the order of time, so an interval is complete once a later one begins.
        add_interval_stretch(intervals, starts[at], stretch, each);
        at = end;
      }
      if (block_end == at && random() % 2 == 0) {
        // Here start still holds the interval of the last record, which is often later than the
        // one being gathered. A stretch without records must neither close that one nor open
        // another, or the result would list an interval twice or one too many.
        add_interval_stretch(intervals, start, make_state_tally(labels), each);  // an empty one
      }
    }
    // No later stretch closes the last interval, so it is handed out here; without this call got
    // would lack its final entry.
    finish_interval_states(intervals, each);
    EXPECT_EQ(got, expected) << "trial " << trial;
  }
}

}  // namespace
}  // namespace kalvero
