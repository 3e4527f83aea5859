#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/failure.hpp"
#include "common/file_handle.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// The steps every front end takes with its input: the file opened ("Error
// opening input file NAME: ..."), its header accepted ("File NAME does not
// appear to be a WOD file."), and a read error reported with its errno
// ("Error reading input file NAME.").
file_handle open_input_file(const std::string& name);
wod_header accept_wod_header(std::FILE* input, const std::string& input_file, bool check_length,
                             const warning_sink& warnings);
run_failure input_read_failure(const std::string& input_file, int error);

// How many whole records follow the input's position: the length of a
// regular file tells; -1 for a stream, whose length is known only at its end.
long long records_ahead(std::FILE* input, const wod_header& header);

// Moves a regular file past count records without reading them; false when
// it cannot (the records are then read and left out).
bool skip_records(std::FILE* input, const wod_header& header, std::uint64_t count);

}  // namespace kalvero
