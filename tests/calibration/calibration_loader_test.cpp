#include "calibration/calibration_loader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <random>

#include "support/fixtures.hpp"

namespace kalvero {
namespace {

using testing::temp_dir;
using testing::write_file;

struct line_case {
  const char* name;
  std::string line;
  bool stays_in_section;
  int channel;  // -1: nothing stored
  const char* channel_name;
  std::array<double, 6> coefficients;  // c0..c5
  const char* units;
  const char* warnings;
};

TEST(apply_calibration_line, channel_lines_inside_a_section) {
  const line_case cases[] = {
      {"three-coefficient form",
       "3A BATT VOLTAGE   0.0 0.02 0.0 V\n",
       true,
       0x3A,
       "BATT VOLTAGE",
       {0.0, 0.02, 0, 0, 0, 0},
       "V",
       ""},
      {"six-coefficient form, c5 first",
       "3A BATT VOLTAGE   0 0 0 0.0 0.02 0.0 V\n",
       true,
       0x3A,
       "BATT VOLTAGE",
       {0.0, 0.02, 0, 0, 0, 0},
       "V",
       ""},
      {"six numbers in order",
       "01 ABCDEFGHIJKLMN 6 5 4 3 2 1e-3 mA\n",
       true,
       1,
       "ABCDEFGHIJKLMN",
       {1e-3, 2, 3, 4, 5, 6},
       "mA",
       ""},
      {"hex with prefix and exponents",
       "0xff TEMP           -4.0E+1 5e-1 -1.5e-05 degC\n",
       true,
       0xFF,
       "TEMP",
       {-40.0, 0.5, -1.5e-05, 0, 0, 0},
       "degC",
       ""},
      {"units lose trailing blanks and CR",
       "02 CURRENT        1 2 3 mA  \t\r\n",
       true,
       2,
       "CURRENT",
       {1, 2, 3, 0, 0, 0},
       "mA",
       ""},
      {"name keeps trailing tab",
       "02 CUR\t          1 2 3 mA\n",
       true,
       2,
       "CUR\t",
       {1, 2, 3, 0, 0, 0},
       "mA",
       ""},
      {"units cut at 14 characters",
       "02 CURRENT        1 2 3 abcdefghijklmnopq\n",
       true,
       2,
       "CURRENT",
       {1, 2, 3, 0, 0, 0},
       "abcdefghijklmn",
       ""},
      // Six numbers and no units: the six-coefficient form lacks units, the three-form takes
      // the fourth number onwards as units.
      {"six numbers, no units",
       "04 NAME           1 2 3 4 5 6\n",
       true,
       4,
       "NAME",
       {1, 2, 3, 0, 0, 0},
       "4 5 6",
       ""},
      {"four numbers and units",
       "04 NAME           1 2 3 4 V\n",
       true,
       4,
       "NAME",
       {1, 2, 3, 0, 0, 0},
       "4 V",
       ""},
      {"out of range number",
       "100 NAME           1 2 3 V\n",
       true,
       -1,
       "",
       {},
       "",
       "Channel number 100 out of range.\n"},
      {"negative number",
       "-1 NAME           1 2 3 V\n",
       true,
       -1,
       "",
       {},
       "",
       "Channel number FFFFFFFF out of range.\n"},
      {"three numbers, no units", "04 NAME           1 2 3\n", false, -1, "", {}, "", ""},
      {"name shorter than 14 characters", "04 SHORT\n", false, -1, "", {}, "", ""},
      {"blank line", "\n", false, -1, "", {}, "", ""},
      {"comment", "# comment 1 2 3\n", false, -1, "", {}, "", ""},
  };
  const std::vector<std::string> subsystems{"RUDAKA"};
  for (const line_case& c : cases) {
    channel_table table;
    std::string warnings;
    open_section in_section{true, 0};
    EXPECT_TRUE(apply_calibration_line(c.line.c_str(), subsystems, in_section, table,
                                       [&](const warning& w) { warnings += w.text; }))
        << c.name;
    EXPECT_EQ(in_section.open, c.stays_in_section) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
    int stored = -1;
    for (int n = 0; n < 256; ++n) {
      if (table.entries[n].defined) {
        stored = n;
      }
    }
    EXPECT_EQ(stored, c.channel) << c.name;
    if (stored >= 0) {
      const channel_record& entry = table.entries[stored];
      EXPECT_EQ(entry.name, c.channel_name) << c.name;
      EXPECT_EQ(entry.coefficients, c.coefficients) << c.name;
      EXPECT_EQ(entry.units, c.units) << c.name;
      EXPECT_EQ(entry.section, "RUDAKA") << c.name;
    }
  }
}

TEST(apply_calibration_line, section_headers_and_end_marker) {
  const std::vector<std::string> subsystems{"RUDAKA", "RUDAKCANA"};
  channel_table table;
  const warning_sink none = [](const kalvero::warning&) {};
  open_section section;
  bool& in_section = section.open;
  // Channel lines outside a section are not channels and name no section.
  EXPECT_TRUE(
      apply_calibration_line("01 NAME           1 2 3 V\n", subsystems, section, table, none));
  EXPECT_FALSE(in_section);
  EXPECT_FALSE(table.entries[1].defined);
  EXPECT_TRUE(apply_calibration_line("RUDAKCANA section two\n", subsystems, section, table, none));
  EXPECT_TRUE(in_section);
  EXPECT_TRUE(apply_calibration_line("rudaka\n", subsystems, section, table, none));
  EXPECT_FALSE(in_section);  // case matters
  EXPECT_TRUE(apply_calibration_line("  RUDAKA\n", subsystems, section, table, none));
  EXPECT_TRUE(in_section);
  EXPECT_FALSE(apply_calibration_line("NOTESxyz\n", subsystems, section, table, none));
  EXPECT_TRUE(apply_calibration_line(" NOTES\n", subsystems, section, table, none));
}

// A line that is no channel line opens the section named by its first word
// as %40s reads it: after any white space, at most 40 characters.
TEST(apply_calibration_line, a_section_is_named_by_the_first_word_as_sscanf_reads_it) {
  const std::string forty(40, 'S');
  const std::string lines[] = {"RUDAKA\n",
                               "  RUDAKA\n",
                               "\t\v\f\rRUDAKA section two\r\n",
                               "RUDAKA\tmore",
                               forty + "\n",
                               forty + "T\n",
                               forty + "TU rest\n",
                               "\xc3\xa9t\xc3\xa9\n",
                               "\n",
                               "   ",
                               ""};
  for (const std::string& line : lines) {
    char word[41] = {};
    const bool has_word = std::sscanf(line.c_str(), "%40s", word) == 1;
    for (const std::string& name : {std::string(word), std::string(word) + "X", std::string()}) {
      channel_table table;
      open_section section;
      line_report report;
      apply_calibration_line(
          line.c_str(), {name}, section, table, [](const warning&) {}, &report);
      const bool opens = has_word && name == word;
      EXPECT_EQ(section.open, opens) << line << " / " << name;
      EXPECT_EQ(report.kind == line_kind::section_header, opens) << line << " / " << name;
      EXPECT_EQ(report.section, opens ? name : "") << line << " / " << name;
    }
  }
}

struct loaded {
  channel_table table;
  std::string warnings;
  std::string file;
};

loaded load(const std::string& text, const std::vector<std::string>& subsystems) {
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), text);
  loaded result;
  result.file = dir.file("RUDCOEFX");
  load_calibration(dir.file("RUDCOEFX"), subsystems, result.table,
                   [&](const warning& w) { result.warnings += w.text; });
  return result;
}

