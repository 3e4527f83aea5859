#include "cli/command_line.hpp"

#include <getopt.h>

#include <optional>

#include "common/failure.hpp"
#include "common/version.hpp"
#include "csv/time_text.hpp"
#include "pipeline/record_pipeline.hpp"

namespace kalvero {

namespace {

// Long-only options return values beyond every character.
constexpr int lint_option = 256;
constexpr int threads_option = 257;
constexpr int pick_option = 258;
constexpr int begin_option = 259;
constexpr int end_option = 260;
constexpr int raw_option = 261;
constexpr int iso_time_option = 262;
constexpr int delimiter_option = 263;
constexpr int csv_header_option = 264;

constexpr const char* short_options = ":c:hlo:s:v";

constexpr option long_options[] = {
    {"coefficient_file", required_argument, nullptr, 'c'},
    {"output", required_argument, nullptr, 'o'},
    {"check_length", no_argument, nullptr, 'l'},
    {"subsystem", required_argument, nullptr, 's'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"lint", no_argument, nullptr, lint_option},
    {"threads", required_argument, nullptr, threads_option},
    // None of these may share a prefix with an option above: every
    // abbreviation that resolved before still resolves to the same option.
    {"pick", required_argument, nullptr, pick_option},
    {"begin", required_argument, nullptr, begin_option},
    {"end", required_argument, nullptr, end_option},
    {"raw", no_argument, nullptr, raw_option},
    {"iso-time", no_argument, nullptr, iso_time_option},
    {"delimiter", required_argument, nullptr, delimiter_option},
    {"csv-header", required_argument, nullptr, csv_header_option},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* usage_text =
    "kalvero <flags> <input_file_name>\n"
    "   flags:\n"
    "      -s <subsystem_name>\n"
    "      --subsystem <subsystem_name>\n"
    "\n"
    "      -c <coefficient_file_name> (default \"RUDCOEFX\")\n"
    "      --coefficient_file <coefficient_file_name>\n"
    "\n"
    "      -o <output_file_name>      (defaults to stdout)\n"
    "      --output <output_file_name>\n"
    "\n"
    "      -l                         (asks program to check the file length)\n"
    "      --check_length\n"
    "\n"
    "      -v or --version            (requests program version info)\n"
    "      -h or --help               (displays this message)\n"
    "\n"
    "    Example:\n"
    "      kalvero -s RUDAKA -s RUDAKCANA -c RUDCOEFX -o myout.csv wd051300\n";

run_failure usage_failure(const std::string& message) {
  return run_failure(message, true);
}

// A whole number from 1 to max_threads, in decimal digits only.
std::size_t parse_thread_count(const char* text) {
  std::size_t count = 0;
  const char* c = text;
  for (; *c >= '0' && *c <= '9' && count <= max_threads; ++c) {
    count = count * 10 + static_cast<std::size_t>(*c - '0');
  }
  if (c == text || *c != '\0' || count < 1 || count > max_threads) {
    throw usage_failure(format_message(
        "Invalid thread count %s: give a whole number from 1 to %zu.\n", text, max_threads));
  }
  return count;
}

time_argument parse_time(const char* text) {
  time_argument time;
  if (!parse_time_argument(text, time)) {
    throw usage_failure(format_message(
        "Invalid time %s: give seconds since 1970 or YYYY-MM-DDTHH:MM:SS in UTC.\n", text));
  }
  return time;
}

char parse_delimiter(const char* text) {
  const std::string choice = text;
  if (choice == "," || choice == ";" || choice == "\t" || choice == "tab") {
    return choice == "tab" ? '\t' : choice[0];
  }
  throw usage_failure(
      format_message("Invalid delimiter %s: give a comma, a semicolon or tab.\n", text));
}

header_lines parse_header_lines(const char* text) {
  const std::string choice = text;
  if (choice == "block") {
    return header_lines::block;
  }
  if (choice == "names") {
    return header_lines::names;
  }
  if (choice == "none") {
    return header_lines::none;
  }
  throw usage_failure(
      format_message("Invalid header choice %s: give block, names or none.\n", text));
}

}  // namespace

void print_banner(std::FILE* out) {
  std::fprintf(out, "KALVERO Whole Orbit Data to Comma Separated Format converter %1.2f\n",
               program_version);
  std::fputs("Copyright (c) 2026 the KALVERO developers; MIT License, no warranty.\n\n", out);
}

void print_usage(std::FILE* out) {
  std::fputs(usage_text, out);
}

parsed_command parse_command_line(int argc, char** argv) {
  parsed_command command;
  if (argc < 2) {
    command.action = command_action::show_banner_and_usage;
    return command;
  }
  run_settings& settings = command.settings;
  // optind 0 makes getopt_long start afresh and read POSIXLY_CORRECT again.
  optind = 0;
  opterr = 0;
  std::optional<time_argument> begin;  // the window's bounds as given, compared exactly
  std::optional<time_argument> end;
  int result;
  while ((result = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (result) {
      case 'c':
        settings.coefficient_file = optarg;
        break;
      case 'o':
        settings.output_file = optarg;
        // "-" is standard output, as for most tools that write a file.
        settings.to_file = settings.output_file != "-";
        break;
      case 'l':
        settings.check_length = true;
        break;
      case lint_option:
        settings.lint = true;
        break;
      case threads_option:
        settings.threads = parse_thread_count(optarg);
        break;
      case pick_option:
        if (!parse_pick_list(optarg, settings.columns.picked)) {
          throw usage_failure(format_message(
              "Invalid channel list %s: give hexadecimal channel numbers and ranges, such as "
              "10,1A-1F.\n",
              optarg));
        }
        settings.columns.pick_all = false;
        break;
      case begin_option:
        begin = parse_time(optarg);
        settings.window.begin = first_stamp_from(*begin);
        settings.window.begin_text = optarg;
        break;
      case end_option:
        end = parse_time(optarg);
        settings.window.end = last_stamp_until(*end);
        settings.window.end_text = optarg;
        break;
      case raw_option:
        settings.columns.raw = true;
        break;
      case iso_time_option:
        settings.format.time = time_column::iso;
        break;
      case delimiter_option:
        settings.format.delimiter = parse_delimiter(optarg);
        break;
      case csv_header_option:
        settings.format.header = parse_header_lines(optarg);
        break;
      case 's':
        if (settings.subsystems.size() == max_subsystems) {
          throw usage_failure("Too many subsystems specified.\n");
        }
        settings.subsystems.emplace_back(optarg);
        break;
      case 'v':
        command.action = command_action::show_version;
        return command;
      case 'h':
        command.action = command_action::show_help;
        return command;
      case '?':
        // An unknown or ambiguous long option, or a long-only one given an
        // argument it does not take, has no letter: show it as written.
        if (optopt == 0 || optopt > 0xFF) {
          throw usage_failure(format_message("Unknown option %s\n", argv[optind - 1]));
        }
        throw usage_failure(format_message("Unknown option %c\n", optopt));
      case ':':
        // A long-only option has no letter: show it as written.
        if (optopt > 0xFF) {
          throw usage_failure(
              format_message("Option %s requires an argument.\n", argv[optind - 1]));
        }
        throw usage_failure(format_message("Option %c requires an argument.\n", optopt));
      default:
        break;
    }
  }
  if (settings.subsystems.empty()) {
    throw usage_failure("No subsystem names specified.\n");
  }
  if (begin && end && *begin > *end) {
    throw usage_failure("Invalid time window: the beginning is after the end.\n");
  }
  // The calibration check takes the WOD file only if one is given.
  if (optind >= argc && !settings.lint) {
    throw usage_failure("No input file specified.\n");
  }
  if (optind < argc - 1) {
    throw usage_failure("Only one input file may be specified.\n");
  }
  if (optind < argc) {
    settings.input_file = argv[optind];
  }
  if (settings.lint) {
    command.action = command_action::check_calibration;
  }
  return command;
}

}  // namespace kalvero
