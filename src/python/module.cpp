// The Python front end over the converter's library: the same calibration
// loader, column plan, header checks and record reader as the command line;
// only the sink differs (arrays instead of CSV text).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arrays/record_arrays.hpp"
#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "common/version.hpp"
#include "limits/limit_check.hpp"
#include "limits/limits_file.hpp"
#include "merge/merged_series.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"
#include "wod/wod_input.hpp"

namespace py = pybind11;

namespace kalvero {
namespace {

// What one read hands back to the Python side, which wraps it in a Table.
struct read_result {
  record_arrays arrays;
  std::vector<std::string> names;
  std::vector<std::string> units;
  std::vector<std::uint8_t> channels;
  std::int32_t start = 0;
  std::int32_t end = 0;
  bool raw = false;
  std::vector<warning> warnings;  // in order
  records_summary summary;
  std::vector<interval_sample> samples;
  limit_results limits;
};

// A failure of the run, as the Python side raises it: by its kind.
struct read_failure {
  std::string message;  // the command line's text, without its newline
  failure_kind kind = failure_kind::other;
  int error_number = 0;
  std::string file;
};

std::string without_newline(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// Numpy array over a vector's own memory, freed with the array.
template <typename element>
py::array take_array(array_of<element>&& data, std::vector<py::ssize_t> shape) {
  auto* owned = new array_of<element>(std::move(data));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<array_of<element>*>(p); });
  return py::array_t<element>(shape, owned->data(), free_when_done);
}

// What kalvero.read asks for, copied so that the reading thread owns it.
struct read_request {
  std::string path;
  std::vector<std::string> subsystems;
  std::string calibration;
  std::string pick;
  bool picked = false;
  time_window window;
  bool raw = false;
  bool check_length = false;
  std::size_t threads = 0;
  int mode = 0;                     // what is read: 0 the arrays, 1 the summary, 2 the samples
  std::int64_t every = 0;           // the samples' seconds
  std::string limits_file;          // the limits to check, if any
  std::vector<std::string> merged;  // kalvero.read_many's paths (path is the first)
};

// One read, shared by the calling thread and the thread that reads: a read
// given up (Ctrl-C) finishes on its own and frees this when it ends.
struct read_job {
  read_request request;
  read_result result;
  read_failure failure;
  bool failed = false;
  std::atomic<bool> cancel{false};
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
};

// What every read opens and decides before it reads a record.
struct opened_input {
  file_handle input;
  accepted_input accepted;
  column_plan plan;
  record_range range;
};

opened_input open_for_reading(const read_request& request, const warning_sink& collect) {
  channel_table table;
  load_calibration(request.calibration, request.subsystems, table, collect);
  column_choice choice;
  choice.raw = request.raw;
  if (request.picked) {
    choice.pick_all = false;
    parse_pick_list(request.pick, choice.picked);  // checked by the caller
  }
  opened_input opened;
  if (!request.merged.empty()) {
    // The files as one series, as --merge reads them.
    auto series = std::make_shared<const merged_series>(
        open_merged_series(request.merged, request.check_length, collect));
    opened.plan = make_column_plan(series->files.front().input.header, table, collect, choice,
                                   series->files.front().name);
    merged_input merged = prepare_merged_input(std::move(series), request.window, false, collect);
    opened.accepted = std::move(merged.input);
    opened.range = std::move(merged.range);
    return opened;
  }
  opened.input = open_input_file(request.path);
  opened.accepted =
      accept_wod_header(opened.input.get(), request.path, request.check_length, collect);
  opened.plan = make_column_plan(opened.accepted.header, table, collect, choice, request.path);
  opened.range = window_range(opened.accepted.header, request.window, opened.accepted.records);
  return opened;
}

// What a failure of a read was, for the Python side.
void keep_failure(read_job& job, std::exception_ptr thrown) {
  job.failed = true;
  try {
    std::rethrow_exception(thrown);
  } catch (const run_failure& e) {
    job.failure.message = without_newline(e.what());
    job.failure.kind = e.kind;
    job.failure.error_number = e.error_number;
    job.failure.file = e.file;
  } catch (const std::bad_alloc&) {
    job.failure.message = "Out of memory.";
    job.failure.kind = failure_kind::input_output;
    job.failure.error_number = ENOMEM;
  } catch (const std::exception& unexpected) {
    job.failure.message = std::string("Internal error: ") + unexpected.what() + ".";
  } catch (...) {
    job.failure.message = "Internal error.";
  }
}

void keep_columns(read_result& result, const opened_input& opened, const read_request& request) {
  for (const plan_column& column : opened.plan.columns) {
    result.names.push_back(column.name);
    result.units.push_back(column.units);
    result.channels.push_back(column.channel);
  }
  result.start = opened.accepted.header.start_time;
  result.end = opened.accepted.header.end_time;
  result.raw = request.raw;
}

// How a read ended: the errno of a failed read, and the stamps it saw.
struct read_outcome {
  int error = 0;
  record_stamps stamps;
};

// What every read of a job shares: the input opened and accepted, the
// warnings kept, a failure kept for the caller, and the job marked done.
template <typename Read>
void run_job(read_job& job, const Read& read) {
  const read_request& request = job.request;
  read_result& result = job.result;
  try {
    const warning_sink collect = [&result](const warning& found) {
      result.warnings.push_back(found);
    };
    opened_input opened = open_for_reading(request, collect);
    pipeline_options options;
    options.threads = request.threads;
    options.cancel = &job.cancel;
    const read_outcome outcome = read(opened, options, collect);
    if (outcome.error != 0) {
      throw input_read_failure(request.path, outcome.error);
    }
    if (!job.cancel) {
      warn_of_empty_window(request.path, opened.accepted.header, request.window, outcome.stamps,
                           false, collect, opened.accepted.merged_files, opened.range.known_rows);
    }
    keep_columns(result, opened, request);
  } catch (...) {
    keep_failure(job, std::current_exception());
  }
  {
    const std::lock_guard<std::mutex> hold(job.lock);
    job.done = true;
  }
  job.finished.notify_all();
}

// The read of kalvero.read: the records into arrays, and the limits'
// events where a limits file is given.
void read_records(read_job& job) {
  const read_request& request = job.request;
  read_result& result = job.result;
  run_job(job, [&](const opened_input& opened, const pipeline_options& options,
                   const warning_sink& collect) {
    int error = read_record_arrays(opened.input.get(), opened.accepted, opened.plan, request.window,
                                   opened.range, options, result.arrays);
    if (error == 0 && !request.limits_file.empty() && !job.cancel) {
      const limits_table limits = load_limits(request.limits_file);
      warn_of_limited_channels_missing(limits, request.limits_file, request.path, opened.accepted,
                                       collect);
      result.limits = check_limits(opened.input.get(), opened.accepted, opened.plan, request.window,
                                   opened.range, limits, options);
      error = result.limits.error;
    }
    return read_outcome{error, result.arrays.input_stamps};
  });
}

// The read of Table.summary() (mode 1) and kalvero.samples (mode 2).
void read_statistics(read_job& job) {
  const read_request& request = job.request;
  read_result& result = job.result;
  run_job(job,
          [&](const opened_input& opened, const pipeline_options& options, const warning_sink&) {
            if (request.mode == 1) {
              result.summary = summarize_records(opened.input.get(), opened.accepted, opened.plan,
                                                 request.window, opened.range, options);
              return read_outcome{result.summary.error, result.summary.input_stamps};
            }
            const sampling_outcome sampled = sample_records(
                opened.input.get(), opened.accepted, opened.plan, request.window, opened.range,
                request.every, options, [&result](const interval_sample& sample) {
                  result.samples.push_back(sample);
                  return true;
                });
            return read_outcome{sampled.error, sampled.input_stamps};
          });
}

// Reads on a thread of its own while this one, holding the interpreter's lock
// every few hundredths of a second, looks for Ctrl-C: a long read is given up
// at once, and the interpreter stays usable. Where no thread can be had, the
// read runs here, to its end.
void run_read_job(const std::shared_ptr<read_job>& job) {
  std::thread reader;
  try {
    reader =
        std::thread([job] { job->request.mode == 0 ? read_records(*job) : read_statistics(*job); });
  } catch (const std::system_error&) {
    const py::gil_scoped_release release;
    job->request.mode == 0 ? read_records(*job) : read_statistics(*job);
    return;
  }
  for (;;) {
    bool done = false;
    {
      const py::gil_scoped_release release;
      std::unique_lock<std::mutex> hold(job->lock);
      done = job->finished.wait_for(hold, std::chrono::milliseconds(20), [&] { return job->done; });
    }
    if (done) {
      break;
    }
    if (PyErr_CheckSignals() != 0) {
      job->cancel = true;
      reader.detach();  // it stops at its next block, or when its input lets it
      throw py::error_already_set();
    }
  }
  reader.join();
}

py::tuple read_file(const std::string& path, const std::vector<std::string>& subsystems,
                    const std::string& calibration, const std::string& pick, bool picked,
                    std::int64_t begin, std::int64_t end, const std::string& begin_text,
                    const std::string& end_text, bool raw, bool check_length, std::size_t threads,
                    int mode, std::int64_t every, const std::string& limits_file,
                    const std::vector<std::string>& merged) {
  auto job = std::make_shared<read_job>();
  read_request& request = job->request;
  request.path = path;
  request.subsystems = subsystems;
  request.calibration = calibration;
  request.pick = pick;
  request.picked = picked;
  request.raw = raw;
  request.check_length = check_length;
  request.threads = threads;
  request.mode = mode;
  request.every = every;
  request.limits_file = limits_file;
  request.merged = merged;
  job->request.window.begin = begin;
  job->request.window.end = end;
  job->request.window.begin_text = begin_text;
  job->request.window.end_text = end_text;
  run_read_job(job);
  read_result* const result = &job->result;
  const read_failure& failure = job->failure;
  py::list warnings;
  for (const warning& found : result->warnings) {
    warnings.append(
        py::make_tuple(static_cast<int>(found.kind), py::bytes(without_newline(found.text))));
  }
  if (job->failed) {
    return py::make_tuple(false, warnings,
                          py::make_tuple(py::bytes(failure.message), static_cast<int>(failure.kind),
                                         failure.error_number, py::bytes(failure.file)));
  }
  py::list names;
  py::list units;
  for (std::size_t i = 0; i < result->names.size(); ++i) {
    names.append(py::bytes(result->names[i]));
    units.append(py::bytes(result->units[i]));
  }
  std::vector<std::uint8_t> channels = result->channels;
  py::array_t<std::uint8_t> channel_array(static_cast<py::ssize_t>(channels.size()));
  std::copy(channels.begin(), channels.end(), channel_array.mutable_data());
  if (job->request.mode == 1) {
    // A row of numbers per column, as the summary CSV prints them.
    py::list rows;
    for (const column_summary& s : result->summary.columns) {
      rows.append(py::make_tuple(s.records, s.min_value, s.min_time, s.max_value, s.max_time,
                                 s.mean, s.std, s.min_count, s.max_count));
    }
    return py::make_tuple(true, warnings, py::make_tuple(rows, names, units, channel_array));
  }
  if (job->request.mode == 2) {
    const std::vector<interval_sample>& samples = result->samples;
    const auto count = static_cast<py::ssize_t>(samples.size());
    const auto width = static_cast<py::ssize_t>(result->names.size());
    py::array_t<std::int64_t> starts(count);
    py::array_t<double> statistics({count, width, static_cast<py::ssize_t>(3)});
    auto start_at = starts.mutable_unchecked<1>();
    auto value_at = statistics.mutable_unchecked<3>();
    for (py::ssize_t i = 0; i < count; ++i) {
      start_at(i) = samples[static_cast<std::size_t>(i)].start;
      for (py::ssize_t c = 0; c < width; ++c) {
        const sample_cell& cell =
            samples[static_cast<std::size_t>(i)].cells[static_cast<std::size_t>(c)];
        value_at(i, c, 0) = cell.min;
        value_at(i, c, 1) = cell_mean(cell, samples[static_cast<std::size_t>(i)].records);
        value_at(i, c, 2) = cell.max;
      }
    }
    return py::make_tuple(true, warnings,
                          py::make_tuple(starts, statistics, names, units, channel_array));
  }
  const auto rows = static_cast<py::ssize_t>(result->arrays.time.size());
  const auto columns = static_cast<py::ssize_t>(result->arrays.columns);
  py::array time = take_array(std::move(result->arrays.time), {rows});
  py::array values = raw ? take_array(std::move(result->arrays.counts), {rows, columns})
                         : take_array(std::move(result->arrays.values), {rows, columns});
  // The limit events: time, channel, column, value, class, bound.
  py::list events;
  for (std::size_t i = 0; i < result->limits.events.size(); ++i) {
    const limit_event& event = result->limits.events[i];
    events.append(py::make_tuple(event.time, result->channels[event.column], event.column,
                                 event.value, limit_class_name(event.to), py::bytes(event.bound)));
  }
  return py::make_tuple(true, warnings,
                        py::make_tuple(time, values, names, units, channel_array, result->start,
                                       result->end, events));
}

// The command line's own checks of its arguments, for the Python side: each
// raises ValueError with the command line's message (a usage failure).
void check_pick(const std::string& text) {
  parse_pick(text);
}

py::tuple check_time(const std::string& text) {
  const time_argument time = parse_time(text);
  return py::make_tuple(time.seconds, time.fraction);
}

void check_window(const std::string& begin, const std::string& end) {
  make_time_window(parse_time(begin), begin, parse_time(end), end);
}

std::size_t check_threads(const std::string& text) {
  return parse_thread_count(text);
}

std::int64_t check_every(const std::string& text) {
  return parse_every(text);
}

// What kalvero.dask.read plans its partitions with: each file's start, its
// whole records and its interval, from its header as a read accepts it; or
// the failure, as read_file gives it.
py::tuple describe_file(const std::string& path, bool check_length) {
  try {
    const file_handle input = open_input_file(path);
    const accepted_input accepted =
        accept_wod_header(input.get(), path, check_length, [](const warning&) {});
    return py::make_tuple(true, py::make_tuple(accepted.header.start_time, accepted.records,
                                               accepted.header.interval));
  } catch (const run_failure& e) {
    return py::make_tuple(
        false, py::make_tuple(py::bytes(without_newline(e.what())), static_cast<int>(e.kind),
                              e.error_number, py::bytes(e.file)));
  }
}

}  // namespace
}  // namespace kalvero

