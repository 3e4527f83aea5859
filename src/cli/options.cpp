/*
 * Derives getopt's two option tables and the long-only part of the help from option_table, so a
 * new long-only option needs no change here. The lettered options are also described in the fixed
 * usage text, which has to be kept in step with the table by hand.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <string>

#include "common/version.hpp"

namespace kalvero {

const char* const usage_text =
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

std::vector<option> getopt_long_options() {
  std::vector<option> options;
  for (const option_entry& entry : option_table) {
    // With a null flag pointer getopt_long returns the entry's code instead of storing it.
    options.push_back({entry.long_name, entry.takes_argument ? required_argument : no_argument,
                       nullptr, entry.code});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

// Sorting by letter makes the string independent of the table's order. The pointers refer to
// entries of option_table itself, which outlives them.
std::string getopt_short_options() {
  std::vector<const option_entry*> lettered;
  for (const option_entry& entry : option_table) {
    if (entry.letter != 0) {
      lettered.push_back(&entry);
    }
  }
  std::sort(lettered.begin(), lettered.end(),
            [](const option_entry* a, const option_entry* b) { return a->letter < b->letter; });
  std::string letters = ":";
  for (const option_entry* entry : lettered) {
    letters.push_back(entry->letter);
    if (entry->takes_argument) {
      // A colon after a letter tells getopt that the option requires an argument, so 'c' gives
      // "c:" and 'h' only "h".
      letters.push_back(':');
    }
  }
  return letters;
}

void print_banner(std::FILE* out) {
  std::fprintf(out, "KALVERO Whole Orbit Data to Comma Separated Format converter %1.2f\n",
               program_version);
  std::fputs("Copyright (c) 2026 the KALVERO developers; MIT License, no warranty.\n\n", out);
}

void print_usage(std::FILE* out) {
  std::fputs(usage_text, out);
}

// Lettered options are skipped in the loop because the usage text printed first already covers
// them.
void print_help(std::FILE* out) {
  print_usage(out);
  std::fputs("\n", out);
  for (const option_entry& entry : option_table) {
    if (entry.letter != 0) {
      continue;
    }
    // The option column is padded to 33 characters: "      --lint" has 12 and gets 21 spaces. A
    // head of 33 or more still gets one space before its help.
    std::string head = std::string("      --") + entry.long_name;
    if (entry.takes_argument) {
      head.append("=").append(entry.argument);
    }
    // The help starts where the usage text's explanations do.
    head.resize(std::max<std::size_t>(head.size() + 1, 33), ' ');
    std::fprintf(out, "%s%s\n", head.c_str(), entry.help);
  }
  std::fputs("See kalvero(1) for the full manual.\n", out);
}

}  // namespace kalvero
