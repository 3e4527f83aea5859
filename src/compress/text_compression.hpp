#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace kalvero {

// How a text output is compressed: gzip members (libdeflate) or zstd frames,
// one after another. A stream of several is one valid file that gzip -d,
// zstd -d, pandas and DuckDB read whole.
enum class compression { gzip, zstd };

// The levels each library takes, and the default.
struct level_range {
  int lowest = 0;
  int highest = 0;
  int preset = 0;
};
level_range compression_levels(compression kind);

// One thread's context: a compressor of one kind and level.
struct frame_compressor;
struct frame_compressor_deleter {
  void operator()(frame_compressor* compressor) const;
};
using frame_compressor_handle = std::unique_ptr<frame_compressor, frame_compressor_deleter>;

// Throws std::bad_alloc where the library has no memory for it.
frame_compressor_handle make_frame_compressor(compression kind, int level);

// The most bytes a frame of size bytes of text may take.
std::size_t frame_bound(compression kind, std::size_t size);

// Compresses text as one whole frame (member) into out, which holds
// frame_bound(text.size()) bytes; returns its size.
std::size_t compress_frame(frame_compressor& compressor, std::string_view text, char* out);

// Compressed frames of the blocks of a pass, made on its workers: a context
// per worker and the frame of the block in each slot.
struct block_frames {
  compression kind = compression::zstd;
  int level = 0;
  std::vector<frame_compressor_handle> workers;
  std::vector<std::vector<char>> slots;
};

// Takes every context and room before the pass, for blocks of at most
// text_bytes of text.
void start_block_frames(block_frames& frames, std::size_t workers, std::size_t slots,
                        std::size_t text_bytes);

// The frame of a block's text, in its slot (by the slot's worker).
std::string_view compress_block(block_frames& frames, std::string_view text, std::size_t slot,
                                std::size_t worker);

// A stream that compresses what is written to it into out, a frame a few
// megabytes of text, and writes out the last frame when it is closed (out
// stays open). A failed write of out is a failed write of the stream, errno
// kept. Null, with errno, where it cannot be made.
std::FILE* open_compressing_stream(std::FILE* out, compression kind, int level);

}  // namespace kalvero
