// Many WOD files as one series: the merged CSV is the CSV of one file that
// holds the sorted, de-duplicated records; what cannot be merged is refused
// before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

namespace kalvero {
namespace {

using testing::cli_case;
using testing::program_result;
using testing::read_file;
using testing::run_kalvero;
using testing::temp_dir;
using testing::wod_bytes;
using testing::write_file;

using records = std::vector<std::vector<std::uint16_t>>;

// The middle coefficient of channel 3A scales its count: 250 * 0.02 gives the 5.000000 that cases
// below expect, and 500 gives 10.000000. Channel 05 has no line here, so a run that converts it
// reports it as uncalibrated.
const std::string calibration =
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "01 TEMP           0 0 0 0 0.5 -40.0 degC\n";
// The order here is the order of the counts in each record: 3A first, then 01, then 05. Each
// record written with this list must hold three counts.
const std::vector<std::uint8_t> channels = {0x3A, 0x01, 0x05};

// The records from index from up to, but not including, to. The caller keeps from <= to <=
// all.size(), since nothing is checked here.
records slice(const records& all, std::size_t from, std::size_t to) {
  return records(all.begin() + static_cast<std::ptrdiff_t>(from),
                 all.begin() + static_cast<std::ptrdiff_t>(to));
}

// With no newline in the text, find gives npos, npos + 1 wraps to 0, and the whole text comes back
// unchanged.
std::string without_first_line(const std::string& text) {
  return text.substr(text.find('\n') + 1);
}

// Four dumps of one recorder, each overlapping the next where it was read
// twice, given out of order; one WOD file holds the same records once.
TEST(merge, the_merged_csv_is_the_csv_of_one_file_of_the_sorted_records) {
  const records all = testing::threaded_length_records();  // over 1 MiB: threads are used
  const std::int32_t start = 1700000000;
  const std::uint16_t interval = 2;
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  write_file(dir.file("limits"), "3A 1 2 800 1000 3\n01 - -30 - 1000\n");
  // Half-open index ranges. Dumps 0 and 1 share records 50000 to 59999, dumps 1 and 2 share only
  // record 119999, and dumps 2 and 3 share 140000 to 149999. No index is left out, so the merge
  // has no gap to report. The fixture must hold at least 150000 records for these slices to be
  // valid.
  const std::vector<std::pair<std::size_t, std::size_t>> dumps = {
      {0, 60000}, {50000, 120000}, {119999, 150000}, {140000, all.size()}};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    const auto [from, to] = dumps[i];
    const std::string name = "dump" + std::to_string(i);
    // The end stamp is that of the last record held, hence to - 1: dump0 runs from 1700000000 to
    // 1700000000 + 59999 * 2 = 1700119998.
    write_file(dir.file(name), wod_bytes(start + static_cast<std::int32_t>(from * interval),
                                         start + static_cast<std::int32_t>((to - 1) * interval),
                                         interval, channels, slice(all, from, to)));
    names.push_back(name);
  }
  // The last dump stops at all.size() too, so it carries this same end stamp, and start and end
  // times agree between the merged and the single conversion.
  const std::int32_t end = start + static_cast<std::int32_t>((all.size() - 1) * interval);
  write_file(dir.file("whole"), wod_bytes(start, end, interval, channels, all));
  const std::vector<std::string> shuffled = {"dump2", "dump0", "dump3", "dump1"};
  // The stamps are all even, so --begin=1700100001 falls between records 50000 and 50001, inside
  // the overlap of dumps 0 and 1. --end=1700200000 falls exactly on record 100000, which only
  // dump1 holds. The window thus opens and closes in places where a merge could miscount.
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--raw", "--iso-time"},
      {"--pick=1,3A", "--begin=1700100001", "--end=1700200000", "--delimiter=;"},
      {"--summary"},
      {"--every=600", "--csv-header=names"},
      {"--limits=limits", "--limits-report=events"},
  };
  for (const std::vector<std::string>& options : option_sets) {
    std::vector<std::string> single = {"--threads=1", "-s", "RUDAKA", "-o", "one.csv"};
    single.insert(single.end(), options.begin(), options.end());
    single.push_back("whole");
    const program_result one = run_kalvero(dir.path, single);
    // Status 3 is let through as well as 0. Whichever the single file gives, each merged run must
    // give the same.
    ASSERT_TRUE(one.status == 0 || one.status == 3) << one.err;
    const std::string expected = read_file(dir.file("one.csv"));
    // Read now, because the merged runs below are given the same report name and would replace the
    // single file's events. For the other option sets this stays empty, which switches the
    // comparison off.
    const std::string expected_events =
        options.empty() || options[0] != "--limits=limits" ? "" : read_file(dir.file("events"));
    // The reference above was made with one thread, so these runs check both the merge and that
    // the thread count leaves no trace in the output.
    for (const char* threads : {"--threads=1", "--threads=2", "--threads=4"}) {
      std::vector<std::string> args = {threads, "-s", "RUDAKA", "-o", "merged.csv", "--merge"};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), shuffled.begin(), shuffled.end());
      const program_result merged = run_kalvero(dir.path, args);
      const std::string label = (options.empty() ? "plain" : options[0]) + " " + threads;
      EXPECT_EQ(merged.status, one.status) << label << merged.err;
      // Messages must match exactly, so overlaps whose records agree may add nothing to standard
      // error.
      EXPECT_EQ(merged.err, one.err) << label;
      const std::string got = read_file(dir.file("merged.csv"));
      // The one line allowed to differ is the heading that names the inputs. Where an option set
      // yields no such heading, the whole output must be equal. The merged heading lists the dumps
      // by time, not in the shuffled order of the arguments.
      if (expected.starts_with("\"Converted from file whole by KALVERO 0.03\"\n")) {
        EXPECT_TRUE(got.starts_with(
            "\"Converted from files dump0, dump1, dump2, dump3 by KALVERO 0.03\"\n"))
            << label;
        // The comparison is made inside EXPECT_TRUE, so a failure prints the label and not two
        // texts of very many lines.
        EXPECT_TRUE(without_first_line(got) == without_first_line(expected)) << label;
      } else {
        EXPECT_TRUE(got == expected) << label;
      }
      if (!expected_events.empty()) {
        EXPECT_EQ(read_file(dir.file("events")), expected_events) << label;
      }
    }
  }
  // The report names its files in time order as well, though they are given as 3, 1, 0, 2.
  const program_result report = run_kalvero(
      dir.path,
      {"-s", "RUDAKA", "--merge", "--report=day.html", "dump3", "dump1", "dump0", "dump2"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_NE(read_file(dir.file("day.html")).find("dump0, dump1, dump2, dump3"), std::string::npos);
}

// Files of any phases, overlaps, lengths and order against a table of the
// records each stamp keeps: the earliest file's, at every stamp.
TEST(merge, any_files_give_each_stamp_once_from_the_earliest_file) {
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  // The seed is fixed, so each run tests the same sixty trials. Adding, removing or reordering a
  // draw changes every trial after it.
  std::mt19937 random(20261224);
  for (int trial = 0; trial < 60; ++trial) {
    // One interval for all files of a trial, since files of different intervals are refused.
    const std::uint16_t interval = std::array<std::uint16_t, 3>{1, 5, 10}[random() % 3];
    const std::size_t file_count = 1 + random() % 5;
    struct file {
      std::string name;
      std::int32_t start;
      records held;
    };
    std::vector<file> files;
    for (std::size_t f = 0; f < file_count; ++f) {
      // Mostly one phase; now and then a file between the others' stamps.
      const std::int32_t step = random() % 4 == 0 ? 1 : interval;
      // Starts lie at most 59 steps apart and a file holds up to 79 records, so overlaps are
      // common and gaps possible. With interval 5 and step 1, a draw of 7 gives 1700000007,
      // between the stamps 1700000005 and 1700000010 of the usual phase.
      const std::int32_t start = 1700000000 + static_cast<std::int32_t>(random() % 60) * step;
      // The draw can be 0, so a file without records is among the inputs too.
      records held(random() % 80);
      for (std::size_t k = 0; k < held.size(); ++k) {
        // The stamp's own count, mostly: overlaps agree, and now and then differ.
        const auto stamp =
            static_cast<std::uint32_t>(start + static_cast<std::int32_t>(k) * interval);
        // The first two counts are the low and high halves of the stamp: 1700000000 gives 61696
        // and 25939. The third is the record's place in its own file, so files with different
        // starts differ there at a shared stamp, and the output shows whose record was kept.
        held[k] = {static_cast<std::uint16_t>(random() % 8 == 0 ? random() : stamp % 65536),
                   static_cast<std::uint16_t>(stamp / 65536), static_cast<std::uint16_t>(k)};
      }
      std::string name = "t";  // appended piece by piece: g++ 12 warns of the + chain here
      name += std::to_string(trial);
      name += "_";
      name += std::to_string(f);
      // Here the end stamp lies one interval past the last record, unlike the dumps of the first
      // test. It also keeps the end equal to the start for an empty file.
      write_file(dir.file(name),
                 wod_bytes(start, start + static_cast<std::int32_t>(held.size()) * interval,
                           interval, channels, held));
      // The records are moved away here, so the file has to be written before this line.
      files.push_back({name, start, std::move(held)});
    }
    std::vector<std::size_t> order(file_count);
    for (std::size_t i = 0; i < file_count; ++i) {
      order[i] = i;
    }
    // The earliest file is the one with the smallest start, and equal starts are settled by name.
    // The names of a trial differ only in one last digit, so comparing them as text orders them by
    // number.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::tie(files[a].start, files[a].name) < std::tie(files[b].start, files[b].name);
    });
    // emplace leaves a stamp that is already present untouched, so visiting the files in sorted
    // order keeps the earliest file's record. Assigning with [] would keep the latest instead. The
    // map also yields the stamps in rising order, as the output must have them.
    std::map<std::int64_t, std::vector<std::uint16_t>> kept;
    for (const std::size_t f : order) {
      for (std::size_t k = 0; k < files[f].held.size(); ++k) {
        kept.emplace(files[f].start + static_cast<std::int64_t>(k) * interval, files[f].held[k]);
      }
    }
    std::string expected;
    for (const auto& [stamp, counts] : kept) {
      expected += std::to_string(stamp) + "," + std::to_string(counts[0]) + "," +
                  std::to_string(counts[1]) + "," + std::to_string(counts[2]) + "\n";
    }
    std::vector<std::string> args = {"-s", "RUDAKA", "--raw", "--csv-header=none", "--merge"};
    // The index is unsigned, so it is tested before it is lowered: the loop runs from file_count -
    // 1 down to 0. The files are thus given in reverse of their creation.
    for (std::size_t f = file_count; f-- > 0;) {
      args.push_back(files[f].name);
    }
    const program_result result = run_kalvero(dir.path, args);
    // Only status and output are checked; the random files may well cause reports of gaps or
    // differing records on standard error.
    ASSERT_EQ(result.status, 0) << "trial " << trial << result.err;
    ASSERT_TRUE(result.out == expected) << "trial " << trial;
  }
}

