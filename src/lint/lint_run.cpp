/*
 * Checks a calibration file by loading it with the conversion's own loader and feeding each of its
 * line reports to the calibration check. The channel table from that load is then compared with
 * the header of a WOD file and with a limits file, where they are given. The order counts: the
 * table must be filled before the other files are judged, and the header's channels must be noted
 * before the limits are compared with them. The result also holds the input file open, so that the
 * report's output can be compared with it before the report is written.
 */
#include "lint/lint_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "lint/lint_report.hpp"
#include "output/output_guard.hpp"
#include "wod/wod_input.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

namespace {

// The input's part of the check: the conversion's header verdict and the
// channels it would write in raw counts.
std::vector<std::string> check_input(const lint_request& request, const channel_table& table,
                                     std::FILE* input, std::array<bool, 256>& held) {
  std::vector<std::string> findings;
  const warning_sink collect = [&findings](const warning& found) {
    // Drops the line ends of a warning, as the report adds its own. For a text of line ends alone
    // the search gives npos, and npos + 1 wraps to 0, which leaves an empty text.
    findings.push_back(found.text.substr(0, found.text.find_last_not_of('\n') + 1));
  };
  wod_header header;
  // Warnings collected before a header is refused stay in the findings, ahead of the refusal. held
  // is then left untouched.
  if (!read_wod_header(input, request.check_length, header, collect)) {
    findings.push_back(
        format_message("File %s does not appear to be a WOD file.", request.input_file.c_str()));
    return findings;
  }
  std::array<bool, 256>& seen = held;
  for (int i = 0; i < header.channel_count; ++i) {
    const std::uint8_t channel = header.channels[i];
    // A channel that the header lists twice is reported once, since seen is set after its first
    // turn. seen is the caller's held under another name, so this loop also fills it.
    if (!table.entries[channel].defined && !seen[channel]) {
      collect(uncalibrated_warning(channel));
    }
    seen[channel] = true;
  }
  return findings;
}

}  // namespace

lint_findings check_calibration_files(const lint_request& request) {
  lint_findings found;
  found.check = make_calibration_check(request.subsystems);
  channel_table table;
  // The empty sink drops the loader's warnings: the findings come from the line reports alone.
  load_calibration(
      request.calibration_file, request.subsystems, table, [](const warning&) {},
      [&found](const line_report& report) { observe_line(found.check, report); });
  finish_check(found.check, request.subsystems);
  std::array<bool, 256> held{};
  bool header_read = false;
  if (!request.input_file.empty()) {
    found.input = open_input_file(request.input_file);
    found.input_findings = check_input(request, table, found.input.get(), held);
    // True only if the header gave at least one channel. Without this test a refused header would
    // make each limited channel look absent from the file.
    header_read = std::find(held.begin(), held.end(), true) != held.end();
  }
  if (!request.limits_file.empty()) {
    const limits_table limits = load_limits(request.limits_file);
    for (unsigned channel = 0; channel < 256; ++channel) {
      const auto& limited = limits.channels[channel];
      if (!limited) {
        continue;
      }
      if (!table.entries[channel].defined) {
        found.limits_findings.push_back(
            {limited->line, format_message("channel %02X has limits, but no requested section "
                                           "calibrates it (its limits are in raw counts)",
                                           channel)});
      }
      // Independent of the test above, so one channel can get both findings, each at its line of
      // the limits file.
      if (header_read && !held[channel]) {
        found.limits_findings.push_back(
            {limited->line, format_message("channel %02X has limits, but file %s does not hold it",
                                           channel, request.input_file.c_str())});
      }
    }
  }
  return found;
}

bool write_lint_report(std::FILE* out, const lint_request& request, const lint_findings& found) {
  write_findings(out, request.calibration_file, found.check);
  for (const std::string& finding : found.input_findings) {
    std::fprintf(out, "%s: warning: %s\n", request.input_file.c_str(), finding.c_str());
  }
  for (const check_finding& finding : found.limits_findings) {
    std::fprintf(out, "%s:%lld: warning: %s\n", request.limits_file.c_str(), finding.line,
                 finding.text.c_str());
  }
  write_loaded_summary(out, request.calibration_file, found.check, request.subsystems);
  // The flush brings out errors of text still buffered, and ferror those of the earlier writes,
  // whose results are not looked at.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    throw run_failure("Error writing output file .\n");
  }
  return found.check.findings.empty() && found.input_findings.empty() &&
         found.limits_findings.empty();
}

void refuse_report_onto_files_read(const lint_request& request, const lint_findings& found) {
  std::vector<guarded_file> files;
  guarded_file file;
  // The open handle is asked, not the name, so the status is that of the file really read even if
  // the name now leads elsewhere. A file without a status is left out of the comparison.
  if (found.input && fstat(fileno(found.input.get()), &file.status) == 0) {
    files.push_back({file.status, "input file"});
  }
  if (stat(request.calibration_file.c_str(), &file.status) == 0) {
    files.push_back({file.status, "calibration file"});
  }
  refuse_output_onto({"-o", "Output file", "", false}, files);
}

}  // namespace kalvero
