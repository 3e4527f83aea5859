#include <cstdio>

#include "cli/command_line.hpp"
#include "cli/run.hpp"
#include "cli/standard_descriptors.hpp"
#include "common/failure.hpp"

int main(int argc, char** argv) {
  using namespace kalvero;
  hold_closed_standard_descriptors();
  const warning_sink to_standard_error = [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
  };
  try {
    const parsed_command command = parse_command_line(argc, argv);
    switch (command.action) {
      case command_action::show_banner_and_usage:
        print_banner(stdout);
        print_usage(stdout);
        return 0;
      case command_action::show_version:
        print_banner(stdout);
        std::fputs("--help for usage information\n", stdout);
        return 0;
      case command_action::show_help:
        print_usage(stdout);
        return 0;
      case command_action::check_calibration:
        return check_calibration(command.settings, stdout) ? 0 : 1;
      case command_action::convert:
        run_conversion(command.settings, to_standard_error);
        return 0;
    }
  } catch (const run_failure& failure) {
    std::fputs(failure.what(), stderr);
    if (failure.show_usage) {
      print_usage(stdout);
    }
    return 1;
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory.\n", stderr);
    return 1;
  }
  return 1;
}