// Many more files than the process may have open at once: they are read one
// after another, each closed once the series has passed it.
TEST(merge, a_thousand_files_with_few_descriptors) {
  temp_dir dir;
  write_file(dir.file("RUDCOEFX"), calibration);
  std::string names;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    // Each file two records, the second repeated by the next file.
    const std::int32_t start = 1700000000 + i * 10;
    std::string name = "d";  // appended: g++ 12 warns of "d" + to_string here
    // Counting from 1000 gives every name four digits, d1000 to d1999, so order by name is also
    // order by time.
    name += std::to_string(1000 + i);
    // File i ends with count i + 1 at start + 10, which is exactly the first record of file i + 1.
    // The repeated records agree, so none may be reported as differing.
    write_file(dir.file(name), wod_bytes(start, start + 10, 10, channels,
                                         {{static_cast<std::uint16_t>(i), 1, 2},
                                          {static_cast<std::uint16_t>(i + 1), 1, 2}}));
    names += " " + name;
    expected += std::to_string(start) + "," + std::to_string(i) + ",1,2\n";
  }
  // Each file added only its first record above. The second record of the last file, at 1700000000
  // + 999 * 10 + 10, has no successor to repeat it.
  expected += "1700010000,1000,1,2\n";
  // The limit is set in the shell that std::system starts, so it binds that shell and the program
  // but not the test process. The && chain makes a failed cd or ulimit fail the test too.
  const std::string command = "cd " + dir.path + " && ulimit -n 40 && " + KALVERO_BINARY +
                              " -s RUDAKA --raw --csv-header=none --merge -o out.csv" + names +
                              " 2>err.txt";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir.file("err.txt"));
  EXPECT_TRUE(read_file(dir.file("out.csv")) == expected);
  // This is the entire standard error: the uncalibrated channel is named once for the series, not
  // once per file.
  EXPECT_EQ(read_file(dir.file("err.txt")), "Uncalibrated channel 05\n");
}

