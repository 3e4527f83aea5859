/*
 * Turns text into self-contained gzip members or zstd frames, either block by block for a pass
 * with several workers or behind a stdio stream. Both routes meet in compress_frame, which needs
 * an output area of frame_bound bytes and a context from make_frame_compressor. For blocks,
 * start_block_frames must run before compress_block; the stream gathers its text in memory, hands
 * it on through write_frame and finishes in its close callback.
 */
#include "compress/text_compression.hpp"

#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace kalvero {

struct frame_compressor {
  compression kind = compression::zstd;
  int level = 0;
  ZSTD_CCtx* zstd = nullptr;
  libdeflate_compressor* gzip = nullptr;
  ~frame_compressor() {
    ZSTD_freeCCtx(zstd);
    if (gzip != nullptr) {
      libdeflate_free_compressor(gzip);
    }
  }
};

void frame_compressor_deleter::operator()(frame_compressor* compressor) const {
  delete compressor;
}

level_range compression_levels(compression kind) {
  // zstd's level 1 and libdeflate's 1: the fastest each has that keeps a
  // CSV small (the benchmark's figures).
  // zstd's own negative levels reach far below any use; -7 is its fastest
  // worth keeping a CSV in.
  if (kind == compression::zstd) {
    // ZSTD_minCLevel() lies far below -7, so the maximum settles on -7.
    return {std::max(ZSTD_minCLevel(), -7), ZSTD_maxCLevel(), 1};
  }
  return {0, 12, 1};
}

frame_compressor_handle make_frame_compressor(compression kind, int level) {
  frame_compressor_handle compressor(new frame_compressor);
  compressor->kind = kind;
  compressor->level = level;
  if (kind == compression::zstd) {
    compressor->zstd = ZSTD_createCCtx();
    if (compressor->zstd == nullptr) {
      throw std::bad_alloc();
    }
  } else {
    // libdeflate fixes the level here, while zstd takes it anew with each call. It also returns
    // null for a level outside 0 to 12, so the level must come from compression_levels or the
    // caller sees bad_alloc.
    compressor->gzip = libdeflate_alloc_compressor(level);
    if (compressor->gzip == nullptr) {
      throw std::bad_alloc();
    }
  }
  return compressor;
}

std::size_t frame_bound(compression kind, std::size_t size) {
  return kind == compression::zstd ? ZSTD_compressBound(size)
                                   : libdeflate_gzip_compress_bound(nullptr, size);
}

std::size_t compress_frame(frame_compressor& compressor, std::string_view text, char* out) {
  // The room is worked out from the text, not measured: out must really be that large.
  const std::size_t room = frame_bound(compressor.kind, text.size());
  if (compressor.kind == compression::zstd) {
    const std::size_t size = ZSTD_compressCCtx(compressor.zstd, out, room, text.data(),
                                               text.size(), compressor.level);
    if (ZSTD_isError(size) != 0) {
      throw std::bad_alloc();  // only a context without memory fails with room enough
    }
    return size;
  }
  return libdeflate_gzip_compress(compressor.gzip, text.data(), text.size(), out, room);
}

void start_block_frames(block_frames& frames, std::size_t workers, std::size_t slots,
                        std::size_t text_bytes) {
  frames.workers.clear();
  for (std::size_t w = 0; w < workers; ++w) {
    frames.workers.push_back(make_frame_compressor(frames.kind, frames.level));
  }
  // Sized once for the longest block; a text longer than text_bytes would overrun its slot.
  frames.slots.assign(slots, std::vector<char>(frame_bound(frames.kind, text_bytes)));
}

std::string_view compress_block(block_frames& frames, std::string_view text, std::size_t slot,
                                std::size_t worker) {
  // The view points into the slot and holds until that slot's next block. Concurrent calls need
  // different slots and different workers.
  std::vector<char>& out = frames.slots[slot];
  return {out.data(), compress_frame(*frames.workers[worker], text, out.data())};
}

namespace {

// A few megabytes of text a frame: small enough for the memory, large
// enough that the frames cost nothing in size.
constexpr std::size_t stream_frame_bytes = std::size_t{4} << 20;

struct compressing_stream {
  std::FILE* out = nullptr;
  frame_compressor_handle compressor;
  std::string text;
  std::vector<char> frame;
};

bool write_frame(compressing_stream& s) {
  // No empty frame is made: closing just after a full frame adds nothing, and a stream never
  // written to leaves out empty.
  if (s.text.empty()) {
    return true;
  }
  s.frame.resize(frame_bound(s.compressor->kind, s.text.size()));
  const std::size_t size = compress_frame(*s.compressor, s.text, s.frame.data());
  // Cleared before the write, so a frame that failed is not tried again on close.
  s.text.clear();
  errno = 0;
  // The flush brings out a failure that would otherwise wait in out's own buffer.
  if (std::fwrite(s.frame.data(), 1, size, s.out) != size || std::fflush(s.out) != 0) {
    errno = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

}  // namespace

std::FILE* open_compressing_stream(std::FILE* out, compression kind, int level) {
  auto* stream = new (std::nothrow) compressing_stream;
  if (stream == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  try {
    stream->out = out;
    stream->compressor = make_frame_compressor(kind, level);
    stream->text.reserve(stream_frame_bytes);
  } catch (const std::bad_alloc&) {
    delete stream;
    errno = ENOMEM;
    return nullptr;
  }
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* buffer, std::size_t size) -> ssize_t {
    auto& s = *static_cast<compressing_stream*>(cookie);
    try {
      s.text.append(buffer, size);
      // Tested after the append, so a frame may exceed 4 MiB by the last piece written; only the
      // closing frame can be smaller.
      if (s.text.size() >= stream_frame_bytes && !write_frame(s)) {
        return -1;
      }
    } catch (const std::bad_alloc&) {
      // Exceptions stop here, as they must not pass through the C library that calls this.
      errno = ENOMEM;
      return -1;
    }
    return static_cast<ssize_t>(size);
  };
  functions.close = [](void* cookie) {
    auto* s = static_cast<compressing_stream*>(cookie);
    bool written = false;
    try {
      written = write_frame(*s);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
    }
    // Freed even when the last frame failed, since close is called only once.
    delete s;
    return written ? 0 : -1;
  };
  std::FILE* stream_file = fopencookie(stream, "w", functions);
  if (stream_file == nullptr) {
    // Without a stream no close callback will run, so the state is freed here.
    delete stream;
  }
  return stream_file;
}

}  // namespace kalvero
