#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/file_handle.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// The steps every front end takes with its input: the file opened ("Error
// opening input file NAME: ..."), its header accepted ("File NAME does not
// appear to be a WOD file."), and a read error reported with its errno
// ("Error reading input file NAME.").
file_handle open_input_file(const std::string& name);

// What a run knows of its input once the header is accepted: the header, and
// for a regular file how many whole records follow it and their stamps.
struct accepted_input {
  wod_header header;
  long long records = -1;  // -1: a stream, whose length is known only at its end
  record_stamps stamps;    // when records is known
  // A series merged from many files: their names, in time order (empty for
  // one input). The header is then the first file's, spanning them all.
  std::vector<std::string> merged_files;
};

// Names as a list: "A, B, C".
std::string file_list(const std::vector<std::string>& names);

// The same, with each name that holds ", " or starts with a double quote
// between double quotes (its own doubled), as a CSV field is quoted, so that
// the list reads back as its names: A, "B, C", D.
std::string quoted_file_list(const std::vector<std::string>& names);

// How messages and the CSV header block name the input: "file NAME", or for
// a merged series (merged_files, more than one) "files A, B, C" (a quoted
// file list).
std::string input_text(const std::string& input_file, const std::vector<std::string>& merged_files);
inline std::string input_text(const std::string& input_file, const accepted_input& input) {
  return input_text(input_file, input.merged_files);
}
// Where one of many inputs is accepted, name_file names it in the header's
// messages too.
accepted_input accept_wod_header(std::FILE* input, const std::string& input_file, bool check_length,
                                 const warning_sink& warnings, bool name_file = false);
run_failure input_read_failure(const std::string& input_file, int error);

}  // namespace kalvero
