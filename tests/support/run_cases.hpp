#pragma once

#include <map>
#include <string>
#include <vector>

namespace kalvero::testing {

// One run of the program: its arguments, the files it finds, and what it
// must print, return and leave.
struct cli_case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::map<std::string, std::string> files = {};     // written before the run
  std::map<std::string, std::string> expected = {};  // output files after the run
  std::vector<std::string> env = {};
  bool starts_only = false;  // out and err are how what is printed starts
};

// Runs each case in a fresh directory that holds common_files and the case's
// own, with leading_args before the case's arguments, and compares standard
// output, standard error, the exit status and the files byte for byte.
void run_cli_cases(const std::map<std::string, std::string>& common_files,
                   const std::vector<std::string>& leading_args,
                   const std::vector<cli_case>& cases);

}  // namespace kalvero::testing
