/*
 * Runs a table of command line cases, each in its own temporary directory, and reports differences
 * through non-fatal expectations, so one failing case does not stop those after it.
 */
#include "support/run_cases.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace kalvero::testing {

void run_cli_cases(const std::map<std::string, std::string>& common_files,
                   const std::vector<std::string>& leading_args,
                   const std::vector<cli_case>& cases) {
  for (const cli_case& c : cases) {
    temp_dir dir;
    for (const auto& [name, content] : common_files) {
      write_file(dir.file(name), content);
    }
    for (const auto& [name, content] : c.files) {
      // Written second, so a case's file replaces a common file of the same name.
      write_file(dir.file(name), content);
    }
    std::vector<std::string> args = leading_args;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result result = run_kalvero(dir.path, args, c.env);
    if (c.starts_only) {
      // Compares only as many characters as expected; an empty expectation therefore accepts any
      // output.
      EXPECT_EQ(result.out.compare(0, c.out.size(), c.out), 0) << c.name << ": " << result.out;
      EXPECT_EQ(result.err.compare(0, c.err.size(), c.err), 0) << c.name << ": " << result.err;
    } else {
      EXPECT_EQ(result.out, c.out) << c.name;
      EXPECT_EQ(result.err, c.err) << c.name;
    }
    EXPECT_EQ(result.status, c.status) << c.name;
    for (const auto& [name, content] : c.expected) {
      // A missing file reads as empty, so expecting "" does not prove that the file exists.
      EXPECT_EQ(read_file(dir.file(name)), content) << c.name << ": " << name;
    }
  }
}

}  // namespace kalvero::testing
