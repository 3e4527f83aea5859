/*
 * Takes an input from its name to an accepted header: open_input_file gives the stream, and
 * accept_wod_header reads the header from it and then measures what is left. Failures on the way
 * are thrown with the input's name in them. The list functions make the text by which one input or
 * a merged series is named.
 */
#include "wod/wod_input.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace kalvero {

file_handle open_input_file(const std::string& name) {
  file_handle input(std::fopen(name.c_str(), "rb"));
  if (!input) {
    throw file_failure(name, "Error opening input file %s: ", name.c_str());
  }
  return input;
}

namespace {

// How many whole records follow the input's position: the length of a
// regular file tells; -1 for a stream.
long long records_ahead(std::FILE* input, const wod_header& header) {
  struct stat status {};
  // Asked once the header is read, so the position is where the records start.
  const off_t position = ftello(input);
  if (fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode) || position < 0 ||
      status.st_size < position) {
    return -1;
  }
  // The division drops a record cut short: 9 bytes left at 4 bytes a record are 2 records.
  return (status.st_size - position) / static_cast<long long>(record_size(header));
}

}  // namespace

accepted_input accept_wod_header(std::FILE* input, const std::string& input_file, bool check_length,
                                 const warning_sink& warnings, bool name_file) {
  accepted_input accepted;
  if (!read_wod_header(input, check_length, accepted.header, warnings,
                       name_file ? &input_file : nullptr)) {
    throw run_failure(
        format_message("File %s does not appear to be a WOD file.\n", input_file.c_str()),
        failure_kind::not_wod);
  }
  accepted.records = records_ahead(input, accepted.header);
  // For a stream records stays -1 and stamps keeps its zeros.
  if (accepted.records >= 0) {
    accepted.stamps = stamps_of(accepted.header, static_cast<std::uint64_t>(accepted.records));
  }
  return accepted;
}

std::string file_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

std::string quoted_file_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    // The first name is told by its address: text may still be empty after an empty first name.
    text += &name == names.data() ? "" : ", ";
    // Only a name that could be read as two, or as quoted, is quoted.
    if (name.find(", ") == std::string::npos && !name.starts_with('"')) {
      text += name;
      continue;
    }
    text += '"';
    for (const char c : name) {
      // A quote inside is doubled: a, "b becomes "a, ""b".
      text += c == '"' ? std::string(2, c) : std::string(1, c);
    }
    text += '"';
  }
  return text;
}

std::string input_text(const std::string& input_file,
                       const std::vector<std::string>& merged_files) {
  if (merged_files.size() <= 1) {
    return "file " + (merged_files.empty() ? input_file : merged_files.front());
  }
  return "files " + quoted_file_list(merged_files);
}

run_failure input_read_failure(const std::string& input_file, int error) {
  run_failure failure(format_message("Error reading input file %s.\n", input_file.c_str()),
                      failure_kind::input_output);
  // An unset errno becomes EIO, so that the failure carries an error number.
  failure.error_number = error != 0 ? error : EIO;
  failure.file = input_file;
  return failure;
}

}  // namespace kalvero
