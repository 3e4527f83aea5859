/*
 * Prints the outcome of a calibration check as plain text on the caller's stream: the findings as
 * warnings, then a listing of what was loaded. Both functions read a finished check and change
 * nothing in it. Failed writes are not looked at here; a caller learns of them from the stream's
 * error state.
 */
#include "lint/lint_report.hpp"

#include "lint/line_reading.hpp"

namespace kalvero {

void write_findings(std::FILE* out, const std::string& file_name, const calibration_check& check) {
  for (const check_finding& finding : check.findings) {
    // 0 marks a finding about the file as a whole, so no line number is printed for it.
    if (finding.line > 0) {
      std::fprintf(out, "%s:%lld: warning: %s\n", file_name.c_str(), finding.line,
                   finding.text.c_str());
    } else {
      std::fprintf(out, "%s: warning: %s\n", file_name.c_str(), finding.text.c_str());
    }
  }
}

void write_loaded_summary(std::FILE* out, const std::string& file_name,
                          const calibration_check& check,
                          const std::vector<std::string>& subsystems) {
  // The request sets the order of the output, not the file: sections of one subsystem come out
  // together even when others stand between them.
  for (const std::string& subsystem : subsystems) {
    bool found = false;
    for (const checked_section& section : check.sections) {
      if (section.subsystem != subsystem) {
        continue;
      }
      found = true;
      std::fprintf(out, "subsystem %s: section at %s:%lld, %zu channel%s\n", subsystem.c_str(),
                   file_name.c_str(), section.line, section.channels.size(),
                   section.channels.size() == 1 ? "" : "s");
      for (const checked_channel& channel : section.channels) {
        const auto& c = channel.coefficients;
        // 17 significant digits give back the exact double when read again, so coefficients that
        // differ also print differently.
        std::fprintf(out,
                     "  channel %02X line %lld: name \"%s\" units \"%s\" "
                     "c0..c5 %.17g %.17g %.17g %.17g %.17g %.17g",
                     channel.number, channel.line, shown(channel.name).c_str(),
                     shown(channel.units).c_str(), c[0], c[1], c[2], c[3], c[4], c[5]);
        // A replaced definition stays in the listing, marked with the line that overrides it.
        if (channel.replaced_at > 0) {
          std::fprintf(out, " (replaced at line %lld)", channel.replaced_at);
        }
        std::fputc('\n', out);
      }
    }
    if (!found) {
      std::fprintf(out, "subsystem %s: no section\n", subsystem.c_str());
    }
  }
}

}  // namespace kalvero
