#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "calibration/channel_table.hpp"
#include "cli/command_line.hpp"
#include "common/failure.hpp"
#include "common/file_handle.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// The steps every front end takes: the input opened ("Error opening input
// file NAME: ..."), its header accepted ("File NAME does not appear to be a
// WOD file."), and a read error reported ("Error reading input file NAME.").
file_handle open_input_file(const std::string& name);
wod_header accept_wod_header(std::FILE* input, const std::string& input_file, bool check_length,
                             const warning_sink& warnings);
run_failure input_read_failure(const std::string& input_file);
run_failure input_read_failure(const std::string& input_file, int error);

// What a conversion writes of the records, and how.
struct conversion_choices {
  column_choice columns;
  csv_format format;
  time_window window;
  std::size_t threads = 1;  // for a long input; 1: the calling thread alone; 0: as the
                            // processors allow
};

// What a conversion settles before it writes anything: the header accepted
// and every option resolved against the file.
struct prepared_conversion {
  wod_header header;
  column_plan plan;
};

// Reads and accepts the header and resolves the columns. Throws run_failure
// when the header is rejected or a picked channel is not in the file.
prepared_conversion prepare_conversion(std::FILE* input, const std::string& input_file,
                                       bool check_length, const channel_table& table,
                                       const warning_sink& warnings,
                                       const conversion_choices& choices);

// Writes the CSV of the prepared input's records to out, and warns of a
// window that holds no record. Throws run_failure when the input cannot be
// read; returns false if a write to out came up short.
bool write_conversion(std::FILE* input, std::FILE* out, const std::string& input_file,
                      const prepared_conversion& prepared, const warning_sink& warnings,
                      const conversion_choices& choices);

// Warns when the choices' window holds none of the input's records records:
// "No record of file NAME is in the window from BEGIN to END: ...".
void warn_of_empty_window(const std::string& input_file, const wod_header& header,
                          const conversion_choices& choices, std::uint64_t records,
                          const warning_sink& warnings);

// Both in turn: checks the header of the open input and writes the CSV of its records to out.
// Throws run_failure when the header is rejected, a picked channel is not in
// the file or the input cannot be read; returns false if a write to out came
// up short.
bool convert_wod(std::FILE* input, std::FILE* out, const std::string& input_file, bool check_length,
                 const channel_table& table, const warning_sink& warnings,
                 const conversion_choices& choices = {});

// Whether an output of this file type, when it is the input or the calibration
// file, would destroy it: true for regular files and block devices.
bool output_may_destroy(mode_t mode);

// The calibration check: loads the calibration as a conversion would and writes
// to out what it found and what it loaded; with an input file, also checks its
// header and its uncalibrated channels. Returns true when nothing was found.
// Throws run_failure when a file cannot be opened or read.
bool check_calibration(const run_settings& settings, std::FILE* out);

// One whole conversion: calibration, input, output, header, records, close.
// Throws run_failure with the finished message on any failure.
void run_conversion(const run_settings& settings, const warning_sink& warnings);

}  // namespace kalvero
