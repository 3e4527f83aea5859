#include "cli/command_line.hpp"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "cli/options.hpp"
#include "cli/run.hpp"
#include "common/failure.hpp"
#include "follow/follow_run.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/time_window.hpp"
#include "stats/interval_samples.hpp"

namespace kalvero {

namespace {

run_failure usage_failure(const std::string& message) {
  return run_failure(message, failure_kind::usage);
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

// The option a long option's name (or prefix) names: the one it named in
// the oldest generation of options where it named any, so that a newer option
// never takes a prefix from an older one (--su is --subsystem, though
// --summary shares it). expand: getopt_long would find it ambiguous.
const option_entry* find_long_option(const std::string& name, bool& expand) {
  expand = false;
  int newest = 0;
  for (const option_entry& entry : option_table) {
    if (entry.long_name == name) {
      return &entry;
    }
    newest = std::max(newest, entry.generation);
  }
  for (int generation = 0; generation <= newest; ++generation) {
    const option_entry* found = nullptr;
    int matches = 0;
    int all = 0;
    for (const option_entry& entry : option_table) {
      if (std::string(entry.long_name).compare(0, name.size(), name) == 0) {
        ++all;
        if (entry.generation <= generation) {
          ++matches;
          found = &entry;
        }
      }
    }
    if (matches == 1) {
      expand = all > 1;
      return found;
    }
    if (matches > 1) {
      return nullptr;
    }
  }
  return nullptr;
}

// The options a long option's name is the prefix of, where it is the prefix
// of several and names none of them (getopt_long finds it ambiguous); none
// otherwise.
std::vector<const option_entry*> ambiguous_candidates(const std::string& name) {
  bool expand = false;
  std::vector<const option_entry*> candidates;
  if (name.empty() || find_long_option(name, expand) != nullptr) {
    return candidates;
  }
  for (const option_entry& entry : option_table) {
    if (std::string(entry.long_name).compare(0, name.size(), name) == 0) {
      candidates.push_back(&entry);
    }
  }
  if (candidates.size() < 2) {
    candidates.clear();
  }
  return candidates;
}

// "Ambiguous option --lim: --limits or --limits-report?", for the name as
// written (without its argument); empty where the word is no ambiguous prefix.
std::string ambiguous_option_message(const std::string& word) {
  if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
    return "";
  }
  const std::string name = word.substr(2, word.find('=') - 2);
  const std::vector<const option_entry*> candidates = ambiguous_candidates(name);
  if (candidates.empty()) {
    return "";
  }
  std::string choices;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    choices += i == 0 ? "" : i + 1 == candidates.size() ? " or " : ", ";
    choices += "--" + std::string(candidates[i]->long_name);
  }
  return format_message("Ambiguous option --%s: %s?\n", name.c_str(), choices.c_str());
}

// The arguments with every abbreviation of an earlier option written out
// where a newer option shares it, so that getopt_long resolves it as before.
// Option arguments are passed over as getopt_long takes them.
std::vector<std::string> with_earlier_abbreviations(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const bool stop_at_operand = std::getenv("POSIXLY_CORRECT") != nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string& arg = args[static_cast<std::size_t>(i)];
    if (arg == "--") {
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      if (stop_at_operand) {
        break;
      }
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t equals = arg.find('=');
      bool expand = false;
      const option_entry* entry = find_long_option(arg.substr(2, equals - 2), expand);
      if (entry != nullptr && expand) {
        args[static_cast<std::size_t>(i)] = "--" + std::string(entry->long_name) +
                                            (equals == std::string::npos ? "" : arg.substr(equals));
      }
      if (entry != nullptr && entry->takes_argument && equals == std::string::npos) {
        ++i;
      }
      continue;
    }
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const auto takes = std::find_if(option_table.begin(), option_table.end(),
                                      [&](const option_entry& e) { return e.letter == arg[j]; });
      if (takes != option_table.end() && takes->takes_argument) {
        i += j + 1 == arg.size() ? 1 : 0;
        break;
      }
    }
  }
  return args;
}

}  // namespace