TEST(load_calibration, reads_requested_sections_up_to_notes) {
  const loaded result = load(
      "01 BEFORE          1 2 3 V\n"
      "RUDAKA first subsystem\n"
      "01 ONE             1 2 3 V\n"
      "02 TWO             1 2 3 V\n"
      "\n"
      "03 AFTER BLANK     1 2 3 V\n"
      "OTHER\n"
      "04 UNREQUESTED     1 2 3 V\n"
      "RUDAKCANA\n"
      "01 ONE AGAIN       4 5 6 A\n"
      "NOTES\n"
      "RUDAKA\n"
      "05 AFTER NOTES     1 2 3 V\n",
      {"RUDAKA", "RUDAKCANA", "MISSING"});
  EXPECT_EQ(result.table.entries[1].name, "ONE AGAIN");
  EXPECT_EQ(result.table.entries[1].units, "A");
  EXPECT_TRUE(result.table.entries[2].defined);
  for (int n : {3, 4, 5}) {
    EXPECT_FALSE(result.table.entries[n].defined) << n;
  }
  // A name with no section is said once, after the load (NOTES hides the
  // RUDAKA section after it, but RUDAKA has one before).
  EXPECT_EQ(result.warnings,
            "Channel 01 redefined.\nNo section MISSING in calibration file " + result.file + ".\n");
}

