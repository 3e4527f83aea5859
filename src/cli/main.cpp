#include <signal.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include "cli/command_line.hpp"
#include "cli/netcdf_program.hpp"
#include "cli/options.hpp"
#include "cli/run.hpp"
#include "cli/standard_descriptors.hpp"
#include "common/failure.hpp"
#include "output/block_sink.hpp"
#include "output/staged_output.hpp"
#if KALVERO_WRITES_NETCDF
#include "netcdf/netcdf_output.hpp"
#endif

namespace {

// The banner, version and usage texts are the run's output: a failed write of
// them is a failed run.
void finish_text_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw kalvero::run_failure("Error writing output file .\n");
  }
}

int run(int argc, char** argv) {
  // argv is handed on whole where another program takes over the run.
  using namespace kalvero;
  const warning_sink to_standard_error = [](const warning& found) {
    std::fputs(found.text.c_str(), stderr);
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
      print_help(stdout);
      finish_text_output();
      return 0;
    case command_action::check_calibration:
      return run_lint(command.settings, stdout) ? 0 : 1;
    case command_action::convert:
#if KALVERO_WRITES_NETCDF
      prepare_netcdf_program();
      return run_conversion(command.settings, to_standard_error, make_netcdf_writer);
#else
      if (writes_netcdf(conversion_request(command.settings))) {
        run_netcdf_program(argv);
      }
      return run_conversion(command.settings, to_standard_error);
#endif
  }
  return 1;
}

// A run ended by a signal gives back the blocks taken ahead of its text and
// removes the files of its outputs not yet whole, then ends with the
// signal's own status.
void end_on_signal(int signal_number) {
  kalvero::give_back_space_ahead_on_signal();
  kalvero::remove_staged_outputs_on_signal();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);  // delivered once the handler returns
}

void handle_ending_signals() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = end_on_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction before {};
    // A signal the caller ignores (a background job's SIGINT) stays ignored.
    if (sigaction(signal_number, &action, &before) == 0 && before.sa_handler == SIG_IGN) {
      sigaction(signal_number, &before, nullptr);
    }
  }
  // Past the file size limit a write then fails with EFBIG, and into a pipe
  // no one reads (`| head`) with EPIPE, and is reported as any failed write
  // (the files begun beside their outputs removed), instead of the process
  // being killed unannounced; a progress line is let go, and the run goes on.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kalvero;
  hold_closed_standard_descriptors();
  handle_ending_signals();
  try {
    return run(argc, argv);
  } catch (const run_failure& failure) {
    std::fputs(failure.what(), stderr);
    if (failure.show_usage()) {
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
