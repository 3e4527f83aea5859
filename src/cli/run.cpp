#include "cli/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "calibration/calibration_check.hpp"
#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "common/file_handle.hpp"
#include "csv/block_sink.hpp"
#include "csv/column_plan.hpp"
#include "csv/csv_layout.hpp"
#include "csv/time_text.hpp"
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
  return input_read_failure(input_file, errno);
}

run_failure input_read_failure(const std::string& input_file, int error) {
  error = error != 0 ? error : EIO;
  run_failure failure(format_message("Error reading input file %s.\n", input_file.c_str()));
  failure.error_number = error;
  failure.file = input_file;
  return failure;
}

prepared_conversion prepare_conversion(std::FILE* input, const std::string& input_file,
                                       bool check_length, const channel_table& table,
                                       const warning_sink& warnings,
                                       const conversion_choices& choices) {
  prepared_conversion prepared;
  prepared.header = accept_wod_header(input, input_file, check_length, warnings);
  prepared.plan = make_column_plan(prepared.header, table, warnings, choices.columns, input_file);
  return prepared;
}

namespace {

std::string time_column_text(std::int32_t t, const csv_format& format) {
  if (format.time == time_column::iso) {
    char text[24];
    return std::string(text, format_iso_time(text, t));
  }
  return std::to_string(t);
}

}  // namespace

// A window that holds no record would give a CSV of header lines alone, which
// looks like a file with no records: say so, with where the records are.
void warn_of_empty_window(const std::string& input_file, const wod_header& header,
                          const conversion_choices& choices, std::uint64_t records,
                          const warning_sink& warnings) {
  const time_window& window = choices.window;
  if (!window.limited() || window_holds_record(header, window, records)) {
    return;
  }
  const auto bound = [](const std::string& text, std::int64_t value, const char* open) {
    return !text.empty() ? text
           : value == std::numeric_limits<std::int64_t>::min() ||
                   value == std::numeric_limits<std::int64_t>::max()
               ? std::string(open)
               : std::to_string(value);
  };
  const std::string from = bound(window.begin_text, window.begin, "the start");
  const std::string to = bound(window.end_text, window.end, "the end");
  if (records == 0) {
    warnings(
        format_message("No record of file %s is in the window from %s to %s: the file "
                       "holds no record.\n",
                       input_file.c_str(), from.c_str(), to.c_str()));
    return;
  }
  const auto last = static_cast<std::int32_t>(first_time_stamp(header, records - 1));
  warnings(format_message(
      "No record of file %s is in the window from %s to %s: its records run from %s to %s.\n",
      input_file.c_str(), from.c_str(), to.c_str(),
      time_column_text(header.start_time, choices.format).c_str(),
      time_column_text(last, choices.format).c_str()));
}

bool write_conversion(std::FILE* input, std::FILE* out, const std::string& input_file,
                      const prepared_conversion& prepared, const warning_sink& warnings,
                      const conversion_choices& choices) {
  const wod_header& header = prepared.header;
  block_sink sink = make_block_sink(out);
  write_csv_header(sink, input_file, header, prepared.plan, choices.format);
  value_formatter formatter = make_value_formatter(prepared.plan);
  const row_layout layout = make_row_layout(header, prepared.plan, choices.format, choices.window);
  pipeline_options options;
  options.threads = choices.threads;
  const std::uint64_t records = convert_records(input, header, layout, formatter, sink, options);
  const bool written = flush_sink(sink);
  if (std::ferror(input)) {
    throw input_read_failure(input_file);
  }
  warn_of_empty_window(input_file, header, choices, records, warnings);
  return written;
}

bool convert_wod(std::FILE* input, std::FILE* out, const std::string& input_file, bool check_length,
                 const channel_table& table, const warning_sink& warnings,
                 const conversion_choices& choices) {
  const prepared_conversion prepared =
      prepare_conversion(input, input_file, check_length, table, warnings, choices);
  return write_conversion(input, out, input_file, prepared, warnings, choices);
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

  // "-" is standard input, as for most tools that read a file.
  const bool from_standard_input = settings.input_file == "-";
  file_handle input_file;
  if (!from_standard_input) {
    input_file = open_input_file(settings.input_file);
  }
  std::FILE* const input = from_standard_input ? stdin : input_file.get();
  refuse_output_over_own_files(settings, input, settings.to_file);
  const conversion_choices choices{settings.columns, settings.format, settings.window,
                                   settings.threads};
  // Everything the file can refuse is settled before the output is touched: a
  // failed run leaves an existing output file as it was.
  const prepared_conversion prepared = prepare_conversion(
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
  const bool written =
      write_conversion(input, out, settings.input_file, prepared, warnings, choices);
  const bool stream_ok = std::ferror(out) == 0;
  const bool closed = std::fclose(settings.to_file ? output_file.release() : stdout) == 0;
  if (!written || !stream_ok || !closed) {
    throw run_failure(
        format_message("Error writing output file %s.\n", settings.output_file.c_str()));
  }
}

}  // namespace kalvero
