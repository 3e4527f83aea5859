#include "csv/block_sink.hpp"

#include <cerrno>
#include <cstring>

namespace kalvero {

namespace {

// The one-thread conversion's buffer: small enough that its text is still in
// the core's cache when the kernel copies it.
constexpr std::size_t buffer_size = std::size_t{1} << 18;

}  // namespace

block_sink make_block_sink(std::FILE* out) {
  block_sink sink;
  sink.out = out;
  std::setvbuf(out, nullptr, _IONBF, 0);
  sink.buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  sink.capacity = buffer_size;
  return sink;
}

// In one call, however long: a long write lets the kernel put the text in
// large pages of the page cache, which costs less per byte than small ones.
bool write_block(block_sink& sink, const char* data, std::size_t size) {
  if (sink.failed || size == 0) {
    return !sink.failed;
  }
  errno = 0;
  // Some streams report a failed write by their error indicator alone.
  if (std::fwrite(data, 1, size, sink.out) != size || std::ferror(sink.out)) {
    sink.failed = true;
    sink.error = errno != 0 ? errno : EIO;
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
