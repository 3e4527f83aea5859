#include "cli/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "calibration/calibration_check.hpp"
#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "common/file_handle.hpp"
#include "csv/block_sink.hpp"
#include "csv/column_plan.hpp"
#include "csv/csv_layout.hpp"
#include "csv/value_formatter.hpp"
#include "pipeline/record_conversion.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

// Two nodes of one block device are the same device, whatever their inodes.
bool same_file(const struct stat& a, const struct stat& b) {
  if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
    return a.st_rdev == b.st_rdev;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct overlap_messages {
  std::string is_input;
  std::string is_calibration;
};

// Writing into the input or the calibration file destroys what this run still
// reads (and, on the input, would read its own CSV back as records).
void refuse_overlap(const struct stat& output, const run_settings& settings, std::FILE* input,
                    const overlap_messages& messages) {
  if (!output_may_destroy(output.st_mode)) {
    return;
  }
  struct stat other {};
  if (input != nullptr && fstat(fileno(input), &other) == 0 && same_file(output, other)) {
    throw run_failure(messages.is_input);
  }
  if (stat(settings.coefficient_file.c_str(), &other) == 0 && same_file(output, other)) {
    throw run_failure(messages.is_calibration);
  }
}

// input may be null: a calibration check without a WOD file.
void refuse_output_over_own_files(const run_settings& settings, std::FILE* input, bool to_file) {
  struct stat output {};
  if (to_file) {
    if (stat(settings.output_file.c_str(), &output) == 0) {
      const char* name = settings.output_file.c_str();
      refuse_overlap(output, settings, input,
                     {format_message("Output file %s is the input file.\n", name),
                      format_message("Output file %s is the calibration file.\n", name)});
    }
  } else if (fstat(STDOUT_FILENO, &output) == 0) {
    refuse_overlap(
        output, settings, input,
        {"Standard output is the input file.\n", "Standard output is the calibration file.\n"});
  }
}

}  // namespace

bool output_may_destroy(mode_t mode) {
  // Truncating or writing a regular file or a block device overwrites its data;
  // a terminal, /dev/null or a pipe holds nothing that could be lost.
  return S_ISREG(mode) || S_ISBLK(mode);
}

file_handle open_input_file(const std::string& name) {
  file_handle input(std::fopen(name.c_str(), "rb"));
  if (!input) {
    throw file_failure(name, "Error opening input file %s: ", name.c_str());
  }
  return input;
}

wod_header accept_wod_header(std::FILE* input, const std::string& input_file, bool check_length,
                             const warning_sink& warnings) {
  wod_header header;
  if (!read_wod_header(input, check_length, header, warnings)) {
    throw run_failure(
        format_message("File %s does not appear to be a WOD file.\n", input_file.c_str()));
  }
  return header;
}

run_failure input_read_failure(const std::string& input_file) {
  const int error = errno != 0 ? errno : EIO;
  run_failure failure(format_message("Error reading input file %s.\n", input_file.c_str()));
  failure.error_number = error;
  failure.file = input_file;
  return failure;
}

bool convert_wod(std::FILE* input, std::FILE* out, const std::string& input_file, bool check_length,
                 const channel_table& table, const warning_sink& warnings,
                 const conversion_choices& choices) {
  const wod_header header = accept_wod_header(input, input_file, check_length, warnings);
  const column_plan plan = make_column_plan(header, table, warnings, choices.columns, input_file);
  block_sink sink = make_block_sink(out);
  write_csv_header(sink, input_file, header, plan, choices.format);
  value_formatter formatter = make_value_formatter(plan);
  const row_layout layout = make_row_layout(header, plan, choices.format, choices.window);
  pipeline_options options;
  options.threads = choices.threads;
  convert_records(input, header, layout, formatter, sink, options);
  const bool written = flush_sink(sink);
  if (std::ferror(input)) {
    throw input_read_failure(input_file);
  }
  return written;
}

namespace {

// The input's part of the check: the conversion's header verdict and the
// channels it would write in raw counts.
std::vector<std::string> check_input(const run_settings& settings, const channel_table& table,
                                     std::FILE* input) {
  std::vector<std::string> findings;
  const warning_sink collect = [&findings](const std::string& line) {
    findings.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
  };
  wod_header header;
  if (!read_wod_header(input, settings.check_length, header, collect)) {
    findings.push_back(
        format_message("File %s does not appear to be a WOD file.", settings.input_file.c_str()));
    return findings;
  }
  std::array<bool, 256> seen{};
  for (int i = 0; i < header.channel_count; ++i) {
    const std::uint8_t channel = header.channels[i];
    if (!table.entries[channel].defined && !seen[channel]) {
      findings.push_back(format_message("Uncalibrated channel %02X", channel));
    }
    seen[channel] = true;
  }
  return findings;
}

}  // namespace

bool check_calibration(const run_settings& settings, std::FILE* out) {
  channel_table table;
  calibration_check check = make_calibration_check(settings.subsystems);
  load_calibration(
      settings.coefficient_file, settings.subsystems, table, [](const std::string&) {},
      [&check](const line_report& report) { observe_line(check, report); });
  finish_check(check, settings.subsystems);
  file_handle input;
  if (!settings.input_file.empty()) {
    input = open_input_file(settings.input_file);
  }
  // The report goes to standard output, never -o.
  refuse_output_over_own_files(settings, input.get(), false);
  std::vector<std::string> input_findings;
  if (input) {
    input_findings = check_input(settings, table, input.get());
  }
  write_findings(out, settings.coefficient_file, check);
  for (const std::string& finding : input_findings) {
    std::fprintf(out, "%s: warning: %s\n", settings.input_file.c_str(), finding.c_str());
  }
  write_loaded_summary(out, settings.coefficient_file, check, settings.subsystems);
  if (std::fflush(out) != 0 || std::ferror(out)) {
    throw run_failure("Error writing output file .\n");
  }
  return check.findings.empty() && input_findings.empty();
}

void run_conversion(const run_settings& settings, const warning_sink& warnings) {
  channel_table table;
  load_calibration(settings.coefficient_file, settings.subsystems, table, warnings);

  const file_handle input = open_input_file(settings.input_file);
  std::FILE* out = stdout;
  file_handle output_file;
  refuse_output_over_own_files(settings, input.get(), settings.to_file);
  if (settings.to_file) {
    output_file.reset(std::fopen(settings.output_file.c_str(), "w"));
    if (!output_file) {
      throw file_failure(settings.output_file,
                         "Error opening output file %s: ", settings.output_file.c_str());
    }
    out = output_file.get();
  }

  const conversion_choices choices{settings.columns, settings.format, settings.window,
                                   settings.threads};
  const bool written = convert_wod(input.get(), out, settings.input_file, settings.check_length,
                                   table, warnings, choices);
  const bool stream_ok = std::ferror(out) == 0;
  const bool closed = std::fclose(settings.to_file ? output_file.release() : stdout) == 0;
  if (!written || !stream_ok || !closed) {
    throw run_failure(
        format_message("Error writing output file %s.\n", settings.output_file.c_str()));
  }
}

}  // namespace kalvero