PYBIND11_MODULE(_kalvero, m) {
  m.doc() = "The converter's library, as kalvero.read uses it.";
  // A usage failure of a check is a bad argument: ValueError, with its text.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) {
        std::rethrow_exception(thrown);
      }
    } catch (const kalvero::run_failure& failure) {
      PyErr_SetString(PyExc_ValueError, kalvero::without_newline(failure.what()).c_str());
    }
  });
  m.def("read_file", &kalvero::read_file);
  m.def("check_pick", &kalvero::check_pick);
  m.def("check_time", &kalvero::check_time);
  m.def("check_window", &kalvero::check_window);
  m.def("check_threads", &kalvero::check_threads);
  m.def("check_every", &kalvero::check_every);
  m.def("describe_file", &kalvero::describe_file);
  m.def("check_subsystem_count", &kalvero::check_subsystem_count);
  m.attr("max_threads") = kalvero::max_threads;
  // The kinds of warning and of failure, as read_file reports them.
  m.attr("warning_uncalibrated_channel") =
      static_cast<int>(kalvero::warning_kind::uncalibrated_channel);
  m.attr("warning_missing_section") = static_cast<int>(kalvero::warning_kind::missing_section);
  m.attr("warning_empty_window") = static_cast<int>(kalvero::warning_kind::empty_window);
  m.attr("warning_overlap_differs") =
      static_cast<int>(kalvero::warning_kind::merge_overlap_differs);
  m.attr("warning_gap") = static_cast<int>(kalvero::warning_kind::merge_gap);
  m.attr("failure_usage") = static_cast<int>(kalvero::failure_kind::usage);
  m.attr("failure_bad_argument") = static_cast<int>(kalvero::failure_kind::bad_argument);
  m.attr("failure_input_output") = static_cast<int>(kalvero::failure_kind::input_output);
  m.attr("version") = kalvero::format_message("%1.2f", kalvero::program_version);
}