parsed_command parse_command_line(int argc, char** original_argv) {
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
  std::string begin_text;
  std::string end_text;
  const std::vector<option> long_options = getopt_long_options();
  const std::string short_options = getopt_short_options();
  // What getopt_long reads (and permutes), and what each word was as given,
  // for the messages.
  std::vector<std::string> words = with_earlier_abbreviations(argc, original_argv);
  std::vector<char*> argv_copy;
  std::map<const char*, const char*> as_given;
  for (int i = 0; i < argc; ++i) {
    argv_copy.push_back(words[static_cast<std::size_t>(i)].data());
    as_given[argv_copy.back()] = original_argv[i];
  }
  argv_copy.push_back(nullptr);
  char** const argv = argv_copy.data();
  int result;
  while ((result = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) !=
         -1) {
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
        settings.columns.picked = parse_pick(optarg);
        settings.columns.pick_all = false;
        break;
      case begin_option:
        begin = parse_time(optarg);
        begin_text = optarg;
        break;
      case end_option:
        end = parse_time(optarg);
        end_text = optarg;
        break;
      case raw_option:
        settings.columns.raw = true;
        break;
      case iso_time_option:
        settings.format.time = time_column::iso;
        break;
      case delimiter_option:
        settings.format.delimiter = parse_delimiter(optarg);
        settings.delimiter_given = true;
        break;
      case summary_option:
        settings.summary = true;
        break;
      case every_option:
        settings.every = parse_every(optarg);
        break;
      case report_option:
        settings.report_file = optarg;
        settings.report_given = true;
        break;
      case limits_option:
        settings.limits_file = optarg;
        break;
      case limits_report_option:
        settings.limits_report_file = optarg;
        settings.limits_report_given = true;
        break;
      case states_option:
        // An empty name would state nothing without a word.
        if (*optarg == '\0') {
          throw usage_failure("--states needs the name of a states file.\n");
        }
        settings.states_file = optarg;
        break;
      case merge_option:
        settings.merge = true;
        break;
      case progress_option:
        settings.progress = true;
        break;
      case format_option:
        settings.output_format_asked = parse_output_format(optarg);
        break;
      case compress_level_option:
        settings.compress_level = parse_compress_level(optarg);
        break;
      case follow_option:
        settings.follow = true;
        break;
      case until_option:
        settings.follow_with.until = last_stamp_until(parse_time(optarg));
        settings.follow_only = settings.follow_only.empty() ? "--until" : settings.follow_only;
        break;
      case idle_option:
        settings.follow_with.idle = parse_follow_seconds(optarg, "--idle");
        settings.follow_only = settings.follow_only.empty() ? "--idle" : settings.follow_only;
        break;
      case poll_option:
        settings.follow_with.period = parse_follow_seconds(optarg, "--poll");
        settings.follow_with.polling = true;
        settings.follow_only = settings.follow_only.empty() ? "--poll" : settings.follow_only;
        break;
      case stale_option:
        settings.follow_with.stale = parse_stale_intervals(optarg);
        settings.follow_only = settings.follow_only.empty() ? "--stale" : settings.follow_only;
        break;
      case csv_header_option:
        settings.format.header = parse_header_lines(optarg);
        settings.header_given = true;
        break;
      case 's':
        check_subsystem_count(settings.subsystems.size() + 1);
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
          const char* const word = as_given[argv[optind - 1]];
          const std::string ambiguous = optopt == 0 ? ambiguous_option_message(word) : "";
          if (!ambiguous.empty()) {
            throw usage_failure(ambiguous);
          }
          throw usage_failure(format_message("Unknown option %s\n", word));
        }
        throw usage_failure(format_message("Unknown option %c\n", optopt));
      case ':':
        // A long-only option has no letter: show it as written.
        if (optopt > 0xFF) {
          throw usage_failure(
              format_message("Option %s requires an argument.\n", as_given[argv[optind - 1]]));
        }
        throw usage_failure(format_message("Option %c requires an argument.\n", optopt));
      default:
        break;
    }
  }
  check_subsystem_count(settings.subsystems.size());
  // The run's own checks, once, before those of the window and the inputs;
  // run_conversion does not make them again.
  if (!settings.lint) {
    check_run_request(conversion_request(settings));
  }
  if (!settings.follow && !settings.follow_only.empty()) {
    throw usage_failure(format_message("%s needs --follow.\n", settings.follow_only.c_str()));
  }
  if (settings.follow && (settings.lint || settings.progress)) {
    throw usage_failure(settings.lint ? "--lint and --follow cannot be given together.\n"
                                      : "--progress and --follow cannot be given together: a "
                                        "followed file has no end to count towards.\n");
  }
  if (settings.follow) {
    check_follow_request(conversion_request(settings), settings.follow_with);
  }
  if (settings.lint && settings.merge) {
    throw usage_failure("--lint and --merge cannot be given together.\n");
  }
  settings.window = make_time_window(begin, begin_text, end, end_text);
  for (int i = optind; i < argc; ++i) {
    settings.input_files.emplace_back(argv[i]);
  }
  // The calibration check takes the WOD file only if one is given.
  if (!settings.lint || settings.input_files.size() > 1) {
    check_input_files(settings.input_files, settings.merge);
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