TEST(merge, what_cannot_be_merged_and_what_is_reported) {
  // The end stamp is one interval past the last record: three records from 568000000 at 60 seconds
  // end at 568000180, the end time in the expected headings, while the last record is at
  // 568000120.
  auto dump = [](std::int32_t start, const records& held, std::uint16_t interval = 60,
                 std::vector<std::uint8_t> list = channels) {
    return wod_bytes(start, start + static_cast<std::int32_t>(held.size()) * interval, interval,
                     list, held);
  };
  // File a holds stamps 568000000, 568000060 and 568000120. Files b and c both start at 568000120
  // with a's last record, then disagree with each other at 568000180 and 568000240.
  const records three = {{250, 100, 1}, {500, 101, 2}, {0, 102, 3}};
  const records three_later = {{0, 102, 3}, {1, 103, 4}, {2, 104, 5}};  // overlaps at one
  const records three_other = {{0, 102, 3}, {9, 103, 4}, {9, 104, 5}};  // differs at two
  const std::string usage = "kalvero <flags> <input_file_name>\n";
  // File late is written without dump, whose end would overflow a 32-bit stamp; its second record,
  // at 2147483660, is already past 2147483647. The three files with odd names start 180 seconds
  // apart, each one interval after the previous file's last record, so merging them with a leaves
  // no gap.
  const std::map<std::string, std::string> common = {
      {"RUDCOEFX", calibration},
      {"a", dump(568000000, three)},
      {"b", dump(568000120, three_later)},
      {"c", dump(568000120, three_other)},
      {"far", dump(568003600, three)},
      {"fewer", dump(568000000, three, 60, {0x3A, 0x01})},
      {"slow", dump(568000000, three, 30)},
      {"still", dump(568000000, three, 0)},
      {"late", wod_bytes(2147483600, 2147483647, 60, channels, three)},
      {"x, y", dump(568000180, three)},
      {"\"q", dump(568000360, three)},
      {"r\"s", dump(568000540, three)},
  };
  const std::string uncalibrated = "Uncalibrated channel 05\n";
  const std::vector<cli_case> cases = {
      {"two_files_need_merge",
       {"a", "b"},
       "",
       "Only one input file may be specified.\n",
       1,
       {},
       {},
       {},
       true},
      {"other_channels",
       {"--merge", "a", "fewer"},
       "",
       "File fewer cannot be merged with file a: its channels differ.\n",
       1},
      {"other_interval",
       {"--merge", "a", "b", "slow", "-o", "out.csv"},
       "",
       "File slow cannot be merged with file a: its interval is 30 seconds, not 60.\n",
       1,
       {{"out.csv", "kept"}},
       {{"out.csv", "kept"}}},
      {"no_interval",
       {"--merge", "still", "a"},
       "",
       "File still cannot be merged: its interval is 0 seconds.\n",
       1},
      {"stamps_that_wrap",
       {"--merge", "a", "late"},
       "",
       "File late cannot be merged: its time stamps run past 2038-01-19 03:14:07 UTC and wrap.\n",
       1},
      {"standard_input",
       {"--merge", "a", "-"},
       "",
       "A merge reads its inputs more than once: give files, not -.\n",
       1},
      {"lint",
       {"--lint", "--merge", "a", "b"},
       usage,
       "--lint and --merge cannot be given together.\n",
       1,
       {},
       {},
       {},
       true},
      {"output_onto_an_input",
       {"--merge", "a", "b", "-o", "b"},
       "",
       "Output file b is the input file.\n",
       1},
      {"overlap_that_agrees_is_silent",
       {"--merge", "--csv-header=none", "--raw", "b", "a"},
       "568000000,250,100,1\n568000060,500,101,2\n568000120,0,102,3\n568000180,1,103,4\n"
       "568000240,2,104,5\n",
       uncalibrated,
       0},
      {"overlap_that_differs_keeps_the_earlier_file",
       {"--merge", "--csv-header=none", "--raw", "--iso-time", "a", "b", "c"},
       "1988-01-01T01:46:40Z,250,100,1\n1988-01-01T01:47:40Z,500,101,2\n"
       "1988-01-01T01:48:40Z,0,102,3\n1988-01-01T01:49:40Z,1,103,4\n"
       "1988-01-01T01:50:40Z,2,104,5\n",
       uncalibrated +
           "Records from 1988-01-01T01:49:40Z to 1988-01-01T01:50:40Z (2 records) differ in files "
           "b and c: those of b are kept.\n",
       0},
      {"one_differing_record",
       {"--merge", "--csv-header=none", "--raw", "--end=568000200", "c", "b"},
       "568000120,0,102,3\n568000180,1,103,4\n",
       uncalibrated + "Records at 568000180 differ in files b and c: the record of b is kept.\n",
       0},
      {"gap",
       {"--merge", "--csv-header=none", "--pick=3A", "far", "a"},
       "568000000,5.000000\n568000060,10.000000\n568000120,0.000000\n568003600,5.000000\n"
       "568003660,10.000000\n568003720,0.000000\n",
       "Gap in the records from 568000120 to 568003600 (3480 seconds) between files a and far.\n",
       0},
      {"empty_window",
       {"--merge", "--csv-header=none", "--pick=3A", "--begin=568000200", "--end=568003000", "a",
        "far"},
       "",
       "Gap in the records from 568000120 to 568003600 (3480 seconds) between files a and far.\n"
       "No record of files a, far is in the window from 568000200 to 568003000: their records run "
       "from 568000000 to 568003720.\n",
       0},
      // Only the names that could be read as two, or as quoted, are quoted
      // in the list; line 1's quoting then doubles every double quote.
      {"names_holding_a_comma_and_a_blank",
       {"--merge", "--pick=3A", "--end=568000000", "r\"s", "\"q", "x, y", "a"},
       "\"Converted from files a, \"\"x, y\"\", \"\"\"\"\"\"q\"\", r\"\"s by KALVERO 0.03\"\n"
       "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
       "\"End time:\",568000720,Fri Jan 01 01:58:40 1988 UTC\n"
       ",\"V\"\n,58\n\"Timestamp\",\"BATT VOLTAGE\"\n"
       "568000000,5.000000\n",
       "",
       0},
      {"an_empty_window_names_them_alike",
       {"--merge", "--pick=3A", "--csv-header=none", "--begin=568001000", "x, y", "a"},
       "",
       "No record of files a, \"x, y\" is in the window from 568001000 to the end: their records "
       "run from 568000000 to 568000300.\n",
       0},
      {"one_file_is_a_plain_conversion",
       {"--merge", "--pick=3A", "a"},
       "\"Converted from file a by KALVERO 0.03\"\n"
       "\"Start time:\",568000000,Fri Jan 01 01:46:40 1988 UTC\n"
       "\"End time:\",568000180,Fri Jan 01 01:49:40 1988 UTC\n"
       ",\"V\"\n,58\n\"Timestamp\",\"BATT VOLTAGE\"\n"
       "568000000,5.000000\n568000060,10.000000\n568000120,0.000000\n",
       "",
       0},
  };
  testing::run_cli_cases(common, {"-s", "RUDAKA"}, cases);
}

}  // namespace
}  // namespace kalvero
