#include "output/block_sink.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "output/file_space.hpp"

namespace kalvero {

namespace {

// The one-thread conversion's buffer: small enough that its text is still in
// the core's cache when the kernel copies it.
constexpr std::size_t buffer_size = std::size_t{1} << 18;

// The file whose blocks are taken ahead, for a signal that ends the process
// to give them back: a handler has no other way to reach it, so this one
// record is shared by the whole process.
struct space_ahead_for_signals {
  std::atomic<int> fd{-1};
  std::atomic<bool> taking{false};   // a thread is between its check and fallocate's end
  std::atomic<bool> stopped{false};  // a handler gave the space back: take no more
};
space_ahead_for_signals signal_view;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The signals that end a conversion with their own status: none may be
// handled on the thread that takes space, which the handler would wait on.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The blocks past the file's end go back: cutting a file to its own size
// frees them and leaves every byte (where it fails, they stay allocated past
// the end, and nothing is lost either).
void give_back(space_ahead& ahead) {
  struct stat status {};
  if (ahead.fd >= 0 && ahead.end > ahead.start && fstat(ahead.fd, &status) == 0) {
    [[maybe_unused]] const int cut = ftruncate(ahead.fd, status.st_size);
  }
  int taken_fd = ahead.fd;
  signal_view.fd.compare_exchange_strong(taken_fd, -1);
  ahead.fd = -1;
  ahead.allocating = false;
}

// Allocates the file's blocks up to reach and a step beyond, once the text is
// long enough to pay for it; where that fails (no room, no support), the
// writes allocate as they go.
void take_space(space_ahead& ahead, std::uint64_t reach) {
  if (!ahead.allocating || reach <= ahead.end || reach - ahead.start < space_ahead_after) {
    return;
  }
  const std::uint64_t end = reach + space_ahead_step;
  const sigset_t blocked = ending_signals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  // Announced before the check, so that a handler either sees it and waits,
  // or has stopped the taking before it starts.
  signal_view.taking.store(true);
  const bool allowed = !signal_view.stopped.load();
  if (allowed) {
    signal_view.fd.store(ahead.fd);
  }
  const bool taken = allowed && reserve_file_space(ahead.fd, ahead.end, {end}).error == 0;
  signal_view.taking.store(false);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!taken) {
    ahead.allocating = false;  // what was taken before is still given back
    return;
  }
  ahead.end = end;
}

bool fail(block_sink& sink, int error) {
  sink.failed = true;
  sink.error = error != 0 ? error : EIO;
  return false;
}

bool write_whole(block_sink& sink, const char* data, std::size_t size) {
  errno = 0;
  // Some streams report a failed write by their error indicator alone.
  if (std::fwrite(data, 1, size, sink.out) != size || std::ferror(sink.out)) {
    return fail(sink, errno);
  }
  sink.position += size;
  return true;
}

// The stream is unbuffered, so writing to its descriptor keeps the order.
bool write_vectors(block_sink& sink, iovec* vectors, int count) {
  const int fd = fileno(sink.out);
  int first = 0;
  while (first < count) {
    const ssize_t written = writev(fd, vectors + first, count - first);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return fail(sink, written < 0 ? errno : EIO);
    }
    sink.position += static_cast<std::uint64_t>(written);
    // A short write goes on from where it stopped.
    auto left = static_cast<std::size_t>(written);
    while (first < count && left >= vectors[first].iov_len) {
      left -= vectors[first].iov_len;
      ++first;
    }
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return true;
}

// What is buffered goes to the writes; a tail may stay carried.
void write_buffered(block_sink& sink) {
  if (sink.used > 0) {
    write_block(sink, sink.buffer.get(), sink.used);
    sink.used = 0;
  }
}

}  // namespace

void give_back_space_ahead_on_signal() {
  signal_view.stopped.store(true);
  while (signal_view.taking.load()) {
    // another thread is inside fallocate: what it takes is given back too
  }
  const int fd = signal_view.fd.load();
  struct stat status {};
  if (fd >= 0 && fstat(fd, &status) == 0) {
    [[maybe_unused]] const int cut = ftruncate(fd, status.st_size);
  }
}

