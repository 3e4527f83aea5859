#include "csv/block_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kalvero {

namespace {

// Small enough that a block is still in the core's cache when the kernel copies it.
constexpr std::size_t block_size = std::size_t{1} << 18;

}  // namespace

block_sink make_block_sink(std::FILE* out) {
  block_sink sink;
  sink.out = out;
  std::setvbuf(out, nullptr, _IONBF, 0);
  sink.buffer = std::make_unique_for_overwrite<char[]>(block_size);
  sink.capacity = block_size;
  return sink;
}

bool write_block(block_sink& sink, const char* data, std::size_t size) {
  for (std::size_t at = 0; !sink.failed && at < size; at += block_size) {
    const std::size_t piece = std::min(block_size, size - at);
    errno = 0;
    // Some streams report a failed write by their error indicator alone.
    if (std::fwrite(data + at, 1, piece, sink.out) != piece || std::ferror(sink.out)) {
      sink.failed = true;
      sink.error = errno != 0 ? errno : EIO;
    }
  }
  return !sink.failed;
}

bool flush_sink(block_sink& sink) {
  if (sink.used > 0) {
    write_block(sink, sink.buffer.get(), sink.used);
    sink.used = 0;
  }
  return !sink.failed;
}

void append_text(block_sink& sink, std::string_view text) {
  if (sink.capacity - sink.used < text.size()) {
    flush_sink(sink);
    if (text.size() > sink.capacity) {
      write_block(sink, text.data(), text.size());
      return;
    }
  }
  std::memcpy(sink.buffer.get() + sink.used, text.data(), text.size());
  sink.used += text.size();
}

char* reserve_text(block_sink& sink, std::size_t size) {
  if (sink.capacity - sink.used < size) {
    flush_sink(sink);
  }
  return sink.buffer.get() + sink.used;
}

void commit_text(block_sink& sink, const char* end) {
  sink.used = static_cast<std::size_t>(end - sink.buffer.get());
}

}  // namespace kalvero
