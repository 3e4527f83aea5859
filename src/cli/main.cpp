#include <cstdio>
#include <exception>
#include <new>

#include "cli/command_line.hpp"
#include "cli/run.hpp"
#include "cli/standard_descriptors.hpp"
#include "common/failure.hpp"

namespace {

// The banner, version and usage texts are the run's output: a failed write of
// them is a failed run.
void finish_text_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw kalvero::run_failure("Error writing output file .\n");
  }
}

int run(int argc, char** argv) {
  using namespace kalvero;
  const warning_sink to_standard_error = [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
  };
  const parsed_command command = parse_command_line(argc, argv);
  switch (command.action) {
    case command_action::show_banner_and_usage:
      print_banner(stdout);
      print_usage(stdout);
      finish_text_output();
      return 0;
    case command_action::show_version:
      print_banner(stdout);
      std::fputs("--help for usage information\n", stdout);
      finish_text_output();
      return 0;
    case command_action::show_help:
      print_usage(stdout);
      finish_text_output();
      return 0;
    case command_action::check_calibration:
      return check_calibration(command.settings, stdout) ? 0 : 1;
    case command_action::convert:
      run_conversion(command.settings, to_standard_error);
      return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kalvero;
  hold_closed_standard_descriptors();
  try {
    return run(argc, argv);
  } catch (const run_failure& failure) {
    std::fputs(failure.what(), stderr);
    if (failure.show_usage) {
      print_usage(stdout);
    }
    return 1;
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory.\n", stderr);
    return 1;
  } catch (const std::exception& unexpected) {
    std::fprintf(stderr, "Internal error: %s.\n", unexpected.what());
    return 1;
  } catch (...) {
    std::fputs("Internal error.\n", stderr);
    return 1;
  }
}