space_ahead::space_ahead(space_ahead&& other) noexcept
    : fd(other.fd), allocating(other.allocating), start(other.start), end(other.end) {
  other.fd = -1;
  other.allocating = false;
}

space_ahead& space_ahead::operator=(space_ahead&& other) noexcept {
  if (this != &other) {
    give_back(*this);
    fd = other.fd;
    allocating = other.allocating;
    start = other.start;
    end = other.end;
    other.fd = -1;
    other.allocating = false;
  }
  return *this;
}

space_ahead::~space_ahead() {
  give_back(*this);
}

block_sink make_block_sink(std::FILE* out, bool plain) {
  block_sink sink;
  sink.out = out;
  std::setvbuf(out, nullptr, _IONBF, 0);
  sink.buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  sink.capacity = buffer_size;
  const int fd = fileno(out);
  struct stat status {};
  if (!plain && fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const int flags = fcntl(fd, F_GETFL);
    const off_t at =
        flags >= 0 && (flags & O_APPEND) != 0 ? status.st_size : lseek(fd, 0, SEEK_CUR);
    if (at >= 0) {
      sink.position = static_cast<std::uint64_t>(at);
      sink.carry = std::make_unique_for_overwrite<char[]>(write_alignment);
    }
    // Only text that extends a file, and not one others may append to at
    // the same time: giving the space back must not cut their text.
    struct statfs file_system {};
    if (at >= 0 && at == status.st_size && (flags & O_APPEND) == 0 &&
        fstatfs(fd, &file_system) == 0 && file_system.f_type == EXT4_SUPER_MAGIC) {
      sink.ahead.fd = fd;
      sink.ahead.allocating = true;
      sink.ahead.start = sink.ahead.end = static_cast<std::uint64_t>(at);
    }
  }
  return sink;
}

// Up to the last boundary in one call, however long: a long aligned write
// lets the kernel put the text in large pages of the page cache, which cost
// less per byte than small ones.
bool write_block(block_sink& sink, const char* data, std::size_t size) {
  if (sink.failed || size == 0) {
    return !sink.failed;
  }
  if (!sink.carry) {
    return write_whole(sink, data, size);
  }
  const std::uint64_t end = sink.position + sink.carried + size;
  const std::uint64_t aligned_end = end - end % write_alignment;
  // The carried text and data lie within one stretch between boundaries.
  if (aligned_end <= sink.position + sink.carried) {
    std::memcpy(sink.carry.get() + sink.carried, data, size);
    sink.carried += size;
    return true;
  }
  const auto head = static_cast<std::size_t>(aligned_end - sink.position) - sink.carried;
  std::array<iovec, 2> vectors{};
  int count = 0;
  if (sink.carried > 0) {
    vectors[count++] = {sink.carry.get(), sink.carried};
  }
  vectors[count++] = {const_cast<char*>(data), head};
  sink.carried = 0;
  take_space(sink.ahead, aligned_end);
  if (!write_vectors(sink, vectors.data(), count)) {
    return false;
  }
  sink.carried = size - head;
  std::memcpy(sink.carry.get(), data + head, sink.carried);
  return true;
}

bool flush_sink(block_sink& sink) {
  write_buffered(sink);
  if (sink.carried > 0 && !sink.failed) {
    write_whole(sink, sink.carry.get(), sink.carried);
    sink.carried = 0;
  }
  if (sink.ahead.end > sink.ahead.start) {
    give_back(sink.ahead);  // the last flush: the header's comes before any is taken
  }
  return !sink.failed;
}

void append_text(block_sink& sink, std::string_view text) {
  if (sink.capacity - sink.used < text.size()) {
    write_buffered(sink);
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
    write_buffered(sink);
  }
  return sink.buffer.get() + sink.used;
}

void commit_text(block_sink& sink, const char* end) {
  sink.used = static_cast<std::size_t>(end - sink.buffer.get());
}

}  // namespace kalvero
