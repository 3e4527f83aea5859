#include "cli/run.hpp"

#include <unistd.h>

#include "lint/lint_run.hpp"
#include "output/output_guard.hpp"
#include "run/run_plan.hpp"

namespace kalvero {

bool run_lint(const run_settings& settings, std::FILE* out) {
  const lint_request request{settings.coefficient_file, settings.subsystems, settings.input_file,
                             settings.check_length, settings.limits_file};
  const lint_findings found = check_calibration_files(request);
  std::vector<guarded_file> files;
  guarded_file file;
  if (found.input && fstat(fileno(found.input.get()), &file.status) == 0) {
    files.push_back({file.status, "input file"});
  }
  if (stat(settings.coefficient_file.c_str(), &file.status) == 0) {
    files.push_back({file.status, "calibration file"});
  }
  refuse_output_onto({"-o", "Output file", "", false}, files);
  return write_lint_report(out, request, found);
}

run_request conversion_request(const run_settings& settings) {
  run_request request;
  request.inputs.files =
      settings.input_files.empty() ? std::vector<std::string>{settings.input_file}
                                   : settings.input_files;
  request.inputs.merge = settings.merge;
  request.inputs.check_length = settings.check_length;
  request.inputs.calibration_file = settings.coefficient_file;
  request.inputs.subsystems = settings.subsystems;
  request.inputs.limits_file = settings.limits_file;
  request.columns = settings.columns;
  request.format = settings.format;
  request.header_given = settings.header_given;
  request.window = settings.window;
  request.threads = settings.threads;
  const bool reporting = !settings.report_file.empty();
  const bool limiting = !settings.limits_file.empty();
  // With a report or a limit check alone, no records are written as text.
  const bool writing_records = (!reporting && !limiting) || !settings.output_file.empty() ||
                               settings.summary || settings.every > 0;
  request.records = !writing_records       ? records_output::none
                    : settings.summary     ? records_output::summary
                    : settings.every > 0   ? records_output::samples
                                           : records_output::rows;
  request.every = settings.every;
  request.output = settings.output_file;
  request.output_given = !settings.output_file.empty();
  request.report = settings.report_file;
  request.limits_report = settings.limits_report_file;
  request.chart_script = KALVERO_DYGRAPHS_JS;
  request.chart_style = KALVERO_DYGRAPHS_CSS;
  return request;
}

int run_conversion(const run_settings& settings, const warning_sink& warnings) {
  return run_outputs(conversion_request(settings), warnings).status;
}

}  // namespace kalvero
