#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace kalvero {

// Text gathered in a large buffer and written in big blocks. The first failed
// write is kept with its errno; nothing is written after it.
struct block_sink {
  std::FILE* out = nullptr;
  std::unique_ptr<char[]> buffer;  // left uninitialised: untouched pages cost nothing
  std::size_t capacity = 0;
  std::size_t used = 0;
  bool failed = false;
  int error = 0;  // errno of the failed write
};

// Makes out unbuffered: the sink buffers by itself, so a failed write is
// reported at once.
block_sink make_block_sink(std::FILE* out);

void append_text(block_sink& sink, std::string_view text);

// Room for at most size characters (size <= capacity), flushing first if
// needed; commit_text then takes what was written up to end.
char* reserve_text(block_sink& sink, std::size_t size);
void commit_text(block_sink& sink, const char* end);

// Writes data to the sink's stream at once, in one call; returns false (and
// keeps the failure) if a write failed.
bool write_block(block_sink& sink, const char* data, std::size_t size);

// Writes what is buffered; returns false if any write has failed.
bool flush_sink(block_sink& sink);

}  // namespace kalvero
