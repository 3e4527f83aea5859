// --states through the program: the label columns of the rows, the summary's
// states and the samples' state held longest, the red state's status, the
// outputs that refuse states, and a faulty states file that touches nothing.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

namespace kalvero {
namespace {

using testing::cli_case;
using testing::wod_bytes;

// The coefficient 0.02 makes battery counts of 250 and 500 read as 5 V and 10 V. MODE and HEATER
// ON have the factor 1, so their values equal their counts, and the same entries of the states
// file fit them with --raw and without.
const std::string calibration =
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "1E MODE           0.0 1.0 0.0 mode\n"
    "05 HEATER ON      0.0 1.0 0.0 flag\n"
    "NOTES\n";

// Six records a minute apart, from the start of an interval of 180 s.
const std::vector<std::vector<std::uint16_t>> records = {{250, 0, 0}, {500, 1, 1}, {0, 1, 1},
                                                         {250, 2, 0}, {250, 7, 0}, {250, 1, 1}};
// The counts of a record stand in the order of the channel list: 3A, 1E, 05. The end 568000440 is
// one step of 60 s after the last record, so six records cover the 360 s that the summary gives.
const std::string wod = wod_bytes(568000080, 568000440, 60, {0x3A, 0x1E, 0x05}, records);

// No entry names mode 7, which the fifth record holds, so that record must come out as UNKNOWN.
// SPARE is the opposite case, a state that no record holds, and still gets its line of zeros in
// the summary.
const std::string states =
    "# the mode and the heater\n"
    "MODE 0=SAFE:yellow 1=NOMINAL 2=SCIENCE 3-5=SPARE\n"
    "HEATER_ON 0=OFF 1=ON\n";

const std::string block =
    "\"Converted from file wd by KALVERO 0.03\"\n"
    "\"Start time:\",568000080,Fri Jan 01 01:48:00 1988 UTC\n"
    "\"End time:\",568000440,Fri Jan 01 01:54:00 1988 UTC\n";

// A label column follows the value it explains, and only stated channels have one: the battery
// voltage stands alone.
const std::string rows =
    "568000080,5.000000,0.000000,SAFE,0.000000,OFF\n"
    "568000140,10.000000,1.000000,NOMINAL,1.000000,ON\n"
    "568000200,0.000000,1.000000,NOMINAL,1.000000,ON\n"
    "568000260,5.000000,2.000000,SCIENCE,0.000000,OFF\n"
    "568000320,5.000000,7.000000,UNKNOWN,0.000000,OFF\n"
    "568000380,5.000000,1.000000,NOMINAL,1.000000,ON\n";

// The label columns have a name but an empty unit and no channel number, hence the empty fields
// after 30 and 5, which are 1E and 05 in decimal.
const std::string rows_csv = block +
                             ",\"V\",\"mode\",\"\",\"flag\",\"\"\n"
                             ",58,30,,5,\n"
                             "\"Timestamp\",\"BATT VOLTAGE\",\"MODE\",\"MODE state\",\"HEATER ON\","
                             "\"HEATER ON state\"\n" +
                             rows;

// Each state's line: its records, its class, its seconds and the changes into it.
const std::string summary_csv =
    "channel,name,units,records,min,min_time,max,max_time,mean,std,min_count,max_count,state,"
    "class,seconds,changes\n"
    "3A,\"BATT VOLTAGE\",\"V\",6,0.000000,568000200,10.000000,568000140,5.000000,2.886751,0,"
    "500,,,,\n"
    "1E,\"MODE\",\"mode\",6,0.000000,568000080,7.000000,568000320,,,0,7,,,360,4\n"
    "1E,\"MODE\",\"mode\",1,,,,,,,,,\"SAFE\",YELLOW,60,0\n"
    "1E,\"MODE\",\"mode\",3,,,,,,,,,\"NOMINAL\",NORMAL,180,2\n"
    "1E,\"MODE\",\"mode\",1,,,,,,,,,\"SCIENCE\",NORMAL,60,1\n"
    "1E,\"MODE\",\"mode\",0,,,,,,,,,\"SPARE\",NORMAL,0,0\n"
    "1E,\"MODE\",\"mode\",1,,,,,,,,,\"UNKNOWN\",NORMAL,60,1\n"
    "05,\"HEATER ON\",\"flag\",6,0.000000,568000080,1.000000,568000140,,,0,1,,,360,3\n"
    "05,\"HEATER ON\",\"flag\",3,,,,,,,,,\"OFF\",NORMAL,180,1\n"
    "05,\"HEATER ON\",\"flag\",3,,,,,,,,,\"ON\",NORMAL,180,2\n"
    "05,\"HEATER ON\",\"flag\",0,,,,,,,,,\"UNKNOWN\",NORMAL,0,0\n";

// Of states held as long (the second interval's modes), the first held.
const std::string samples_csv =
    block +
    ",\"V\",\"V\",\"V\",\"mode\",\"mode\",\"mode\",\"\",\"flag\",\"flag\",\"flag\",\"\"\n"
    ",58,58,58,30,30,30,,5,5,5,\n"
    "\"Timestamp\",\"BATT VOLTAGE min\",\"BATT VOLTAGE mean\",\"BATT VOLTAGE max\",\"MODE min\","
    "\"MODE mean\",\"MODE max\",\"MODE state\",\"HEATER ON min\",\"HEATER ON mean\",\"HEATER ON "
    "max\",\"HEATER ON state\"\n"
    "568000080,0.000000,5.000000,10.000000,0.000000,0.666667,1.000000,NOMINAL,0.000000,0.666667,"
    "1.000000,ON\n"
    "568000260,5.000000,5.000000,5.000000,1.000000,3.333333,7.000000,SCIENCE,0.000000,0.333333,"
    "1.000000,OFF\n";

// A refused option expects this text as its output, with the reason in the error text and status
// 1. Faults of the states file itself expect no output.
const std::string usage = usage_text;

// Each case gives its arguments, then the expected output, error text and status; files of its own
// and the files expected afterwards may follow. Where out.csv starts as old it must end as old, so
// the states file has to be read before the output is opened. The two red cases stop at the first
// record, whose mode is 0, so only the file that makes 0 red gives status 3.
TEST(states_run, every_output_shows_or_refuses_the_states) {
  const std::vector<cli_case> cases = {
      {"rows", {"-s", "RUDAKA", "--states=states.txt", "wd"}, rows_csv, "", 0},
      {"rows on threads, without the header block",
       {"-s", "RUDAKA", "--threads=4", "--states", "states.txt", "--csv-header=none", "wd"},
       rows,
       "",
       0},
      {"the names line, another delimiter",
       {"-s", "RUDAKA", "--states=states.txt", "--csv-header=names", "--delimiter=;", "wd"},
       "\"Timestamp\";\"BATT VOLTAGE\";\"MODE\";\"MODE state\";\"HEATER ON\";\"HEATER ON "
       "state\"\n568000080;5.000000;0.000000;SAFE;0.000000;OFF\n",
       "",
       0,
       {},
       {},
       {},
       true},
      {"raw counts keep their labels",
       {"-s", "RUDAKA", "--states=states.txt", "--raw", "--csv-header=none", "--end=568000140",
        "wd"},
       "568000080,250,0,SAFE,0,OFF\n568000140,500,1,NOMINAL,1,ON\n",
       "",
       0},
      {"a channel by its number, another left out by --pick, header order",
       {"-s", "RUDAKA", "--states=by_number.txt", "--pick=1E,3A", "--csv-header=none",
        "--end=568000140", "wd"},
       "568000080,5.000000,0.000000,S\n568000140,10.000000,1.000000,N\n",
       "",
       0,
       {{"by_number.txt", "@1e 0=S 1=N\n@05 0=OFF\n"}}},
      {"the summary",
       {"-s", "RUDAKA", "--states=states.txt", "--summary", "wd"},
       summary_csv,
       "",
       0},
      {"the samples",
       {"-s", "RUDAKA", "--states=states.txt", "--every=180", "wd"},
       samples_csv,
       "",
       0},
      {"a red state held: status 3",
       {"-s", "RUDAKA", "--states=red.txt", "--pick=1E", "--csv-header=none", "--end=568000080",
        "wd"},
       "568000080,0.000000,SAFE\n",
       "",
       3,
       {{"red.txt", "MODE 0=SAFE:red 7=FAULT\n"}}},
      {"a red state not held: status 0",
       {"-s", "RUDAKA", "--states=red.txt", "--pick=1E", "--csv-header=none", "--end=568000080",
        "wd"},
       "568000080,0.000000,SAFE\n",
       "",
       0,
       {{"red.txt", "MODE 0=SAFE 7=FAULT:red\n"}}},
      {"a faulty states file touches nothing",
       {"-s", "RUDAKA", "--states=bad.txt", "-o", "out.csv", "wd"},
       "",
       "bad.txt:2: entry 0-3=B overlaps entry 2=A\n",
       1,
       {{"bad.txt", "\nMODE 2=A 0-3=B\n"}, {"out.csv", "old"}},
       {{"out.csv", "old"}}},
      {"an unknown channel",
       {"-s", "RUDAKA", "--states=bad.txt", "wd"},
       "",
       "bad.txt:1: unknown column MODD (the nearest known is MODE)\n",
       1,
       {{"bad.txt", "MODD 2=A\n"}}},
      {"no states file",
       {"-s", "RUDAKA", "--states=none.txt", "-o", "out.csv", "wd"},
       "",
       "Error opening states file none.txt: No such file or directory\n",
       1,
       {{"out.csv", "old"}},
       {{"out.csv", "old"}}},
      {"the output onto the states file",
       {"-s", "RUDAKA", "--states=states.txt", "-o", "states.txt", "wd"},
       "",
       "Output file states.txt is the states file.\n",
       1,
       {},
       {{"states.txt", states}}},
      {"with --limits",
       {"-s", "RUDAKA", "--states=states.txt", "--limits=l.txt", "wd"},
       usage,
       "--states cannot be given with --limits: the changes of state are no limit events yet.\n",
       1},
      {"with --report",
       {"-s", "RUDAKA", "--states=states.txt", "--report=r.html", "wd"},
       usage,
       "--states cannot be given with --report: the report draws no states yet.\n",
       1},
      {"with NetCDF",
       {"-s", "RUDAKA", "--states=states.txt", "-o", "out.nc", "wd"},
       usage,
       "--states cannot be given with a NetCDF file: its variables hold no states yet.\n",
       1},
      {"an empty name",
       {"-s", "RUDAKA", "--states=", "wd"},
       usage,
       "--states needs the name of a states file.\n",
       1},
      {"an abbreviation",
       {"-s", "RUDAKA", "--stat=states.txt", "--csv-header=none", "wd"},
       rows,
       "",
       0},
      {"--s is still --subsystem",
       {"--s", "RUDAKA", "--csv-header=none", "--end=568000080", "wd"},
       "568000080,5.000000,0.000000,0.000000\n",
       "",
       0},
  };
  testing::run_cli_cases({{"RUDCOEFX", calibration}, {"wd", wod}, {"states.txt", states}}, {},
                         cases);
}

// The cut lies between the third and fourth records, where MODE goes from 1 to 2 and the heater
// from 1 to 0. Tallies that were simply added up would miss both and give 3 and 2 changes instead
// of 4 and 3.
TEST(states_run, a_merge_counts_the_change_between_its_files) {
  // Ends at 568000260, where the second file begins, so the two join without a gap. That moment is
  // also the start of the second interval of 180 s.
  const std::string first = wod_bytes(568000080, 568000260, 60, {0x3A, 0x1E, 0x05},
                                      {records.begin(), records.begin() + 3});
  const std::string second =
      wod_bytes(568000260, 568000440, 60, {0x3A, 0x1E, 0x05}, {records.begin() + 3, records.end()});
  // The summary case names b before a and expects the same result, so the files have to be taken
  // by time and not in the order of the arguments. The samples differ from those of one file only
  // in the line that names the input, so that line is replaced.
  testing::run_cli_cases(
      {{"RUDCOEFX", calibration}, {"a", first}, {"b", second}, {"states.txt", states}}, {},
      {{"summary",
        {"-s", "RUDAKA", "--states=states.txt", "--summary", "--merge", "b", "a"},
        summary_csv,
        "",
        0},
       {"samples",
        {"-s", "RUDAKA", "--states=states.txt", "--every=180", "--merge", "a", "b"},
        "\"Converted from files a, b by KALVERO 0.03\"\n" +
            samples_csv.substr(block.find('\n') + 1),
        "",
        0}});
}

// What the summary's state lines of a column say, counted record by record.
std::string model_state_lines(const std::vector<std::uint16_t>& modes) {
  const char* const labels[] = {"LOW", "MID", "HIGH", "UNKNOWN"};
  // Modes 3 and 4 have no entry and fold into index 3, UNKNOWN, so a step from 3 to 4 is no change
  // of state.
  auto label_of = [](std::uint16_t mode) { return mode < 3 ? mode : 3; };
  std::map<int, std::uint64_t> records;
  std::map<int, std::uint64_t> into;
  std::uint64_t changes = 0;
  for (std::size_t r = 0; r < modes.size(); ++r) {
    records[label_of(modes[r])] += 1;
    // The first record enters its state without a change. Modes 0, 0, 3, 4, 1 give two changes:
    // into UNKNOWN and into MID.
    if (r > 0 && label_of(modes[r]) != label_of(modes[r - 1])) {
      into[label_of(modes[r])] += 1;
      ++changes;
    }
  }
  // A record lasts 10 s, the step of the file below. This line is the end of the channel's own
  // line, from its seconds on.
  std::string text = std::to_string(modes.size() * 10) + "," + std::to_string(changes) + "\n";
  for (int label = 0; label < 4; ++label) {
    // Reading the maps with [] gives 0 for a state that no record held, which still has a line.
    text += "1E,\"MODE\",\"mode\"," + std::to_string(records[label]) + ",,,,,,,,,\"" +
            labels[label] + "\",NORMAL," + std::to_string(records[label] * 10) + "," +
            std::to_string(into[label]) + "\n";
  }
  return text;
}

// Guards the joining of the workers' results: the summary must equal the model and be the same for
// one thread and seven, a red state must be found even in the last record, and the rows must keep
// their order.
TEST(states_run, a_long_file_on_threads_gives_what_the_records_give_one_by_one) {
  // Over 1 MiB: the conversion shares it among workers, in many blocks.
  std::mt19937 random(43);
  std::vector<std::vector<std::uint16_t>> many;
  std::vector<std::uint16_t> modes;
  std::uint16_t mode = 0;
  for (int r = 0; r < 300000; ++r) {
    // A mode is drawn anew about once in 97 records, so runs are long and can cross the edges of
    // blocks.
    if (random() % 97 == 0) {
      mode = static_cast<std::uint16_t>(random() % 5);
    }
    modes.push_back(mode);
    // The mask keeps the battery counts at or below 32767, so 65535 and 65534 cannot turn up by
    // chance and spoil the red cases.
    many.push_back({static_cast<std::uint16_t>(random() & 0x7FFF), mode});
  }
  many.back()[0] = 65535;  // the one red count, in the last record
  testing::temp_dir dir;
  testing::write_file(dir.file("RUDCOEFX"), calibration);
  testing::write_file(dir.file("wd"), wod_bytes(568000000, 571000000, 10, {0x3A, 0x1E}, many));
  testing::write_file(dir.file("states.txt"), "@1E 0=LOW 1=MID 2=HIGH\n");
  std::string summary;
  for (const char* threads : {"--threads=1", "--threads=7"}) {
    const testing::program_result result = testing::run_kalvero(
        dir.path, {threads, "-s", "RUDAKA", "--states=states.txt", "--summary", "wd"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The first line that starts with 1E is the channel's own; the lines of its states follow and,
    // with no channel after it, run to the end of the output.
    const std::size_t mode_line = result.out.find("\n1E,");
    ASSERT_NE(mode_line, std::string::npos);
    // From the stated line's seconds (its 15th field) on.
    const std::string stated = result.out.substr(mode_line + 1);
    std::size_t seconds = 0;
    for (int comma = 0; comma < 14; ++comma) {
      seconds = stated.find(',', seconds) + 1;
    }
    EXPECT_EQ(stated.substr(seconds), model_state_lines(modes)) << threads;
    // The first round stores its output; the second is compared with it as a whole, including the
    // battery line that the model does not cover.
    summary = summary.empty() ? result.out : summary;
    EXPECT_EQ(result.out, summary) << threads;
  }
  // A red state held once, at the end, is found on threads; one never held is not.
  testing::write_file(dir.file("red.txt"), "@3A 65535=TOP:red\n");
  testing::write_file(dir.file("not_red.txt"), "@3A 65534=TOP:red\n");
  for (const char* threads : {"--threads=1", "--threads=7"}) {
    // The count 65535 occurs once and gives 3; 65534 occurs nowhere and gives 0. A finding lost
    // between the workers would show as 0 for red.txt.
    for (const auto& [file, status] : {std::pair{"red.txt", 3}, std::pair{"not_red.txt", 0}}) {
      for (const char* output : {"-o", "--summary"}) {
        std::vector<std::string> args = {threads, "-s", "RUDAKA", std::string("--states=") + file};
        args.push_back(output);
        // Unlike --summary, -o takes a file name; /dev/null swallows the rows, as only the status
        // counts here.
        if (std::string(output) == "-o") {
          args.push_back("/dev/null");
        }
        args.push_back("wd");
        EXPECT_EQ(testing::run_kalvero(dir.path, args).status, status)
            << threads << " " << file << " " << output;
      }
    }
  }
  // The rows' labels, on threads, as the counts give them.
  const testing::program_result rows = testing::run_kalvero(
      dir.path, {"--threads=7", "-s", "RUDAKA", "--states=states.txt", "--csv-header=none", "wd"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  std::size_t at = 0;
  for (std::size_t r = 0; r < modes.size(); ++r) {
    const std::size_t end = rows.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string row = rows.out.substr(at, end - at);
    // MODE is the last channel, so its label is what follows the last comma; a label can hold no
    // comma itself.
    const std::string label = row.substr(row.rfind(',') + 1);
    const char* const labels[] = {"LOW", "MID", "HIGH", "UNKNOWN", "UNKNOWN"};
    // Stops at the first wrong row, as a single shift could otherwise report thousands.
    ASSERT_EQ(label, labels[modes[r]]) << "row " << r;
    at = end + 1;
  }
  // Nothing may follow the row of the last record.
  EXPECT_EQ(at, rows.out.size());
}

}  // namespace
}  // namespace kalvero
