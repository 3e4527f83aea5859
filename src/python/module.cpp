// The Python front end over the run plan: the same calibration loader, column
// plan, header checks and one pass as the command line; the records, the
// statistics and the events are kept as numbers instead of written as text.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arrays/record_arrays.hpp"
#include "calibration/calibration_loader.hpp"
#include "common/version.hpp"
#include "merge/merged_series.hpp"
#include "netcdf/netcdf_layout.hpp"
#include "netcdf/netcdf_output.hpp"
#include "output/output_guard.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "run/run_plan.hpp"
#include "stats/interval_samples.hpp"
#include "wod/wod_input.hpp"

namespace py = pybind11;

namespace kalvero {
namespace {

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

// What the Python side asks, field by field as a run_request holds it: made
// by name in Python and turned into the run's request in one place
// (run_request_of). Without an output the results are kept: the summary, the
// samples (every > 0) or else the records as arrays.
struct python_request {
  std::vector<std::string> files;  // one, or many to merge
  bool merge = false;
  bool check_length = false;
  std::string calibration = "RUDCOEFX";
  std::vector<std::string> subsystems;
  std::string limits;               // empty: no limit check
  std::optional<std::string> pick;  // as --pick takes it (checked by the caller); none: all
  bool raw = false;
  time_window window;
  std::size_t threads = 0;
  bool summary = false;
  std::int64_t every = 0;
  std::optional<std::string> output;  // converted into this file (-o), a NetCDF file too
  std::optional<std::string> format;  // none: by the output's name
  std::optional<int> compress_level;  // none: the format's own
};

run_request run_request_of(const python_request& asked) {
  run_request request;
  request.inputs.files = asked.files;
  request.inputs.merge = asked.merge;
  request.inputs.check_length = asked.check_length;
  request.inputs.calibration_file = asked.calibration;
  request.inputs.subsystems = asked.subsystems;
  request.inputs.limits_file = asked.limits;
  request.columns.raw = asked.raw;
  if (asked.pick) {
    request.columns.pick_all = false;
    parse_pick_list(*asked.pick, request.columns.picked);
  }
  request.window = asked.window;
  request.threads = asked.threads;
  request.every = asked.every;
  if (asked.output) {
    request.records = asked.every > 0 ? records_output::samples : records_output::rows;
    request.output = *asked.output;
    request.output_given = true;
    if (asked.format) {
      request.file_format = parse_output_format(*asked.format);
    }
    request.compress_level = asked.compress_level;
    request.make_netcdf = make_netcdf_writer;
    return request;
  }
  request.records = records_output::none;
  request.keep_summary = asked.summary;
  request.keep_samples = !asked.summary && asked.every > 0;
  request.arrays = !request.keep_summary && !request.keep_samples;
  request.keep_events = !asked.limits.empty();
  return request;
}

// One read, shared by the calling thread and the thread that reads: a read
// given up (Ctrl-C) finishes on its own and frees this when it ends.
struct read_job {
  run_request request;
  run_results result;
  std::vector<warning> warnings;  // in order
  read_failure failure;
  bool failed = false;
  std::atomic<bool> cancel{false};
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
};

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

// The run plan's one pass, its warnings kept; a failure kept for the caller.
void run_job(read_job& job) {
  try {
    job.request.cancel = &job.cancel;
    job.result =
        run_outputs(job.request, [&job](const warning& found) { job.warnings.push_back(found); });
  } catch (...) {
    keep_failure(job, std::current_exception());
  }
  {
    const std::lock_guard<std::mutex> hold(job.lock);
    job.done = true;
  }
  job.finished.notify_all();
}

// Reads on a thread of its own while this one, holding the interpreter's lock
// every few hundredths of a second, looks for Ctrl-C: a long read is given up
// at once, and the interpreter stays usable. Where no thread can be had, the
// read runs here, to its end.
void run_read_job(const std::shared_ptr<read_job>& job) {
  std::thread reader;
  try {
    reader = std::thread([job] { run_job(*job); });
  } catch (const std::system_error&) {
    const py::gil_scoped_release release;
    run_job(*job);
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

// An attribute as the Python side makes it an attribute of xarray's: its
// key, its kind and its value (text as bytes).
py::tuple attribute_tuple(const netcdf_attribute& a) {
  switch (a.type) {
    case netcdf_attribute::kind::text:
      return py::make_tuple(a.key, "text", py::bytes(a.text));
    case netcdf_attribute::kind::int32:
      return py::make_tuple(a.key, "int32", a.whole);
    case netcdf_attribute::kind::int64:
      return py::make_tuple(a.key, "int64", a.whole);
    case netcdf_attribute::kind::float64:
      return py::make_tuple(a.key, "float64", a.numbers);
  }
  return py::make_tuple(a.key, "text", py::bytes());
}

// The layout of the NetCDF file the command line writes of these records:
// each variable's name, column (-1: the time) and attributes, and the file's.
py::tuple layout_tuple(const netcdf_layout& layout) {
  py::list variables;
  for (const netcdf_variable& v : layout.variables) {
    py::list attributes;
    for (const netcdf_attribute& a : v.attributes) {
      attributes.append(attribute_tuple(a));
    }
    variables.append(
        py::make_tuple(v.name, v.is_time ? -1 : static_cast<long long>(v.column), attributes));
  }
  py::list globals;
  for (const netcdf_attribute& a : layout.globals) {
    globals.append(attribute_tuple(a));
  }
  return py::make_tuple(variables, globals);
}

// The warnings of a job, and its failure, as run gives them.
py::list warning_list(const read_job& job) {
  py::list warnings;
  for (const warning& found : job.warnings) {
    warnings.append(
        py::make_tuple(static_cast<int>(found.kind), py::bytes(without_newline(found.text))));
  }
  return warnings;
}

py::tuple failure_tuple(const read_failure& failure) {
  return py::make_tuple(py::bytes(failure.message), static_cast<int>(failure.kind),
                        failure.error_number, py::bytes(failure.file));
}

// One run of what the Python side asks: (ok, warnings, failure) of a
// conversion into a file; (ok, warnings, results) of a read, the results the
// summary's rows, the samples or the arrays, as asked.
py::tuple run(const python_request& asked) {
  auto job = std::make_shared<read_job>();
  job->request = run_request_of(asked);
  const run_request& request = job->request;
  run_read_job(job);
  run_results* const result = &job->result;
  const read_failure& failure = job->failure;
  const py::list warnings = warning_list(*job);
  if (job->failed) {
    return py::make_tuple(false, warnings, failure_tuple(failure));
  }
  if (asked.output) {
    return py::make_tuple(true, warnings, py::tuple());
  }
  py::list names;
  py::list units;
  const std::vector<plan_column>& columns = result->plan.columns;
  py::array_t<std::uint8_t> channel_array(static_cast<py::ssize_t>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names.append(py::bytes(columns[i].name));
    units.append(py::bytes(columns[i].units));
    channel_array.mutable_data()[i] = columns[i].channel;
  }
  if (request.keep_summary) {
    // A row of numbers per column, as the summary CSV prints them.
    py::list rows;
    for (const column_summary& s : result->summary.columns) {
      rows.append(py::make_tuple(s.records, s.min_value, s.min_time, s.max_value, s.max_time,
                                 s.mean, s.std, s.min_count, s.max_count));
    }
    return py::make_tuple(true, warnings, py::make_tuple(rows, names, units, channel_array));
  }
  if (request.keep_samples) {
    const std::vector<interval_sample>& samples = result->samples;
    const auto count = static_cast<py::ssize_t>(samples.size());
    const auto width = static_cast<py::ssize_t>(columns.size());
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
  const auto width = static_cast<py::ssize_t>(result->arrays.columns);
  py::array time = take_array(std::move(result->arrays.time), {rows});
  py::array values = request.columns.raw
                         ? take_array(std::move(result->arrays.counts), {rows, width})
                         : take_array(std::move(result->arrays.values), {rows, width});
  // The limit events as typed arrays, 29 bytes an event (millions of them
  // as objects would take gigabytes): time, column, value, class (a code
  // into the names of the classes) and bound (NaN where the class has none).
  const auto event_count = static_cast<py::ssize_t>(result->events.size());
  py::array_t<std::int64_t> event_time(event_count);
  py::array_t<std::uint32_t> event_column(event_count);
  py::array_t<double> event_value(event_count);
  py::array_t<std::uint8_t> event_class(event_count);
  py::array_t<double> event_bound(event_count);
  std::int64_t* const time_at = event_time.mutable_data();
  std::uint32_t* const column_at = event_column.mutable_data();
  double* const value_at = event_value.mutable_data();
  std::uint8_t* const class_at = event_class.mutable_data();
  double* const bound_at = event_bound.mutable_data();
  for (py::ssize_t i = 0; i < event_count; ++i) {
    const limit_event& event = result->events[static_cast<std::size_t>(i)];
    const auto& limits = result->limits.channels[columns[event.column].channel];
    time_at[i] = event.time;
    column_at[i] = event.column;
    value_at[i] = event.value;
    class_at[i] = static_cast<std::uint8_t>(event.to);
    const std::optional<double> crossed =
        limits && event.bound >= 0 ? limits->bounds[static_cast<std::size_t>(event.bound)]
                                   : std::nullopt;
    bound_at[i] = crossed.value_or(std::numeric_limits<double>::quiet_NaN());
  }
  std::vector<limit_event>().swap(result->events);
  py::list class_names;
  for (int c = 0; c <= static_cast<int>(limit_class::red_high); ++c) {
    class_names.append(limit_class_name(static_cast<limit_class>(c)));
  }
  const py::tuple events =
      py::make_tuple(event_time, event_column, event_value, event_class, event_bound, class_names);
  // What the command line's NetCDF file of these records holds besides them.
  const netcdf_layout layout =
      records_netcdf_layout(request, result->input, result->plan, result->limits, 0);
  return py::make_tuple(
      true, warnings,
      py::make_tuple(time, values, names, units, channel_array, result->input.header.start_time,
                     result->input.header.end_time, events, layout_tuple(layout)));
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

std::size_t check_threads(const std::string& text) {
  return parse_thread_count(text);
}

std::int64_t check_every(const std::string& text) {
  return parse_every(text);
}

void check_format(const std::string& text) {
  parse_output_format(text);
}

int check_compress_level(const std::string& text) {
  return parse_compress_level(text);
}

// What kalvero.dask.convert checks before any task runs, as a run checks its
// outputs: none onto a listed input or the calibration file, no two onto one
// file. Returns the failure, as run gives it, or () when none.
py::tuple guard_outputs(const std::vector<std::string>& outputs,
                        const std::vector<std::string>& inputs, const std::string& calibration) {
  std::vector<guarded_file> files;
  auto guard = [&files](const std::string& path, const char* what) {
    guarded_file file;
    file.what = what;
    // A file that cannot be looked at now fails in its own task.
    if (stat(path.c_str(), &file.status) == 0) {
      files.push_back(file);
    }
  };
  for (const std::string& input : inputs) {
    guard(input, "input file");
  }
  guard(calibration, "calibration file");
  std::vector<output_place> places;
  for (const std::string& output : outputs) {
    output_place place;
    place.option = "-o";
    place.noun = "Output file";
    place.path = output;
    places.push_back(place);
  }
  try {
    for (const output_place& place : places) {
      refuse_output_onto(place, files);
    }
    refuse_shared_outputs(places);
  } catch (const run_failure& e) {
    return py::make_tuple(py::bytes(without_newline(e.what())), static_cast<int>(e.kind),
                          e.error_number, py::bytes(e.file));
  }
  return py::tuple();
}

// What kalvero.dask.read plans its partitions with: each file's start, its
// whole records and its interval, from its header as a read accepts it; or
// the failure, as run gives it.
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

// What kalvero.dask.read checks before it builds its graph, as read_many
// checks the files (check_merged_inputs); or the failure, as run gives it.
py::tuple check_series(const std::vector<std::string>& paths, bool check_length,
                       std::optional<std::int64_t> begin, std::optional<std::int64_t> end) {
  time_window window;
  window.begin = begin.value_or(window.begin);
  window.end = end.value_or(window.end);
  std::vector<warning> found;
  const warning_sink collect = [&found](const warning& w) { found.push_back(w); };
  py::tuple failure;
  {
    const py::gil_scoped_release release;
    try {
      run_inputs inputs;
      inputs.files = paths;
      inputs.merge = true;
      inputs.check_length = check_length;
      check_merged_inputs(inputs, window, collect);
    } catch (const run_failure& e) {
      const py::gil_scoped_acquire acquire;
      failure = py::make_tuple(py::bytes(without_newline(e.what())), static_cast<int>(e.kind),
                               e.error_number, py::bytes(e.file));
    }
  }
  py::list warnings;
  for (const warning& w : found) {
    warnings.append(py::make_tuple(static_cast<int>(w.kind), py::bytes(without_newline(w.text))));
  }
  return py::make_tuple(failure.empty(), warnings, failure);
}

// The whole-second bounds of a window's beginning and end given as text.
std::int64_t first_stamp_of(const std::string& text) {
  return first_stamp_from(parse_time(text));
}

std::int64_t last_stamp_of(const std::string& text) {
  return last_stamp_until(parse_time(text));
}

// The suffix of a format's file, by the format's name ("netcdf": ".nc").
std::string format_suffix(const std::string& format) {
  return output_format_suffix(parse_output_format(format));
}

}  // namespace
}  // namespace kalvero

namespace kalvero {
// kalvero.follow's functions (follow_module.cpp).
void add_follow_module(py::module_& m);
}  // namespace kalvero

PYBIND11_MODULE(_kalvero, m) {
  m.doc() = "The converter's library, as kalvero.read uses it.";
  kalvero::prepare_netcdf_module();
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
  py::class_<kalvero::time_window>(m, "TimeWindow")
      .def_readonly("begin", &kalvero::time_window::begin)
      .def_readonly("end", &kalvero::time_window::end);
  using kalvero::python_request;
  py::class_<python_request>(m, "Request")
      .def(py::init<>())
      .def_readwrite("files", &python_request::files)
      .def_readwrite("merge", &python_request::merge)
      .def_readwrite("check_length", &python_request::check_length)
      .def_readwrite("calibration", &python_request::calibration)
      .def_readwrite("subsystems", &python_request::subsystems)
      .def_readwrite("limits", &python_request::limits)
      .def_readwrite("pick", &python_request::pick)
      .def_readwrite("raw", &python_request::raw)
      .def_readwrite("window", &python_request::window)
      .def_readwrite("threads", &python_request::threads)
      .def_readwrite("summary", &python_request::summary)
      .def_readwrite("every", &python_request::every)
      .def_readwrite("output", &python_request::output)
      .def_readwrite("format", &python_request::format)
      .def_readwrite("compress_level", &python_request::compress_level);
  m.def("run", &kalvero::run);
  kalvero::add_follow_module(m);
  m.def("time_window", &kalvero::time_window_of);
  m.def("check_input_files", &kalvero::check_input_files);
  m.def("merge_order", &kalvero::merge_order);
  m.def("format_suffix", &kalvero::format_suffix);
  m.def("first_stamp_from", &kalvero::first_stamp_of);
  m.def("last_stamp_until", &kalvero::last_stamp_of);
  m.def("check_pick", &kalvero::check_pick);
  m.def("check_time", &kalvero::check_time);
  m.def("check_threads", &kalvero::check_threads);
  m.def("check_every", &kalvero::check_every);
  m.def("check_format", &kalvero::check_format);
  m.def("check_compress_level", &kalvero::check_compress_level);
  m.def("guard_outputs", &kalvero::guard_outputs);
  m.def("describe_file", &kalvero::describe_file);
  m.def("check_series", &kalvero::check_series);
  m.def("check_subsystem_count", &kalvero::check_subsystem_count);
  m.attr("max_threads") = kalvero::max_threads;
  // The kinds of warning and of failure, as run reports them.
  m.attr("warning_uncalibrated_channel") =
      static_cast<int>(kalvero::warning_kind::uncalibrated_channel);
  m.attr("warning_missing_section") = static_cast<int>(kalvero::warning_kind::missing_section);
  m.attr("warning_empty_window") = static_cast<int>(kalvero::warning_kind::empty_window);
  m.attr("warning_overlap_differs") =
      static_cast<int>(kalvero::warning_kind::merge_overlap_differs);
  m.attr("warning_gap") = static_cast<int>(kalvero::warning_kind::merge_gap);
  m.attr("warning_out_of_phase") = static_cast<int>(kalvero::warning_kind::merge_out_of_phase);
  m.attr("failure_usage") = static_cast<int>(kalvero::failure_kind::usage);
  m.attr("failure_bad_argument") = static_cast<int>(kalvero::failure_kind::bad_argument);
  m.attr("failure_input_output") = static_cast<int>(kalvero::failure_kind::input_output);
  m.attr("version") = kalvero::format_message("%1.2f", kalvero::program_version);
}
