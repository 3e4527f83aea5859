// Which pass a request makes: the input, the operators, the consumers that
// ride it and the outputs, one row a request. A consumer too many (a second
// statistics pass), one missing, or a limit check on the wrong side of the
// values changes the plan's text.
#include "run/pass_plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kalvero {
namespace {

// Runs one table of requests through plan_pass in two tests. The first compares plan_text of the
// plan with the text stored in the row; the second ignores the text and checks how the plan's
// operators, consumers and limit check relate. Each row's function edits a fresh request and fresh
// input facts, so rows share no state and their order is free. The facts about the input are set
// by hand in the row, next to the options that ask for the outputs.
struct plan_case {
  const char* name;
  // Called after the test has filled in its defaults, so a row can override them: the stream row
  // replaces the file name with "-" and the known row count with -1.
  std::function<void(run_request&, input_facts&)> ask;
  // Four fields parted by bars: input, operators, consumers, outputs. The comparison is exact, so
  // an empty field keeps its bar, and a plan without outputs ends in a bar with no space after it,
  // as in "file | | arrays |".
  const char* plan;
};

// The name's suffix picks the output's kind: out.csv gives csv_rows, out.csv.zst gives
// compressed_rows and out.nc gives netcdf.
void to_file(run_request& r, const char* name) {
  r.output = name;
  r.output_given = true;
}

// Both halves are needed for a limits consumer. The file name alone still gives an events output,
// but no check in the pass, as the row "limits that check no column" shows.
void with_limits(run_request& r, input_facts& f) {
  r.inputs.limits_file = "limits.txt";
  f.limits_check_columns = true;
}

// As the Python module asks: nothing written, the results kept.
void kept(run_request& r) {
  // Left at its default, the request would write rows to standard output, as the first row of the
  // table shows.
  r.records = records_output::none;
  r.keep_events = true;
}

// Both tests walk this table, so a row added here must also satisfy the relations checked by the
// second one. Neighbouring rows often differ by a single option or fact, which shows what that one
// changes.
const std::vector<plan_case> cases = {
    {"rows to standard output", [](run_request&, input_facts&) {}, "file | | rows | csv_rows(-)"},
    {"rows to a file", [](run_request& r, input_facts&) { to_file(r, "out.csv"); },
     "file | | rows | csv_rows"},
    {"compressed rows", [](run_request& r, input_facts&) { to_file(r, "out.csv.zst"); },
     "file | | rows | compressed_rows(csv.zst)"},
    {"summary", [](run_request& r, input_facts&) { r.records = records_output::summary; },
     "file | | statistics(summary) | summary_csv(-)"},
    {"a report alone",
     [](run_request& r, input_facts&) {
       r.records = records_output::none;
       r.report = "r.html";
     },
     "file | | statistics(summary, report's samples) | report"},
    {"a report shares the summary's pass",
     [](run_request& r, input_facts&) {
       // The summary's statistics consumer serves the report too, so the plan has one statistics
       // entry and two outputs.
       r.records = records_output::summary;
       r.report = "r.html";
     },
     "file | | statistics(summary, report) | summary_csv(-), report"},
    {"samples and a report: two intervals, two consumers",
     [](run_request& r, input_facts&) {
       r.records = records_output::samples;
       r.every = 60;
       r.report = "r.html";
     },
     "file | | statistics(every 60), statistics(summary, report's samples) | samples_csv(-), "
     "report"},
    {"limits alone ride on values",
     [](run_request& r, input_facts& f) {
       // With no rows or summary to ride on, a statistics consumer is made to carry the check.
       r.records = records_output::none;
       with_limits(r, f);
     },
     "file | | statistics(limits, values), limits(on values) | events(-)"},
    {"limits beside rows on the counts", [](run_request& r, input_facts& f) { with_limits(r, f); },
     "file | | rows, limits(on counts) | csv_rows(-), events(-)"},
    {"limits beside the summary ride on its values",
     [](run_request& r, input_facts& f) {
       r.records = records_output::summary;
       with_limits(r, f);
       r.limits_report = "events.txt";
     },
     "file | | statistics(summary, limits), limits(on values) | summary_csv(-), events"},
    {"raw counts are checked on the counts",
     [](run_request& r, input_facts& f) {
       r.records = records_output::summary;
       // Raw output changes where the check sits: the summary is still made by statistics, but the
       // limits become a consumer on the counts and nothing carries them.
       r.columns.raw = true;
       with_limits(r, f);
     },
     "file | | statistics(summary), limits(on counts) | summary_csv(-), events(-)"},
    {"limits that check no column",
     [](run_request& r, input_facts&) {
       r.records = records_output::none;
       // limits_check_columns stays false here, so no consumer is left and the file need not be
       // read. The events output remains.
       r.inputs.limits_file = "limits.txt";
     },
     "file (not read) | | | events(-)"},
    {"NetCDF with limits",
     [](run_request& r, input_facts& f) {
       to_file(r, "out.nc");
       with_limits(r, f);
     },
     "file | | netcdf, limits(on counts) | netcdf(netcdf), events(-)"},
    {"NetCDF samples",
     [](run_request& r, input_facts&) {
       to_file(r, "out.nc");
       r.records = records_output::samples;
       r.every = 60;
     },
     "file | | statistics(every 60) | netcdf(netcdf)"},
    {"merge with every",
     [](run_request& r, input_facts& f) {
       f.merge = true;
       r.records = records_output::samples;
       r.every = 60;
       to_file(r, "s.csv");
     },
     "merge | | statistics(every 60) | samples_csv"},
    {"one-record intervals made as rows",
     [](run_request& r, input_facts& f) {
       // This fact lets sample_rows replace the statistics consumer. The next row shows limits
       // taking that shortcut away, and a later one shows stated columns doing the same.
       f.one_record_intervals = true;
       r.records = records_output::samples;
       r.every = 60;
     },
     "file | | sample_rows | samples_csv(-)"},
    {"one-record intervals beside limits stay statistics",
     [](run_request& r, input_facts& f) {
       f.one_record_intervals = true;
       r.records = records_output::samples;
       r.every = 60;
       with_limits(r, f);
     },
     "file | | statistics(every 60, limits), limits(on values) | samples_csv(-), events(-)"},
    {"stated rows need no tally",
     [](run_request& r, input_facts& f) {
       r.inputs.states_file = "states.txt";
       f.stated_columns = true;
     },
     "file | | rows | csv_rows(-)"},
    {"stated rows with a red state tally it",
     [](run_request& r, input_facts& f) {
       r.inputs.states_file = "states.txt";
       // The red state is what adds the states consumer: the row above has stated columns alone
       // and its plan is just rows.
       f.stated_columns = f.red_states = true;
     },
     "file | | rows, states | csv_rows(-)"},
    {"the states before the summary",
     [](run_request& r, input_facts& f) {
       r.records = records_output::summary;
       f.stated_columns = true;
     },
     "file | | states, statistics(summary) | summary_csv(-)"},
    {"stated one-record intervals stay statistics",
     [](run_request& r, input_facts& f) {
       f.one_record_intervals = f.stated_columns = true;
       r.records = records_output::samples;
       r.every = 60;
     },
     "file | | states, statistics(every 60) | samples_csv(-)"},
    {"Python's arrays",
     [](run_request& r, input_facts&) {
       kept(r);
       r.arrays = true;
     },
     "file | | arrays |"},
    {"Python's arrays with columns computed from others",
     [](run_request& r, input_facts& f) {
       kept(r);
       r.arrays = true;
       // Two added operators follow the calibration, giving "calibrate added added", and the
       // consumer is now marked as reading values. The second test expects 1 + 2 = 3 operators
       // here.
       f.added_operators = 2;
     },
     "file | calibrate added added | arrays(values) |"},
    {"NetCDF with columns computed from others",
     [](run_request& r, input_facts& f) {
       to_file(r, "out.nc");
       f.added_operators = 1;
     },
     "file | calibrate added | netcdf(values) | netcdf(netcdf)"},
    {"rows with columns computed from others: no values read yet",
     [](run_request&, input_facts& f) { f.added_operators = 1; }, "file | | rows | csv_rows(-)"},
    {"Python's arrays of raw counts",
     [](run_request& r, input_facts&) {
       kept(r);
       r.arrays = true;
       r.columns.raw = true;
     },
     "file | | arrays |"},
    {"Python's arrays and events",
     [](run_request& r, input_facts& f) {
       kept(r);
       r.arrays = true;
       with_limits(r, f);
       // An empty callback is enough: its being set puts progress among the consumers.
       r.progress = [](const run_progress&) {};
     },
     "file | | arrays, limits(on counts), progress |"},
    {"Python's summary and samples in one consumer",
     [](run_request& r, input_facts&) {
       kept(r);
       r.keep_summary = true;
       r.keep_samples = true;
       // Unlike the report beside samples every 60, the kept summary and the interval of 10 fit in
       // one statistics consumer.
       r.every = 10;
     },
     "file | | statistics(summary, every 10) |"},
    {"a stream",
     [](run_request& r, input_facts& f) {
       r.inputs.files = {"-"};
       f.stream = true;
       f.known_rows = -1;
     },
     "stream | | rows | csv_rows(-)"},
    {"a growing file: rows and limits on the counts, as they come",
     [](run_request& r, input_facts& f) {
       f.growing = true;
       with_limits(r, f);
     },
     "growing | | rows, limits(on counts) | csv_rows(-), events(-)"},
    {"a growing file: limits alone on the counts",
     [](run_request& r, input_facts& f) {
       f.growing = true;
       r.records = records_output::none;
       // The same request on a file that is not growing gets a statistics consumer to carry the
       // check; here the limits stand alone on the counts.
       with_limits(r, f);
     },
     "growing | | limits(on counts) | events(-)"},
    {"a growing file: compressed rows",
     [](run_request& r, input_facts& f) {
       f.growing = true;
       to_file(r, "out.csv.gz");
     },
     "growing | | rows | compressed_rows(csv.gz)"},
    {"a stream with nothing to ride on it is read for its length",
     [](run_request& r, input_facts& f) {
       r.records = records_output::none;
       r.inputs.limits_file = "limits.txt";
       // Compare "limits that check no column": a file in that position is marked as not read, a
       // stream is not.
       f.stream = true;
     },
     "stream | | | events(-)"},
};

TEST(pass_plan, each_request_makes_its_plan) {
  for (const plan_case& c : cases) {
    run_request request;
    request.inputs.files = {"in.wod"};
    input_facts facts;
    // Set before the row's function runs, so that the row has the last word. The second test
    // leaves this fact at its default.
    facts.known_rows = 1000;
    c.ask(request, facts);
    EXPECT_EQ(plan_text(plan_pass(request, facts)), c.plan) << c.name;
  }
}

// Whatever the request, the values are made once: the calibration is the
// plan's operator exactly when a consumer reads values, and at most one
// statistics consumer carries the limit check.
TEST(pass_plan, values_are_made_once_for_those_that_read_them) {
  for (const plan_case& c : cases) {
    run_request request;
    request.inputs.files = {"in.wod"};
    input_facts facts;
    c.ask(request, facts);
    const pass_plan plan = plan_pass(request, facts);
    bool reads_values = false;
    int carriers = 0;
    for (const consumer_entry& entry : plan.consumers) {
      reads_values = reads_values || entry.reads_values;
      carriers += entry.carries_limits ? 1 : 0;
    }
    // Checks both directions. Added operators count only if some consumer reads values: the rows
    // with one computed column must have 0 operators, not 2, because rows read none.
    EXPECT_EQ(plan.operators.size(), reads_values ? 1 + facts.added_operators : 0U) << c.name;
    EXPECT_LE(carriers, 1) << c.name;
    const consumer_entry* limits = find_consumer(plan, consumer_kind::limits);
    // Stricter than the bound above: a carrier must exist exactly when the limits consumer works
    // on values. Summary with limits gives 1 and 1, raw counts give 0 and 0. The null test comes
    // first because many plans have no limits consumer.
    EXPECT_EQ(carriers, limits != nullptr && limits->on_values ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace kalvero