TEST(load_calibration, long_lines_are_read_in_pieces_and_last_line_needs_no_newline) {
  // 199 characters of a comment, then the rest of that line is read as a line of its own.
  const std::string long_line = "RUDAKA" + std::string(193, ' ') + "06 PIECE          1 2 3 V\n";
  const loaded result = load(long_line + "07 LAST           1 2 3 V", {"RUDAKA"});
  EXPECT_EQ(result.table.entries[6].name, "PIECE");
  EXPECT_EQ(result.table.entries[7].name, "LAST");
  EXPECT_EQ(result.table.entries[7].units, "V");
}

TEST(load_calibration, crlf_lines) {
  const loaded result = load("RUDAKA\r\n08 CRLF           1 2 3 V\r\n", {"RUDAKA"});
  EXPECT_EQ(result.table.entries[8].name, "CRLF");
  EXPECT_EQ(result.table.entries[8].units, "V");
}

TEST(load_calibration, failures_carry_the_file_name_and_system_text) {
  temp_dir dir;
  channel_table table;
  const warning_sink none = [](const kalvero::warning&) {};
  try {
    load_calibration(dir.file("absent"), {"RUDAKA"}, table, none);
    FAIL() << "no failure";
  } catch (const run_failure& failure) {
    EXPECT_EQ(failure.what(), "Error opening calibration file " + dir.file("absent") +
                                  ": No such file or directory\n");
  }
  try {
    load_calibration(dir.path, {"RUDAKA"}, table, none);
    FAIL() << "no failure";
  } catch (const run_failure& failure) {
    EXPECT_EQ(failure.what(), "Error reading calibration file " + dir.path + ": Is a directory\n");
  }
}

// A channel line as the two sscanf forms read it: the plain reading the
// loader's own must agree with.
struct scanned_line {
  int form = 0;  // 6, 3, or 0: not a channel line
  unsigned int number = 0;
  std::string name;
  std::array<double, 6> coefficients{};
  std::string units;
};

scanned_line scan_with_sscanf(const char* line) {
  scanned_line got;
  char name[15] = {};
  char units[15] = {};
  double* c = got.coefficients.data();
  if (std::sscanf(line, " %x %14c %le %le %le %le %le %le %14[^\n]", &got.number, name, &c[5],
                  &c[4], &c[3], &c[2], &c[1], &c[0], units) == 9) {
    got.form = 6;
  } else {
    c[3] = c[4] = c[5] = 0.0;
    if (std::sscanf(line, " %x %14c %le %le %le %14[^\n]", &got.number, name, &c[0], &c[1], &c[2],
                    units) == 6) {
      got.form = 3;
    }
  }
  got.name.assign(name, 14);
  got.units = units;
  return got;
}

void expect_read_as_sscanf_reads(const std::string& line) {
  const scanned_line expected = scan_with_sscanf(line.c_str());
  channel_table table;
  open_section section{true, 0};
  line_report report;
  apply_calibration_line(
      line.c_str(), {"NO SUCH SECTION"}, section, table, [](const warning&) {}, &report);
  const bool channel = report.kind == line_kind::channel || report.kind == line_kind::out_of_range;
  ASSERT_EQ(channel, expected.form != 0) << line;
  EXPECT_EQ(is_channel_line(line.c_str()), channel) << line;
  if (!channel) {
    return;
  }
  EXPECT_EQ(report.six_coefficient_form, expected.form == 6) << line;
  EXPECT_EQ(report.number, expected.number) << line;
  EXPECT_EQ(report.raw_name, expected.name) << line;
  EXPECT_EQ(report.raw_units, expected.units) << line;
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(report.coefficients[k]),
              std::bit_cast<std::uint64_t>(expected.coefficients[k]))
        << line << " c" << k;
  }
}

