#pragma once

#include <cstdio>
#include <string>

#include "common/failure.hpp"
#include "output/output_guard.hpp"

namespace kalvero {

// An output that replaces what its name held only once it is whole: a
// regular file (or a name not taken yet) is written beside it under a
// temporary name and renamed over it when complete, so that a failed or
// killed run leaves the old file as it was; a pipe, a terminal, a device,
// standard output or error is written in place.
struct staged_output {
  std::string target;           // where the bytes end up
  std::string temporary;        // beside it; empty: written in place
  std::FILE* stream = nullptr;  // closed here unless it is a standard stream
  bool standard = false;
  int lock = -1;  // the temporary file's, held until it is put in place or removed
  staged_output() = default;
  staged_output(staged_output&& other) noexcept;
  staged_output& operator=(staged_output&& other) noexcept;
  staged_output(const staged_output&) = delete;
  staged_output& operator=(const staged_output&) = delete;
  ~staged_output();  // a temporary file left uncommitted is removed
};

// Opens the output for its bytes: "Error opening NOUN NAME: ..." when it
// cannot be ("...: cannot write beside it in FOLDER: REASON" for a file that
// is there: never written in place). The file it keeps the same permissions
// (and, where allowed, owner) as the one it replaces. The temporary files
// that killed runs left beside the same target are removed.
staged_output stage_output(const output_place& place);

// For a writer that opens the file by its name (a library's): closes the
// stream (checked) and returns the name its bytes go to, beside the target
// or the target itself. Throws output_write_failure when the close fails.
std::string staged_path(staged_output& output, const output_place& place);

// Flushes and closes the output (checked), then renames it into place;
// throws output_write_failure when any of it fails.
void commit_output(staged_output& output, const output_place& place);

// "Error writing NOUN NAME: REASON" (the CSV's own output: "Error writing
// output file NAME."), for a failed write with errno error.
run_failure output_write_failure(const output_place& place, int error);

// For a handler of SIGINT, SIGTERM or SIGHUP that ends the process: removes
// the temporary files of outputs not committed. Safe in a signal handler.
void remove_staged_outputs_on_signal();

}  // namespace kalvero
