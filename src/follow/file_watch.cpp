/*
 * Waits for a file to change, for a stop signal or for a period to run out, whichever comes first.
 * Inotify watches on the file and its folder give the changes, and a signalfd turns SIGINT and
 * SIGTERM into something poll can wait for. Either descriptor may be negative, and the wait then
 * goes on without it, down to a plain sleep. The object owns both descriptors and the signal mask
 * to put back.
 */
#include "follow/file_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace kalvero {

namespace {

// IN_ATTRIB also reports a changed link count, so an unlinked file is noticed while a process
// still holds it open, before IN_DELETE_SELF would come.
constexpr std::uint32_t file_events =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// A new file put under the same name raises nothing on the old file's watch; only its folder shows
// it.
constexpr std::uint32_t folder_events = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

// "data/a" gives "data", "/a" gives "/" and "a" gives ".".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The source is left with -1 in both descriptors, so its destructor closes nothing and does not
// restore the signal mask early.
file_watch::file_watch(file_watch&& other) noexcept
    : path(std::move(other.path)),
      inotify(std::exchange(other.inotify, -1)),
      watched_file(other.watched_file),
      folder_watch(other.folder_watch),
      period(other.period),
      signals(std::exchange(other.signals, -1)),
      blocked_before(other.blocked_before) {}

file_watch& file_watch::operator=(file_watch&& other) noexcept {
  if (this != &other) {
    // Swapping hands this object's old descriptors and mask to other, whose destructor releases
    // them.
    std::swap(path, other.path);
    std::swap(inotify, other.inotify);
    std::swap(watched_file, other.watched_file);
    std::swap(folder_watch, other.folder_watch);
    std::swap(period, other.period);
    std::swap(signals, other.signals);
    std::swap(blocked_before, other.blocked_before);
  }
  return *this;
}

file_watch::~file_watch() {
  if (inotify >= 0) {
    close(inotify);
  }
  if (signals >= 0) {
    // A signal that came after the last wait is taken here, not left to end
    // the process once unblocked.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    const timespec none{};
    while (sigtimedwait(&taken, nullptr, &none) > 0) {
    }
    close(signals);
    // Comes after the pending signals are taken. The mask belongs to the calling thread, so the
    // object should end on the thread that started it.
    pthread_sigmask(SIG_SETMASK, &blocked_before, nullptr);
  }
}

file_watch start_file_watch(const std::string& path, double period, bool polling, bool take_signals,
                            const warning_sink& warnings) {
  file_watch watch;
  watch.path = path;
  watch.period = period;
  if (take_signals) {
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    // The signals must be blocked, or their usual action would still end the process instead of
    // leaving them to the signalfd.
    if (pthread_sigmask(SIG_BLOCK, &taken, &watch.blocked_before) == 0) {
      watch.signals = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
      if (watch.signals < 0) {
        // Without a descriptor to read them from, blocked signals would go unnoticed, so they get
        // their former effect back.
        pthread_sigmask(SIG_SETMASK, &watch.blocked_before, nullptr);
      }
    }
  }
  if (polling) {
    return watch;
  }
  watch.inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch.inotify >= 0) {
    watch.watched_file = inotify_add_watch(watch.inotify, path.c_str(), file_events);
  }
  if (watch.watched_file >= 0) {
    watch.folder_watch = inotify_add_watch(watch.inotify, folder_of(path).c_str(), folder_events);
  }
  if (watch.inotify < 0 || watch.watched_file < 0 || watch.folder_watch < 0) {
    // Saved first, because close may change errno before the warning prints it.
    const int error = errno;
    if (watch.inotify >= 0) {
      close(watch.inotify);
      watch.inotify = -1;
    }
    warnings({warning_kind::file_not_watched,
              format_message("File %s cannot be watched for changes (%s): it is looked at every "
                             "%g s.\n",
                             path.c_str(), std::strerror(error), period)});
  }
  return watch;
}

void watch_file_again(file_watch& watch) {
  if (watch.inotify < 0) {
    return;
  }
  // A watch follows the file and not its name, so after a replacement the old one is removed and
  // the path is looked up anew.
  inotify_rm_watch(watch.inotify, watch.watched_file);
  // A failure leaves the folder's events and the looks every period.
  watch.watched_file = inotify_add_watch(watch.inotify, watch.path.c_str(), file_events);
}

wake wait_for_change(file_watch& watch, double seconds) {
  // poll ignores entries with a negative descriptor, so a missing signalfd or inotify needs no
  // case of its own.
  pollfd waited[2] = {{watch.signals, POLLIN, 0}, {watch.inotify, POLLIN, 0}};
  const double wait = std::max(0.0, std::min(seconds, watch.period));
  // Rounded up so that a short wait does not become 0 and spin: 0.0004 s gives 1 ms. The lower
  // bound of 0 above matters too, as a negative timeout would make poll wait without end.
  const int milliseconds = static_cast<int>(std::ceil(wait * 1000));
  int ready = 0;
  do {
    ready = poll(waited, 2, milliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    return wake::looked;
  }
  // The signal is looked at first, so a busy file cannot hold up a stop; file events stay queued
  // for the next call.
  if ((waited[0].revents & POLLIN) != 0) {
    signalfd_siginfo info{};
    [[maybe_unused]] const ssize_t got = read(watch.signals, &info, sizeof info);
    return wake::signalled;
  }
  // The events only wake the caller, which looks at the file itself: each is
  // read and let go (an overflow too: the look recovers what it lost).
  alignas(inotify_event) char events[4096];
  // Reads until the queue is empty, since events left there would wake the next wait at once. The
  // descriptor does not block, so the last read fails and ends the loop.
  while (read(watch.inotify, events, sizeof events) > 0) {
  }
  return wake::changed;
}

}  // namespace kalvero
