#include "cli/run.hpp"

#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "cli/output_guard.hpp"
#include "common/file_handle.hpp"
#include "csv/csv_conversion.hpp"
#include "csv/summary_csv.hpp"
#include "lint/lint_run.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

bool run_lint(const run_settings& settings, std::FILE* out) {
  const lint_request request{settings.coefficient_file, settings.subsystems, settings.input_file,
                             settings.check_length};
  const lint_findings found = check_calibration_files(request);
  refuse_output_over_own_files("", false, settings.coefficient_file, found.input.get());
  return write_lint_report(out, request, found);
}

void run_conversion(const run_settings& settings, const warning_sink& warnings) {
  channel_table table;
  load_calibration(settings.coefficient_file, settings.subsystems, table, warnings);

  // "-" is standard input, as for most tools that read a file.
  const bool from_standard_input = settings.input_file == "-";
  file_handle input_file;
  if (!from_standard_input) {
    input_file = open_input_file(settings.input_file);
  }
  std::FILE* const input = from_standard_input ? stdin : input_file.get();
  refuse_output_over_own_files(settings.output_file, settings.to_file, settings.coefficient_file,
                               input);
  const conversion_choices choices{settings.columns, settings.format, settings.window,
                                   settings.threads};
  // Everything the file can refuse is settled before the output is touched: a
  // failed run leaves an existing output file as it was.
  prepared_conversion prepared = prepare_conversion(
      input, settings.input_file, settings.check_length, table, warnings, choices);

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
  bool written = false;
  if (settings.summary) {
    written = write_summary_output(input, out, settings.input_file, prepared, warnings, choices);
  } else if (settings.every > 0) {
    written = write_samples_output(input, out, settings.input_file, prepared, warnings, choices,
                                   settings.every);
  } else {
    written =
        write_conversion(input, out, settings.input_file, std::move(prepared), warnings, choices);
  }
  const bool stream_ok = std::ferror(out) == 0;
  const bool closed = std::fclose(settings.to_file ? output_file.release() : stdout) == 0;
  if (!written || !stream_ok || !closed) {
    throw run_failure(
        format_message("Error writing output file %s.\n", settings.output_file.c_str()));
  }
}

}  // namespace kalvero
