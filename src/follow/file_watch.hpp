#pragma once

#include <signal.h>

#include <string>

#include "common/failure.hpp"

namespace kalvero {

// How a followed file is waited on: inotify on the file and its folder (a
// change of the file, its replacement or removal), with a look at the file's
// length every period as well, which recovers an event lost (an overflowing
// queue, a network file system); or, where polling is asked for or inotify
// cannot be had, a look every period alone.
struct file_watch {
  std::string path;
  int inotify = -1;  // -1: polling
  int watched_file = -1;
  int folder_watch = -1;
  double period = 1;  // seconds between looks
  // SIGINT and SIGTERM, blocked while the watch lasts and read from here, so
  // that they end the wait, not the process; -1: not taken.
  int signals = -1;
  sigset_t blocked_before{};

  file_watch() = default;
  file_watch(file_watch&& other) noexcept;
  file_watch& operator=(file_watch&& other) noexcept;
  file_watch(const file_watch&) = delete;
  file_watch& operator=(const file_watch&) = delete;
  ~file_watch();
};

// Where inotify cannot be had (or polling is asked), a warning "File NAME
// cannot be watched for changes (REASON): it is looked at every N s.".
// take_signals: SIGINT and SIGTERM end a wait instead of the process.
file_watch start_file_watch(const std::string& path, double period, bool polling, bool take_signals,
                            const warning_sink& warnings);

// After the file at the name was replaced: the new one watched.
void watch_file_again(file_watch& watch);

enum class wake { changed, looked, signalled };

// Waits at most seconds (and at most the period) for a change of the file:
// changed on an event, looked once the time has passed (the caller looks at
// the length either way), signalled on SIGINT or SIGTERM.
wake wait_for_change(file_watch& watch, double seconds);

}  // namespace kalvero
