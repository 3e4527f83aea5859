/*
 * Feeds small calibration texts to the loader with a calibration_check attached, and compares what
 * the check prints with the full expected text. Each string becomes a stream,
 * load_calibration_stream hands its line reports to observe_line, finish_check ends the check, and
 * write_findings or write_loaded_summary prints into memory. One test runs a table of faulty and
 * faultless texts, the other reads the summary of a load. Every call builds its own channel table
 * and check, so no case sees another's channels. The line numbers in the expected texts count the
 * input's lines from 1, however many pieces a long line is read in.
 */
#include "lint/calibration_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lint/lint_report.hpp"

namespace kalvero {
namespace {

using namespace std::string_literals;

// Loads text through the loader with the check attached and returns the
// diagnostics it prints.
std::string diagnostics(const std::string& text, const std::vector<std::string>& subsystems,
                        bool* clean = nullptr, std::string* summary = nullptr) {
  // The size is passed along, so the bytes after a NUL reach the loader too; the cases that plant
  // a NUL in the middle of a text depend on it. The stream is opened for reading, so nothing is
  // written through the pointer whose const is cast away.
  std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  channel_table table;
  calibration_check check = make_calibration_check(subsystems);
  // The loader's own warnings go to an empty handler, so the text returned comes from the check
  // alone. The check is captured by reference: the line reports must build up in the same object
  // that is finished and printed below.
  load_calibration_stream(
      in, "CAL", subsystems, table, [](const kalvero::warning&) {},
      [&check](const line_report& report) { observe_line(check, report); });
  std::fclose(in);
  // That a subsystem has no section is known only once the last line has been seen, so the check
  // is finished after the load and before its findings are printed or counted.
  finish_check(check, subsystems);
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  write_findings(out, "CAL", check);
  // An open_memstream buffer and its size can be relied on only after a flush or a close, so the
  // stream is closed before the string is made. The string takes a copy by size, and the buffer is
  // then the caller's to free.
  std::fclose(out);
  std::string printed(buffer, size);
  std::free(buffer);
  if (summary != nullptr) {
    // The first buffer is already copied and freed, so the same two variables can serve a second
    // stream, under the same order of close, copy and free.
    out = open_memstream(&buffer, &size);
    write_loaded_summary(out, "CAL", check, subsystems);
    std::fclose(out);
    summary->assign(buffer, size);
    std::free(buffer);
  }
  // Read from the list of findings and not from the printed text, so that a test can hold one
  // against the other.
  if (clean != nullptr) {
    *clean = check.findings.empty();
  }
  return printed;
}

// Each case gives a text and the exact diagnostics for it, so a missing, extra or reordered
// finding fails as surely as a wrong word. Several cases have two findings, which fixes their
// order: a long line's own finding comes before those of its pieces.
TEST(calibration_check, each_finding_at_its_line) {
  const std::string long_comment(250, '#');
  // The name field is 14 characters wide, so blanks in these texts matter. In "21 BATT TEMP
  // -40.0", nine letters and blanks of the name and four more blanks make 13, the minus sign
  // becomes the 14th, and the first coefficient is left as 40.0.
  const struct {
    const char* name;
    // A std::string, with the s suffix on literals that hold a NUL, because a plain literal would
    // be cut at the first one. Literals are also split after \xb0 where a C follows, since C is a
    // hex digit and would be taken into the escape.
    std::string text;
    // Empty when the check must stay silent. The overflow case names count 45 because six numbers
    // are read from c5 down to c0: 1e300 times 44 to the fifth is about 1.65e308 and still fits a
    // double, while 45 to the fifth gives about 1.85e308, past the largest, about 1.80e308.
    std::string expected;
  } cases[] = {
      {"clean: blank line, comment and another section end sections quietly",
       "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n\n# EPS again\nEPS\n"
       "11 BATT CURRENT   0 0 0 0 0.0625 -2000 mA\nTHERMAL\n20 PANEL          1 2 3 C\n",
       ""},
      // The loader reads a line only up to a NUL byte; the rest is dropped.
      {"a NUL in the units", "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 m\0A\n"s,
       "CAL:2: warning: NUL byte at column 35: the line is read only up to it, as \"10 BATT "
       "VOLTAGE   0.0 0.0005 0.0 m\"\n"},
      {"a line of one NUL ends the section, and the lines after it keep their numbers",
       "EPS\n\0\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n"s,
       "CAL:2: warning: NUL byte at column 1: the line is read only up to it, as \"\"\n"
       "CAL:3: warning: channel line not read: section EPS ended at line 2\n"},
      {"a NUL in the second piece of a long line", "EPS\n" + std::string(199, '#') + "ab\0c\n"s,
       "CAL:2: warning: line longer than 199 characters: read in pieces of 199\n"
       "CAL:2: warning: NUL byte at column 202: the line is read only up to it, as \"ab\"\n"},
      {"one blank short", "EPS\n21 BATT TEMP    -40.0 0.002 0.0 degC\n",
       "CAL:2: warning: name \"BATT TEMP    -\" ends in '-' right before the coefficients: "
       "one blank short?\n"},
      {"one blank short before a point", "EPS\n21 ABCDEFGHIJKLM0.5 1 2 V\n",
       "CAL:2: warning: name \"ABCDEFGHIJKLM0\" ends in '0' right before the coefficients: "
       "one blank short?\n"},
      {"name shorter than 14 characters", "EPS\n3A BATT 0.0 0.02 0.0 V\n3B SHORT\n",
       "CAL:2: warning: line ends section EPS but looks like a channel line: the name is "
       "shorter than 14 characters\n"},
      {"name too short for the line", "EPS\n3A VOLTS 1 2 3 V\n",
       "CAL:2: warning: line ends section EPS but looks like a channel line: the name is "
       "shorter than 14 characters\n"},
      {"decimal comma", "EPS\n3A BATT VOLTAGE   0,0 0,02 0.0 V\n",
       "CAL:2: warning: line ends section EPS but looks like a channel line: a decimal comma in "
       "0,0 (numbers take a point)\n"},
      {"too few numbers", "EPS\n3A BATT VOLTAGE   0.0 0.02 V\n",
       "CAL:2: warning: line ends section EPS but looks like a channel line: too few numbers "
       "(three or six coefficients)\n"},
      {"text where a number should be", "EPS\n3A BATT VOLTAGE   0.0 x 0.0 V\n",
       "CAL:2: warning: line ends section EPS but looks like a channel line: text where a "
       "number should be: \"x\"\n"},
      {"three numbers and no units", "EPS\n3A BATT VOLTAGE   0.0 0.02 0.0\n",
       "CAL:2: warning: line ends section EPS but looks like a channel line: no units after the "
       "coefficients\n"},
      {"control character in a name", "EPS\n02 CUR\t          1 2 3 mA\n",
       "CAL:2: warning: name \"CUR\\t          \" holds a control character\n"},
      {"units cut", "EPS\n02 CURRENT        1 2 3 abcdefghijklmnopq\n",
       "CAL:2: warning: units cut to 14 characters: \"abcdefghijklmn\" (the line goes on with "
       "\"opq\")\n"},
      {"redefinition names the earlier line",
       "EPS\n02 CURRENT        1 2 3 mA\n\nEPS again\n02 CURRENT        4 5 6 mA\n",
       "CAL:5: warning: Channel 02 redefined. (defined before at line 2)\n"},
      {"channel number out of range", "EPS\n100 NAME          1 2 3 V\n",
       "CAL:2: warning: Channel number 100 out of range.\n"},
      {"coefficient not finite", "EPS\n01 X              inf 1 0 V\n02 Y              0 nan 0 V\n",
       "CAL:2: warning: channel 01: coefficient c0 is inf\n"
       "CAL:3: warning: channel 02: coefficient c1 is NaN\n"},
      {"polynomial overflows for large counts", "EPS\n01 Y              1e300 0 0 0 0 0 V\n",
       "CAL:2: warning: channel 01: the value is inf for count 45\n"},
      {"long line keeps its number for every piece",
       "EPS\n" + long_comment + "\n3A BATT 0.0 0.02 0.0 V\n",
       "CAL:2: warning: line longer than 199 characters: read in pieces of 199\n"
       "CAL:3: warning: channel line not read: section EPS ended at line 2\n"},
      {"a last line of exactly 199 characters is read whole",
       "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\nTHERMAL" + std::string(192, ' '), ""},
      {"a long line's finding comes before its pieces' findings",
       "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n10 BATT VOLTAGE   0.0 1.0 0.0 V" +
           std::string(200, ' ') + "x\n",
       "CAL:3: warning: line longer than 199 characters: read in pieces of 199\n"
       "CAL:3: warning: Channel 10 redefined. (defined before at line 2)\n"},
      {"more numbers than the form takes",
       "EPS\n11 FIVE NUMBERS   0 0 0.0 0.02 0.0 V\n12 FOUR NUMBERS   0 0 0.0 0.02 degC\n"
       "13 SIX NO UNITS   0 0 0 0 0.5 -40\n14 SEVEN NUMBERS  0 0 0 0 0 1 2 V\n",
       "CAL:2: warning: five numbers: read as c0..c2 = 0 0 0.0 with units \"0.02 0.0 V\"\n"
       "CAL:3: warning: four numbers: read as c0..c2 = 0 0 0.0 with units \"0.02 degC\"\n"
       "CAL:4: warning: six numbers and no units: read as c0..c2 = 0 0 0 with units "
       "\"0 0.5 -40\"\n"
       "CAL:5: warning: seven numbers: read as c5..c0 = 0 0 0 0 0 1 with units \"2 V\"\n"},
      {"blank name", "EPS\n14                0.0 0.02 0.0 V\n",
       "CAL:2: warning: line ends section EPS but looks like a channel line: the name is blank "
       "(the 14 characters after the blanks, \"0.0 0.02 0.0 V\", are taken as the name)\n"},
      {"channel lines after a comment right below the header",
       "EPS\n# volts\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n11 BATT CURRENT   0 1 0 mA\n",
       "CAL:3: warning: channel line not read: section EPS ended at line 2\n"},
      {"channel lines after a blank line and a comment",
       "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n\n; more\n11 BATT CURRENT   0 1 0 mA\n",
       "CAL:5: warning: channel line not read: section EPS ended at line 3\n"},
      {"channel lines after a broken one",
       "EPS\n10 BATT 0.0 0.0005 0.0 V\n11 BATT CURRENT   0 1 0 mA\n",
       "CAL:2: warning: line ends section EPS but looks like a channel line: the name is shorter "
       "than 14 characters\n"
       "CAL:3: warning: channel line not read: section EPS ended at line 2\n"},
      {"another section's title ends a section quietly",
       "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n\nPAYLOAD camera\n40 CCD TEMP       0 1 0 C\n",
       ""},
      {"two channels of one name",
       "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n11 BATT VOLTAGE   0 1 0 V\n",
       "CAL:3: warning: name \"BATT VOLTAGE\" is channel 10's too (line 2): the CSV gets two "
       "columns of one name\n"},
      {"a name given up by its redefinition is free again",
       "EPS\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n10 BATT V         0 1 0 V\n"
       "11 BATT VOLTAGE   0 1 0 V\n",
       "CAL:3: warning: Channel 10 redefined. (defined before at line 2)\n"},
      {"name and units not UTF-8",
       "EPS\n19 TEMP \xb0"
       "C        0 1 0 \xb0"
       "C\n",
       "CAL:2: warning: name \"TEMP \\xB0"
       "C       \" is not UTF-8: byte 0xB0 at column 9 (convert "
       "the file, for example with iconv -f latin1 -t utf-8)\n"
       "CAL:2: warning: units \"\\xB0"
       "C\" is not UTF-8: byte 0xB0 at column 25 (convert the "
       "file, for example with iconv -f latin1 -t utf-8)\n"},
      {"UTF-8 names and units are clean",
       "EPS\n19 TEMP \xc2\xb0"
       "C       0 1 0 \xc2\xb0"
       "C\n",
       ""},
      {"a character cut by the units field", "EPS\n19 TEMP           0 1 0 DEGREES CELSI\xc2\xb0\n",
       "CAL:2: warning: units cut to 14 characters: \"DEGREES CELSI\xc2\" (the line goes on with "
       "\"\xb0\")\n"
       "CAL:2: warning: units \"DEGREES CELSI\\xC2\" ends in part of a character at column 38: "
       "the field holds 14 bytes\n"},
      {"long line counted once in line numbers",
       "EPS\n" + long_comment + "\nEPS\n3A BATT 0.0 0.02 0.0 V\n",
       "CAL:2: warning: line longer than 199 characters: read in pieces of 199\n"
       "CAL:4: warning: line ends section EPS but looks like a channel line: the name is "
       "shorter than 14 characters\n"},
      {"missing section, with a hint for a case mismatch",
       "eps\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n",
       "CAL: warning: no section for subsystem EPS (a line starts with eps; names are compared "
       "case-sensitively)\n"},
      {"nothing after NOTES is looked at", "EPS\nNOTES\nEPS\n3A BATT 0.0 0.02 0.0 V\n", ""},
  };
  // Only EPS is asked for, so channel lines under a THERMAL or PAYLOAD title are expected to pass
  // in silence, while those cut off from EPS by a comment or a broken line are reported.
  for (const auto& c : cases) {
    // Starts as false, so a case without findings passes only if diagnostics really sets it.
    bool clean = false;
    EXPECT_EQ(diagnostics(c.text, {"EPS"}, &clean), c.expected) << c.name;
    EXPECT_EQ(clean, c.expected.empty()) << c.name;
  }
}

TEST(calibration_check, summary_lists_sections_and_channels_in_full_precision) {
  std::string summary;
  // The returned diagnostics are dropped, since only the summary is compared here.
  diagnostics(
      "EPS power\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\n21 BATT TEMP      -40.0 0.002 0.0 degC\n"
      "THERMAL\n21 BATT TEMP      0 0 0 1.0e-12 0.002 -50.0 degC\n",
      {"EPS", "THERMAL", "ADCS"}, nullptr, &summary);
  EXPECT_EQ(summary,
            "subsystem EPS: section at CAL:1, 2 channels\n"
            "  channel 10 line 2: name \"BATT VOLTAGE\" units \"V\" c0..c5 0 "
            "0.00050000000000000001 0 0 0 0\n"
            "  channel 21 line 3: name \"BATT TEMP\" units \"degC\" c0..c5 -40 0.002 0 0 0 0 "
            "(replaced at line 5)\n"
            "subsystem THERMAL: section at CAL:4, 1 channel\n"
            "  channel 21 line 5: name \"BATT TEMP\" units \"degC\" c0..c5 -50 0.002 "
            "9.9999999999999998e-13 0 0 0\n"
            "subsystem ADCS: no section\n");
}

}  // namespace
}  // namespace kalvero
