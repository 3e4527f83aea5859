#include "cli/run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "cli/output_guard.hpp"
#include "common/file_handle.hpp"
#include "csv/csv_conversion.hpp"
#include "csv/csv_header.hpp"
#include "csv/summary_csv.hpp"
#include "format/time_text.hpp"
#include "limits/limit_check.hpp"
#include "limits/limits_file.hpp"
#include "lint/lint_run.hpp"
#include "merge/merged_series.hpp"
#include "pipeline/record_pipeline.hpp"
#include "report/html_report.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"
#include "stats/statistics_pass.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

bool run_lint(const run_settings& settings, std::FILE* out) {
  const lint_request request{settings.coefficient_file, settings.subsystems, settings.input_file,
                             settings.check_length, settings.limits_file};
  const lint_findings found = check_calibration_files(request);
  refuse_output_over_own_files("", false, settings.coefficient_file, found.input.get());
  return write_lint_report(out, request, found);
}

namespace {

// The report: the summary and the samples of the records (and the limit
// check, where not made yet), in one more pass over the input, then the
// page, written whole.
void write_report(const run_settings& settings, std::FILE* input,
                  const prepared_conversion& prepared, const conversion_choices& choices,
                  const chart_library& library, const limits_table* limits,
                  std::optional<limit_results>& checked) {
  pipeline_options options;
  options.threads = choices.threads;
  const std::string source = prepared.input.merged_files.size() > 1
                                 ? file_list(prepared.input.merged_files)
                                 : settings.input_file;
  report_facts facts{source, settings.subsystems,
                     report_interval(prepared.input, choices.window, prepared.range),
                     worker_count(choices.threads)};
  // The summary and the samples from one pass: the file is read once for both.
  std::vector<interval_sample> samples;
  statistics_wanted wanted{true, facts.every, [&samples](const interval_sample& sample) {
                             samples.push_back(sample);
                             return true;
                           }};
  // A limit check not made yet rides on the same pass.
  limit_pass_handle riding;
  value_rider_factory rider;
  if (limits != nullptr && !checked) {
    riding =
        start_limit_pass(prepared.input, prepared.plan, choices.window, prepared.range, *limits);
    rider = [&riding](std::size_t block_records) {
      return limit_value_rider(*riding, block_records);
    };
  }
  const records_summary summary = measure_statistics(
      input, prepared.input, prepared.plan, choices.window, prepared.range, options, wanted, rider);
  if (summary.error != 0) {
    throw input_read_failure(settings.input_file, summary.error);
  }
  if (riding) {
    checked = finish_limit_pass(*riding);
  }
  const std::string page = html_report(facts, prepared.input, prepared.plan, summary, samples,
                                       make_value_formatter(prepared.plan), library, limits,
                                       checked ? &*checked : nullptr);
  file_handle report(std::fopen(settings.report_file.c_str(), "w"));
  if (!report) {
    throw file_failure(settings.report_file,
                       "Error opening report file %s: ", settings.report_file.c_str());
  }
  const bool written = std::fwrite(page.data(), 1, page.size(), report.get()) == page.size();
  if (!written || std::fclose(report.release()) != 0) {
    throw run_failure(
        format_message("Error writing report file %s.\n", settings.report_file.c_str()));
  }
}

// The limit events, one line each, then what each limited column did.
void write_limit_events(const run_settings& settings, const limit_results& results,
                        const column_plan& plan, const value_formatter& formatter) {
  // Each column's quoted name and units once, not once per event.
  std::vector<std::string> names(plan.columns.size());
  std::vector<std::string> units(plan.columns.size());
  for (const column_limit_tally& tally : results.columns) {
    names[tally.column] = quoted_text(plan.columns[tally.column].name);
    units[tally.column] = quoted_text(plan.columns[tally.column].units);
  }
  // A flood of events (a noisy channel at a bound) is made in pieces by
  // several threads.
  constexpr std::size_t piece_events = 4096;
  const std::vector<limit_event>& events = results.events;
  std::vector<std::string> pieces((events.size() + piece_events - 1) / piece_events);
  share_out(pieces.size(), worker_count(settings.threads), [&](std::size_t p) {
    std::string& text = pieces[p];
    const std::size_t end = std::min(events.size(), (p + 1) * piece_events);
    text.reserve((end - p * piece_events) * 96);
    for (std::size_t e = p * piece_events; e < end; ++e) {
      const limit_event& event = events[e];
      char value[400];
      const channel_format& format = formatter.formats[formatter.columns[event.column]];
      const char* const value_end = format_directly(format, value, event.count);
      if (settings.format.time == time_column::iso) {
        char time[32];
        text.append(time, format_iso_time(time, event.time));
      } else {
        char time[16];
        text.append(time, std::to_chars(time, time + sizeof time, event.time).ptr);
      }
      text += ',';
      text += names[event.column];
      text += ',';
      text.append(value, static_cast<std::size_t>(value_end - value));
      text += ',';
      text += units[event.column];
      text += ',';
      text += limit_class_name(event.to);
      text += ',';
      text += event.bound;
      text += '\n';
    }
  });
  std::string text;
  text.reserve(results.columns.size() * 160);
  for (const column_limit_tally& tally : results.columns) {
    const plan_column& column = plan.columns[tally.column];
    text += format_message("# %02X %s:", column.channel, column.name.c_str());
    for (std::size_t c = 0; c < 5; ++c) {
      text += format_message("%s %s %llu", c == 0 ? "" : ",",
                             limit_class_name(static_cast<limit_class>(c)),
                             static_cast<unsigned long long>(tally.records[c]));
    }
    text += format_message("; longest out of limits: %llu records\n",
                           static_cast<unsigned long long>(tally.longest_out));
  }
  pieces.push_back(std::move(text));
  if (settings.limits_report_file.empty()) {
    for (const std::string& piece : pieces) {
      std::fputs(piece.c_str(), stderr);
    }
    return;
  }
  file_handle report(std::fopen(settings.limits_report_file.c_str(), "w"));
  if (!report) {
    throw file_failure(settings.limits_report_file, "Error opening limits report file %s: ",
                       settings.limits_report_file.c_str());
  }
  bool written = true;
  for (const std::string& piece : pieces) {
    written = written && std::fwrite(piece.data(), 1, piece.size(), report.get()) == piece.size();
  }
  if (!written || std::fclose(report.release()) != 0) {
    throw run_failure(format_message("Error writing limits report file %s.\n",
                                     settings.limits_report_file.c_str()));
  }
}

// Checks the limits of the prepared input's records.
limit_results run_limit_check(const run_settings& settings, std::FILE* input,
                              const prepared_conversion& prepared,
                              const conversion_choices& choices, const limits_table& limits) {
  pipeline_options options;
  options.threads = choices.threads;
  limit_results results = check_limits(input, prepared.input, prepared.plan, choices.window,
                                       prepared.range, limits, options);
  if (results.error != 0) {
    throw input_read_failure(settings.input_file, results.error);
  }
  return results;
}

// Writes the events once everything else is written; 3 when a value reached a red class.
int report_limits(const run_settings& settings, const limit_results& results,
                  const prepared_conversion& prepared) {
  write_limit_events(settings, results, prepared.plan, make_value_formatter(prepared.plan));
  return results.red ? 3 : 0;
}

}  // namespace