TEST(apply_calibration_line, reads_channel_lines_as_sscanf_does) {
  const std::string hard[] = {
      "3A BATT VOLTAGE   0.0 0.02 0.0 V\n",
      "01 ABCDEFGHIJKLMN 6 5 4 3 2 1e-3 mA\n",
      "01 ABCDEFGHIJKLMN 6 5 4 3 2 1\n",
      "01 ABCDEFGHIJKLMN 6 5 4 3 2 1 \n",
      "01 ABCDEFGHIJKLMN 6 5 4 3\n",
      "01 ABCDEFGHIJKLMN 6 5 4\n",
      "01 ABCDEFGHIJKLMN 6 5\n",
      "01 SHORT\n",
      "01 ABCDEFGHIJKLMN",
      "",
      "   \n",
      "+1 ABCDEFGHIJKLMN 1 2 3 V\n",
      "-1 ABCDEFGHIJKLMN 1 2 3 V\n",
      "0x1F ABCDEFGHIJKLMN 1 2 3 V\n",
      "0X ABCDEFGHIJKLMN 1 2 3 V\n",
      "123456789 ABCDEFGHIJKLMN 1 2 3 V\n",
      "FFFFFFFF ABCDEFGHIJKLMN 1 2 3 V\n",
      "G1 ABCDEFGHIJKLMN 1 2 3 V\n",
      "01ABCDEFGHIJKLMN 1 2 3 V\n",
      "01 ABCDEFGHIJKLMN1 2 3 V\n",
      "01 ABCDEFGHIJKLMN +1 -2 .5 V\n",
      "01 ABCDEFGHIJKLMN 1. -.5e3 5E-1 V\n",
      "01 ABCDEFGHIJKLMN -0 -0.0 0 V\n",
      "01 ABCDEFGHIJKLMN 1e400 -1e400 1e-400 V\n",
      "01 ABCDEFGHIJKLMN 5e-324 2.2250738585072011e-308 4.9406564584124654e-324 V\n",
      "01 ABCDEFGHIJKLMN 0.1000000000000000055511151231257827 9007199254740993 1 V\n",
      "01 ABCDEFGHIJKLMN inf -INF nan V\n",
      "01 ABCDEFGHIJKLMN 1 2 3 nT\n",
      "01 ABCDEFGHIJKLMN 1 2 3 in\n",
      "01 ABCDEFGHIJKLMN 1 2 3 Infinity\n",
      "01 ABCDEFGHIJKLMN 1 2 3 4 5 6 nan\n",
      "01 ABCDEFGHIJKLMN 1 2 3 -\n",
      "01 ABCDEFGHIJKLMN 1 2 3 .\n",
      "01 ABCDEFGHIJKLMN 1 2 3 e5\n",
      "01 ABCDEFGHIJKLMN 1 2 3 5V\n",
      "01 ABCDEFGHIJKLMN 1 2 3V\n",
      "01 ABCDEFGHIJKLMN 1e 2 3 V\n",
      "01 ABCDEFGHIJKLMN 1e+ 2 3 V\n",
      "01 ABCDEFGHIJKLMN 0x1p3 2 3 V\n",
      "01 ABCDEFGHIJKLMN 1,5 2 3 V\n",
      "01 ABCDEFGHIJKLMN 1 2 3 \t\v\f\r V \n",
      "01 ABCDEFGHIJKLMN\t1\t2\t3\tmA\r\n",
      "01 ABCDEFGHIJKLMN 1 2 3 very long units text\n",
      "\t01\vABCDEFGHIJKLMN 1 2 3 V",
  };
  for (const std::string& line : hard) {
    expect_read_as_sscanf_reads(line);
  }
  // Lines made of such words at random, with white space of every kind.
  const std::vector<std::string> numbers = {"01", "FF",   "1ff", "0", "00000001", "000000001", "+2",
                                            "-1", "0x10", "a",   "G", "",         " "};
  const std::vector<std::string> names = {"ABCDEFGHIJKLMN", "BATT VOLTAGE  ", "X", "   ",
                                          "1 2 3 4 5 6 7 8"};
  const std::vector<std::string> words = {"0",
                                          "-0",
                                          "1",
                                          "1.",
                                          ".5",
                                          "-.5",
                                          "+3",
                                          "12345678901234567890",
                                          "1e5",
                                          "1E-5",
                                          "-2.5e+3",
                                          "1e",
                                          "1e+",
                                          "1e400",
                                          "1e-400",
                                          "5e-324",
                                          "inf",
                                          "-inf",
                                          "nan",
                                          "0x1p3",
                                          "1.2.3",
                                          "3V",
                                          "V",
                                          "mA",
                                          "degC",
                                          "nT",
                                          "in",
                                          "-",
                                          "+",
                                          ".",
                                          "e5",
                                          "0.1",
                                          "3.14159265358979323846",
                                          "-1.7976931348623157e308",
                                          "2.2250738585072014e-308"};
  const std::vector<std::string> spaces = {" ", "  ", "\t", " \v", "\f\r", ""};
  std::mt19937 random(41);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  for (int i = 0; i < 20000; ++i) {
    std::string line = pick(spaces) + pick(numbers) + pick(spaces) + pick(names);
    const int count = std::uniform_int_distribution<int>(0, 8)(random);
    for (int k = 0; k < count; ++k) {
      line += pick(spaces) + pick(words);
    }
    if (random() % 4 != 0) {
      line += random() % 2 ? "\n" : "\r\n";
    }
    expect_read_as_sscanf_reads(line);
  }
}

}  // namespace
}  // namespace kalvero
