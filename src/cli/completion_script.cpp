// completion_script TEMPLATE OUTPUT: the bash completion, its words filled
// in from the option table, so that it offers every option the program takes
// and resolves abbreviations as the program does.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/options.hpp"

namespace {

using kalvero::option_entry;
using kalvero::option_table;

// What an option's argument is, as the completion's _kalvero_argument says.
const char* argument_kind(const option_entry& entry) {
  // Held as a std::string so that the comparisons below compare characters, not pointers.
  const std::string argument = entry.argument;
  if (!entry.takes_argument) {
    return "";
  }
  // Must come before the test for "file": this option's argument is also named "file", so it would
  // otherwise be answered with "f".
  if (std::string(entry.long_name) == "coefficient_file") {
    return "c";
  }
  if (argument == "file" || argument == "FILE") {
    return "f";
  }
  if (argument == "name") {
    return "s";
  }
  // An option with listed words gives "v", as --format does; one without gives "n", as --pick
  // does.
  return *entry.values != '\0' ? "v" : "n";
}

// Generations are cumulative: names_of(1) holds the names of generations 0 and 1, separated by
// spaces and in table order.
std::string names_of(int newest_generation) {
  std::string names;
  for (const option_entry& entry : option_table) {
    if (entry.generation <= newest_generation) {
      names.append(names.empty() ? "" : " ").append(entry.long_name);
    }
  }
  return names;
}

// Builds each list in one pass over the table, then puts the lists in place of the template's
// @...@ marks. Text outside the marks is kept as it is.
std::string filled(std::string text) {
  int newest = 0;
  for (const option_entry& entry : option_table) {
    newest = std::max(newest, entry.generation);
  }
  std::string generations;
  for (int g = 0; g <= newest; ++g) {
    // One quoted string per generation, oldest first, on lines joined by a backslash. A prefix can
    // thus be tried against the older names before newer ones make it ambiguous.
    generations.append(g == 0 ? "\"" : " \\\n    \"").append(names_of(g)).append("\"");
  }
  std::string arguments;
  std::string words;
  std::string letters;
  std::string offered;
  for (const option_entry& entry : option_table) {
    const std::string name = entry.long_name;
    if (*argument_kind(entry) != '\0') {
      arguments.append("    ").append(name).append(") echo ").append(argument_kind(entry)).append(" ;;\n");
    }
    if (*entry.values != '\0') {
      words.append("    ").append(name).append(") echo \"").append(entry.values).append("\" ;;\n");
    }
    // A lettered option's long form takes its argument as the next word.
    if (entry.letter != 0) {
      letters.append("    ").append(1, entry.letter).append(") echo ").append(name).append(" ;;\n");
      offered.append(offered.empty() ? "-" : " -").append(1, entry.letter);
    }
    // A long-only option that takes an argument is offered with its equals sign, as in
    // "--threads=", while a lettered one gives "-o --output".
    offered.append(" --").append(name).append(entry.takes_argument && entry.letter == 0 ? "=" : "");
  }
  // Keys that end in a newline take up their whole template line, because each line of their value
  // brings its own newline.
  const std::pair<const char*, std::string> fills[] = {
      {"@NAMES@", names_of(newest)},    {"@GENERATIONS@", generations},
      {"@ARGUMENTS@\n", arguments},     {"@WORDS@\n", words},
      {"@LETTERS@\n", letters},         {"@OFFERED@", offered},
  };
  for (const auto& [key, value] : fills) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, std::string(key).size(), value);
      // Continues behind the inserted text, so a mark inside a value is never replaced again and
      // the loop ends.
      at += value.size();
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: completion_script TEMPLATE OUTPUT\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::ostringstream text;
  text << in.rdbuf();
  std::ofstream out(argv[2], std::ios::trunc);
  out << filled(text.str());
  // Closing flushes what is still buffered, so a late write error shows in the stream's state
  // tested next.
  out.close();
  if (!in || !out) {
    std::fprintf(stderr, "completion_script: cannot make %s from %s\n", argv[2], argv[1]);
    return 1;
  }
  return 0;
}
