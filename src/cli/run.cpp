/*
 * Turns the parsed settings into work for the lint, follow and run modules and passes their result
 * back as an exit value. A calibration check goes straight through run_lint. A conversion first
 * makes sure that warnings cannot land in a file being read, then has conversion_request translate
 * the settings, and hands the request either to the follow loop or to the ordinary run. Progress
 * lines go to standard error through a callback stored in the request. Failures leave as
 * run_failure, which main prints.
 */
#include "cli/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "follow/follow_run.hpp"
#include "lint/lint_run.hpp"
#include "output/output_guard.hpp"
#include "run/run_plan.hpp"

namespace kalvero {

bool run_lint(const run_settings& settings, std::FILE* out) {
  const lint_request request{settings.coefficient_file, settings.subsystems, settings.input_file,
                             settings.check_length, settings.limits_file};
  const lint_findings found = check_calibration_files(request);
  // Has to come between the check and the report: it needs the findings, and once
  // write_lint_report has begun, a file read here could already be overwritten.
  refuse_report_onto_files_read(request, found);
  return write_lint_report(out, request, found);
}

// Only copies and derives values and opens nothing, so main can also call it just to ask whether
// the output would be NetCDF.
run_request conversion_request(const run_settings& settings) {
  run_request request;
  // The list always holds at least one entry: with no inputs named it is the single input_file,
  // which may be an empty string.
  request.inputs.files = settings.input_files.empty()
                             ? std::vector<std::string>{settings.input_file}
                             : settings.input_files;
  request.inputs.merge = settings.merge;
  request.inputs.check_length = settings.check_length;
  request.inputs.calibration_file = settings.coefficient_file;
  request.inputs.subsystems = settings.subsystems;
  request.inputs.limits_file = settings.limits_file;
  request.inputs.states_file = settings.states_file;
  request.columns = settings.columns;
  request.format = settings.format;
  request.header_given = settings.header_given;
  request.delimiter_given = settings.delimiter_given;
  request.compress_level = settings.compress_level;
  request.window = settings.window;
  request.threads = settings.threads;
  // An empty report name still counts as a report here, while limits count only with a name that
  // is not empty.
  const bool reporting = settings.report_given;
  const bool limiting = !settings.limits_file.empty();
  // -o "" names a file no one can open, as -o - names standard output.
  const bool output_given = settings.to_file || settings.output_file == "-";
  // With a report or a limit check alone, no records are written as text.
  const bool writing_records =
      (!reporting && !limiting) || output_given || settings.summary || settings.every > 0;
  // The order decides: --summary wins over --every. A report alone gives none; a report with
  // --every 60 gives samples, since every > 0 makes writing_records true.
  request.records = !writing_records     ? records_output::none
                    : settings.summary   ? records_output::summary
                    : settings.every > 0 ? records_output::samples
                                         : records_output::rows;
  request.every = settings.every;
  request.file_format = settings.output_format_asked;
  request.output = settings.output_file;
  request.output_given = output_given;
  request.report = settings.report_file;
  request.report_given = settings.report_given;
  request.limits_report = settings.limits_report_file;
  request.limits_report_given = settings.limits_report_given;
  request.chart_script = KALVERO_DYGRAPHS_JS;
  request.chart_style = KALVERO_DYGRAPHS_CSS;
  return request;
}

namespace {

// "1 min 05 s", "12 s".
std::string duration_text(double seconds) {
  // Rounds to whole seconds before splitting, so 59.6 becomes 60 and prints "1 min 00 s", never
  // "60 s".
  const auto whole = static_cast<long long>(seconds + 0.5);
  return whole >= 60 ? format_message("%lld min %02lld s", whole / 60, whole % 60)
                     : format_message("%lld s", whole);
}

std::string progress_text(const run_progress& p) {
  const double rate = p.seconds > 0 ? static_cast<double>(p.records) / p.seconds : 0;
  const std::string files =
      p.total_files > 0 ? format_message("%zu of %zu files, ", p.files, p.total_files) : "";
  if (p.last) {
    return format_message("kalvero: %s%llu records in %.1f s, %.1f M records/s", files.c_str(),
                          static_cast<unsigned long long>(p.records), p.seconds, rate / 1e6);
  }
  // A negative total means the final count is not known, so neither a percentage nor a time left
  // can be given.
  if (p.total < 0) {
    return format_message("kalvero: %llu records, %.1f M records/s",
                          static_cast<unsigned long long>(p.records), rate / 1e6);
  }
  // With 3,000,000 of 12,000,000 records done in 2 s, the rate is 1.5 M records/s, 9,000,000
  // remain, and the line shows 25% and 6 s left. A rate of 0 gives 0 s instead of a division by
  // zero.
  const double left =
      rate > 0 ? (static_cast<double>(p.total) - static_cast<double>(p.records)) / rate : 0;
  return format_message(
      "kalvero: %s%llu of %lld records (%.0f%%), %.1f M records/s, %s left", files.c_str(),
      static_cast<unsigned long long>(p.records), p.total,
      p.total > 0 ? 100.0 * static_cast<double>(p.records) / static_cast<double>(p.total) : 100.0,
      rate / 1e6, duration_text(left).c_str());
}

// On a terminal one line, rewritten in place as the run goes; elsewhere (a
// pipe, a log) a line a second. The last line stays. A line that cannot be
// written is let go: the progress is no output of the run.
std::function<void(const run_progress&)> progress_printer() {
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // Shared, because std::function may copy the lambda and every copy must see the same last print
  // time. Starting at -1 lets a report at 0 s through, as 0 - (-1) >= 1.
  auto printed = std::make_shared<double>(-1);
  return [terminal, printed](const run_progress& p) {
    if (terminal) {
      // The escape sequence erases the rest of the line after the text, so a shorter line leaves
      // no tail of a longer one.
      std::fprintf(stderr, "\r%s\033[K%s", progress_text(p).c_str(), p.last ? "\n" : "");
    } else if (p.last || p.seconds - *printed >= 1) {
      std::fprintf(stderr, "%s\n", progress_text(p).c_str());
      *printed = p.seconds;
    }
  };
}

}  // namespace

void refuse_warnings_onto_inputs(const run_settings& settings) {
  const output_place standard_error{"", "", "", false, true};
  struct stat status {};
  if (!output_status(standard_error, status) || !output_may_destroy(status.st_mode)) {
    return;  // a terminal, a pipe, /dev/null: nothing there to lose
  }
  std::vector<guarded_file> files;
  mount_table mounts;
  // Reuses status as its buffer, so standard error's own mode must be tested before the first
  // call. A name that stat cannot find is skipped: there is no existing file to protect.
  auto add = [&files, &mounts, &status](const std::string& name, const char* what) {
    if (name == "-") {
      if (fstat(STDIN_FILENO, &status) == 0) {
        files.push_back({status, what});
      }
    } else if (stat(name.c_str(), &status) == 0) {
      guard_file(files, mounts, name, status, what);
    }
  };
  for (const std::string& input : settings.input_files) {
    add(input, "input file");
  }
  add(settings.coefficient_file, "calibration file");
  if (!settings.limits_file.empty()) {
    add(settings.limits_file, "limits file");
  }
  if (!settings.states_file.empty()) {
    add(settings.states_file, "states file");
  }
  try {
    refuse_output_onto(standard_error, files);
  } catch (const run_failure&) {
    // Its own message would change the file too: it goes to the terminal
    // where there is one, else nowhere, and the status tells of it.
    int quiet = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (quiet < 0) {
      quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (quiet >= 0) {
      // main prints the rethrown message through stderr, which writes to this descriptor, so
      // swapping it here redirects that message without main knowing.
      dup2(quiet, STDERR_FILENO);
      close(quiet);
    }
    throw;
  }
}

int run_conversion(const run_settings& settings, const warning_sink& warnings,
                   netcdf_maker make_netcdf) {
  // Comes before both branches, because either of them may issue warnings as soon as it starts.
  refuse_warnings_onto_inputs(settings);
  if (settings.follow) {
    return run_follow(conversion_request(settings), settings.follow_with, warnings);
  }
  run_request request = conversion_request(settings);
  request.make_netcdf = make_netcdf;
  if (settings.progress) {
    request.progress = progress_printer();
  }
  return run_checked_outputs(request, warnings).status;
}

}  // namespace kalvero
