// The option table is the one list of options: getopt's table is built from
// it, and the manual page and the completion must name every option in it.
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/fixtures.hpp"

namespace kalvero {
namespace {


// How the manual page writes a name: its dashes escaped.
std::string in_roff(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

TEST(option_table, getopt_takes_exactly_the_table) {
  const std::vector<option> long_options = getopt_long_options();
  ASSERT_EQ(long_options.size(), option_table.size() + 1);
  for (std::size_t i = 0; i < option_table.size(); ++i) {
    EXPECT_STREQ(long_options[i].name, option_table[i].long_name);
    EXPECT_EQ(long_options[i].has_arg,
              option_table[i].takes_argument ? required_argument : no_argument);
    EXPECT_EQ(long_options[i].val, option_table[i].code);
    EXPECT_EQ(long_options[i].flag, nullptr);
  }
  EXPECT_EQ(long_options.back().name, nullptr);
  EXPECT_EQ(getopt_short_options(), ":c:hlo:s:v");
}

TEST(option_table, the_manual_page_describes_every_option) {
  const std::string page = testing::read_file(KALVERO_SOURCE_DIR "/man/kalvero.1.in");
  ASSERT_FALSE(page.empty());
  // The head lines of the OPTIONS section's items.
  const std::size_t options = page.find(".SH OPTIONS\n");
  const std::size_t after = page.find(".SH ", options + 1);
  ASSERT_NE(options, std::string::npos);
  std::vector<std::string> heads;
  for (std::size_t at = page.find(".TP\n", options); at < after; at = page.find(".TP\n", at + 1)) {
    const std::size_t line = at + 4;
    heads.push_back(page.substr(line, page.find('\n', line) - line));
  }
  for (const option_entry& entry : option_table) {
    // One item is headed by its name (taken whole, not as a prefix of
    // another), and its letter where it has one.
    const std::regex name("(^|[^a-z_\\\\]|\\\\-)" +
                          std::regex_replace(in_roff(std::string("--") + entry.long_name),
                                             std::regex(R"([\\\-])"), R"(\$&)") +
                          "($|[^a-z_\\\\])");
    const auto item = std::find_if(heads.begin(), heads.end(), [&](const std::string& head) {
      return std::regex_search(head, name);
    });
    ASSERT_NE(item, heads.end()) << entry.long_name;
    if (entry.letter != 0) {
      EXPECT_NE(item->find(in_roff(std::string("-") + entry.letter)), std::string::npos)
          << entry.letter;
    }
    // A value is named in the head: set in italics (.BI), or after an "=".
    const bool shows_argument = item->rfind(".BI", 0) == 0 || item->find('=') != std::string::npos;
    EXPECT_EQ(shows_argument, entry.takes_argument) << entry.long_name << ": " << *item;
  }
}

// The help is the usage text as it stands, then every long-only option of
// the table, in its order, with its argument and its help, then the manual.
TEST(option_table, the_help_lists_every_long_only_option_after_the_usage_text) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  print_help(out);
  std::fclose(out);
  const std::string help(text, size);
  std::free(text);
  ASSERT_EQ(help.compare(0, std::strlen(usage_text), usage_text), 0);
  std::istringstream lines(help.substr(std::strlen(usage_text)));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "");
  for (const option_entry& entry : option_table) {
    if (entry.letter != 0) {
      continue;
    }
    ASSERT_TRUE(std::getline(lines, line)) << entry.long_name;
    const std::string head = std::string("      --") + entry.long_name +
                             (entry.takes_argument ? std::string("=") + entry.argument : "");
    EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
    EXPECT_TRUE(line.ends_with(std::string(" ") + entry.help)) << line;
    EXPECT_LE(line.size(), 100u) << line;
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "See kalvero(1) for the full manual.");
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(option_table, the_completion_offers_every_long_option_and_no_other) {
  const std::string completion = testing::read_file(KALVERO_COMPLETION);
  // The list the completion resolves abbreviations against, as the program does.
  const std::regex list(R"(for name in ([a-z_\- \\\n]+); do)");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(completion, found, list));
  std::istringstream words(found[1].str());
  std::vector<std::string> offered;
  for (std::string word; words >> word;) {
    if (word != "\\") {
      offered.push_back(word);
    }
  }
  std::vector<std::string> table;
  for (const option_entry& entry : option_table) {
    table.emplace_back(entry.long_name);
  }
  EXPECT_EQ(offered, table);
}

}  // namespace
}  // namespace kalvero
