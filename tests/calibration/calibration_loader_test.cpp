/*
 * Tests the calibration file reader at two levels. The apply_calibration_line tests feed single
 * lines with a section state and check what reaches the channel table, the open flag, and the
 * return value, which is false at the end marker. The load_calibration tests write whole files
 * into a temporary directory and check the rules that span lines: sections that open and close,
 * redefined channels, missing sections and long lines. Where warnings are checked they are
 * gathered as one string, so their text, number and order are compared together.
 */
#include "calibration/calibration_loader.hpp"

#include <gtest/gtest.h>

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
  // Three numbers stand for c0, c1 and c2 as written, while six run from c5 down to c0, so 6 5 4 3
  // 2 1e-3 is stored as 1e-3 first and 6 last. Channel numbers are hexadecimal: 100 is 256, one
  // past the highest. A number out of range warns and keeps the section open; a line that is no
  // channel closes it without a word.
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
    // A new table for each case, or the scan below would find a channel stored by an earlier one.
    channel_table table;
    std::string warnings;
    open_section in_section{true, 0};
    // True even for lines that close the section: false is kept for the end marker.
    EXPECT_TRUE(apply_calibration_line(c.line.c_str(), subsystems, in_section, table,
                                       [&](const warning& w) { warnings += w.text; }))
        << c.name;
    EXPECT_EQ(in_section.open, c.stays_in_section) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
    // Scans the whole table, so a channel stored under a wrong number shows up as well.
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

// One section state runs through all the calls, so each expectation depends on the lines before
// it.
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
  EXPECT_TRUE(
      apply_calibration_line("RUDAKCANA section two\n", subsystems, section, table, none));
  EXPECT_TRUE(in_section);
  EXPECT_TRUE(apply_calibration_line("rudaka\n", subsystems, section, table, none));
  EXPECT_FALSE(in_section);  // case matters
  EXPECT_TRUE(apply_calibration_line("  RUDAKA\n", subsystems, section, table, none));
  EXPECT_TRUE(in_section);
  // The marker is matched as a prefix at the first column: NOTESxyz ends the reading, while a
  // leading blank makes it an ordinary line.
  EXPECT_FALSE(apply_calibration_line("NOTESxyz\n", subsystems, section, table, none));
  EXPECT_TRUE(apply_calibration_line(" NOTES\n", subsystems, section, table, none));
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
  // Channel 1 appears three times: BEFORE stands outside a section and is not stored, ONE is, and
  // ONE AGAIN replaces it with the single redefinition warning.
  EXPECT_EQ(result.table.entries[1].name, "ONE AGAIN");
  EXPECT_EQ(result.table.entries[1].units, "A");
  EXPECT_TRUE(result.table.entries[2].defined);
  // 3 comes after the blank line that closed RUDAKA, 4 under a name not asked for, and 5 after the
  // end marker.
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
  // RUDAKA and 193 blanks make 199 characters, a full piece, so 06 PIECE begins the next one
  // exactly; a different piece length would break the line elsewhere and fail the test.
  const loaded result = load(long_line + "07 LAST           1 2 3 V", {"RUDAKA"});
  EXPECT_EQ(result.table.entries[6].name, "PIECE");
  EXPECT_EQ(result.table.entries[7].name, "LAST");
  EXPECT_EQ(result.table.entries[7].units, "V");
}

TEST(load_calibration, crlf_lines) {
  // The CR must end up neither in the section name's match nor in the units.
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
    // FAIL returns from the test, so the second half does not run if this one throws nothing.
    FAIL() << "no failure";
  } catch (const run_failure& failure) {
    EXPECT_EQ(failure.what(), "Error opening calibration file " + dir.file("absent") +
                                  ": No such file or directory\n");
  }
  try {
    // A directory can be opened for reading on Linux, but the first read fails, which reaches the
    // read error rather than the open error.
    load_calibration(dir.path, {"RUDAKA"}, table, none);
    FAIL() << "no failure";
  } catch (const run_failure& failure) {
    EXPECT_EQ(failure.what(), "Error reading calibration file " + dir.path + ": Is a directory\n");
  }
}

}  // namespace
}  // namespace kalvero