int run_conversion(const run_settings& settings, const warning_sink& warnings) {
  channel_table table;
  load_calibration(settings.coefficient_file, settings.subsystems, table, warnings);

  // Under --merge the inputs are one series: each header is read and checked
  // now, and the files are opened again as their records are read.
  const bool merging = settings.merge;
  std::shared_ptr<const merged_series> series;
  std::vector<struct stat> merged_status;
  if (merging) {
    refuse_standard_input_in_merge(settings.input_files);
    series = std::make_shared<const merged_series>(
        open_merged_series(settings.input_files, settings.check_length, warnings));
    for (const merge_file& file : series->files) {
      merged_status.push_back(file.status);
    }
  }
  // "-" is standard input, as for most tools that read a file.
  const bool from_standard_input = !merging && settings.input_file == "-";
  file_handle input_file;
  if (!merging && !from_standard_input) {
    input_file = open_input_file(settings.input_file);
  }
  std::FILE* const input = merging ? nullptr : from_standard_input ? stdin : input_file.get();
  const bool reporting = !settings.report_file.empty();
  const bool limiting = !settings.limits_file.empty();
  // With a report or a limit check alone, no rows are written anywhere.
  const bool writing_output = (!reporting && !limiting) || settings.to_file || settings.summary ||
                              settings.every > 0 || settings.output_file == "-";
  limits_table limits;
  if (limiting) {
    limits = load_limits(settings.limits_file);
    // The check is a pass of its own: a stream read once would leave it
    // nothing, and an all-clear that saw no record.
    if (from_standard_input) {
      throw run_failure("A limit check reads its input more than once: give a file, not -.\n");
    }
  }
  if (writing_output) {
    refuse_output_over_own_files(settings.output_file, settings.to_file, settings.coefficient_file,
                                 input, merged_status);
  }
  chart_library library;
  if (reporting) {
    refuse_report_over_own_files(settings.report_file, settings.coefficient_file, input,
                                 merged_status);
    if (from_standard_input) {
      throw run_failure("A report reads its input more than once: give a file, not -.\n");
    }
    library = load_chart_library(KALVERO_DYGRAPHS_JS, KALVERO_DYGRAPHS_CSS);
  }
  const conversion_choices choices{settings.columns, settings.format, settings.window,
                                   settings.threads};
  // Everything the file can refuse is settled before the output is touched: a
  // failed run leaves an existing output file as it was.
  prepared_conversion prepared =
      merging ? prepare_merged_conversion(series, table, warnings, choices)
              : prepare_conversion(input, settings.input_file, settings.check_length, table,
                                   warnings, choices);

  if (limiting) {
    warn_of_limited_channels_missing(limits, settings.limits_file, settings.input_file,
                                     prepared.input, warnings);
  }
  if (!writing_output) {
    std::optional<limit_results> checked;
    if (reporting) {
      write_report(settings, input, prepared, choices, library, limiting ? &limits : nullptr,
                   checked);
    } else if (limiting) {
      checked = run_limit_check(settings, input, prepared, choices, limits);
    }
    return checked ? report_limits(settings, *checked, prepared) : 0;
  }
  std::FILE* out = stdout;
  file_handle output_file;
  if (settings.to_file) {
    output_file.reset(std::fopen(settings.output_file.c_str(), "w"));
    if (!output_file) {
      throw file_failure(settings.output_file,
                         "Error opening output file %s: ", settings.output_file.c_str());
    }
    out = output_file.get();
  }
  const prepared_conversion prepared_again = prepared;
  std::optional<limit_results> checked;
  // The limit check rides on the pass of the rows or the summary.
  limit_pass_handle riding;
  if (limiting && (settings.summary || settings.every == 0)) {
    riding = start_limit_pass(prepared_again.input, prepared_again.plan, choices.window,
                              prepared_again.range, limits);
  }
  bool written = false;
  if (settings.summary) {
    // The summary counts the records of each class as the check does.
    limit_results found;
    written = write_summary_output(input, out, settings.input_file, prepared, warnings, choices,
                                   riding.get(), &found);
    if (riding) {
      checked = std::move(found);
    }
  } else if (settings.every > 0) {
    written = write_samples_output(input, out, settings.input_file, prepared, warnings, choices,
                                   settings.every);
  } else {
    rider_factory rider;
    if (riding) {
      rider = [&riding](std::size_t block_records) {
        return limit_consumer(*riding, block_records);
      };
    }
    written = write_conversion(input, out, settings.input_file, std::move(prepared), warnings,
                               choices, rider);
    if (riding) {
      checked = finish_limit_pass(*riding);
    }
  }
  const bool stream_ok = std::ferror(out) == 0;
  const bool closed = std::fclose(settings.to_file ? output_file.release() : stdout) == 0;
  if (!written || !stream_ok || !closed) {
    throw run_failure(
        format_message("Error writing output file %s.\n", settings.output_file.c_str()));
  }
  if (reporting) {
    write_report(settings, input, prepared_again, choices, library, limiting ? &limits : nullptr,
                 checked);
  } else if (limiting && !checked) {
    checked = run_limit_check(settings, input, prepared_again, choices, limits);
  }
  return checked ? report_limits(settings, *checked, prepared_again) : 0;
}

}  // namespace kalvero
