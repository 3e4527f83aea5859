#pragma once

#include "common/failure.hpp"
#include "follow/follow_session.hpp"
#include "run/run_plan.hpp"

namespace kalvero {

// What following refuses, before anything is opened (usage failures): more
// than one input or standard input, outputs made only at the end of a run
// (NetCDF, --summary, --every, --report), --check_length (a growing file has
// no length to check), --progress, and --stale without --limits.
void check_follow_request(const run_request& request, const follow_options& options);

// Follows the request's one input: its rows (and, with --limits, the limit
// events and STALE/RESUMED) as they come, what the file holds at the start
// through the engine, then each batch written and flushed at once. The outputs are guarded against the files read and each other as
// every run's, but written in place: they are never whole while the file
// grows. A compressed CSV is a frame (member) a batch. Ends on SIGINT or
// SIGTERM, --until or --idle, with the events' tallies written. Returns 0,
// or 3 where a value reached a red class. Throws run_failure with the
// finished message on any fault.
int run_follow(const run_request& request, const follow_options& options,
               const warning_sink& warnings);

}  // namespace kalvero
