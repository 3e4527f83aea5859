#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace kalvero {

// A regular file's blocks allocated ahead of the text written into it, where
// a write into allocated blocks costs the kernel less than one that allocates
// them as it goes (ext4). What is left beyond the file's end is given back at
// the last flush, or when the sink goes.
struct space_ahead {
  int fd = -1;  // -1: none taken, and none to give back
  bool allocating = false;
  std::uint64_t start = 0;  // where the text began
  std::uint64_t end = 0;    // allocated up to here
  space_ahead() = default;
  space_ahead(space_ahead&& other) noexcept;
  space_ahead& operator=(space_ahead&& other) noexcept;
  ~space_ahead();
};

// Text gathered in a large buffer and written in big blocks. The first failed
// write is kept with its errno; nothing is written after it.
struct block_sink {
  std::FILE* out = nullptr;
  std::unique_ptr<char[]> buffer;  // left uninitialised: untouched pages cost nothing
  std::size_t capacity = 0;
  std::size_t used = 0;
  bool failed = false;
  int error = 0;  // errno of the failed write
  // Into a regular file, writes end on aligned offsets and the text beyond
  // the last boundary waits here for the next write.
  std::unique_ptr<char[]> carry;  // none: every write goes out whole
  std::size_t carried = 0;
  std::uint64_t position = 0;  // the file offset of the carried text
  space_ahead ahead;
};

// For a handler of SIGINT, SIGTERM or SIGHUP that ends the process: gives
// back the blocks a sink took ahead, and lets no sink take more. Safe to call
// from a signal handler (it only waits for a fallocate under way on another
// thread, which these signals never interrupt).
void give_back_space_ahead_on_signal();

// Makes out unbuffered: the sink buffers by itself, so a failed write is
// reported at once. A plain sink writes its text whole, in order with what
// others write to the same stream (standard error's warnings): no aligned
// writes, no space taken ahead.
block_sink make_block_sink(std::FILE* out, bool plain = false);

void append_text(block_sink& sink, std::string_view text);

// Room for at most size characters (size <= capacity), flushing first if
// needed; commit_text then takes what was written up to end.
char* reserve_text(block_sink& sink, std::size_t size);
void commit_text(block_sink& sink, const char* end);

// Writes data after what the sink has written or carried, in one call: into
// a regular file up to the last boundary of write_alignment it reaches, the
// rest carried for the next write. Returns false (and keeps the failure) if a
// write failed.
bool write_block(block_sink& sink, const char* data, std::size_t size);

// Writes what is buffered and carried, and gives back the space allocated
// beyond the end; returns false if any write has failed.
bool flush_sink(block_sink& sink);

// The kernel takes an aligned run of a file's page cache in large pages; a
// write that starts or ends between boundaries takes small ones there.
inline constexpr std::size_t write_alignment = std::size_t{1} << 17;

// Space is taken ahead once this much text has been written (a small file
// never pays for it), this much at a time.
inline constexpr std::uint64_t space_ahead_after = std::uint64_t{4} << 20;
inline constexpr std::uint64_t space_ahead_step = std::uint64_t{32} << 20;

}  // namespace kalvero
