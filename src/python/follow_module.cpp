// The Python side of following a growing file: kalvero.follow's batches as
// arrays, from the same session as the command line's --follow.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrays/record_arrays.hpp"
#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "follow/follow_session.hpp"
#include "pipeline/block_operators.hpp"
#include "plan/column_plan.hpp"

namespace py = pybind11;

namespace kalvero {

namespace {

// What kalvero.follow asks.
struct python_follow_request {
  std::string path;
  std::string calibration = "RUDCOEFX";
  std::vector<std::string> subsystems;
  std::optional<std::string> pick;  // as --pick takes it (checked by the caller)
  bool raw = false;
  time_window window;
  std::optional<std::int64_t> until;  // the last stamp
  double idle = 0;                    // 0: no end for idleness
  std::optional<double> poll;         // none: watched with inotify
};

// A file followed: its session and, once its header is read, its columns.
struct python_follow {
  follow_session session;
  channel_table table;
  column_plan plan;
  bool planned = false;
  bool ended = false;
  std::vector<warning> warnings;  // since the last call
};

py::list take_warnings(python_follow& follow) {
  py::list listed;
  for (const warning& found : follow.warnings) {
    std::string text = found.text;
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    listed.append(py::make_tuple(static_cast<int>(found.kind), py::bytes(text)));
  }
  follow.warnings.clear();
  return listed;
}

py::tuple failure_of(const run_failure& failure) {
  std::string message = failure.what();
  if (!message.empty() && message.back() == '\n') {
    message.pop_back();
  }
  return py::make_tuple(py::bytes(message), static_cast<int>(failure.kind), failure.error_number,
                        py::bytes(failure.file));
}

warning_sink sink_of(python_follow& follow) {
  return [&follow](const warning& found) { follow.warnings.push_back(found); };
}

// Opens the file (its header need not be there yet); (ok, warnings, follow
// or failure).
py::tuple follow_open(const python_follow_request& asked) {
  auto follow = std::make_shared<python_follow>();
  try {
    follow_options options;
    options.take_signals = false;  // the interpreter's Ctrl-C is its own
    options.idle = asked.idle;
    options.until = asked.until;
    if (asked.poll) {
      options.polling = true;
      options.period = *asked.poll;
    }
    load_calibration(asked.calibration, asked.subsystems, follow->table, sink_of(*follow));
    follow->session = open_follow_session(asked.path, options, asked.window, sink_of(*follow));
  } catch (const run_failure& failure) {
    return py::make_tuple(false, take_warnings(*follow), failure_of(failure));
  }
  return py::make_tuple(true, take_warnings(*follow), follow);
}

// The columns, once the header is read.
void plan_columns(python_follow& follow, const python_follow_request& asked) {
  column_choice choice;
  choice.raw = asked.raw;
  if (asked.pick) {
    choice.pick_all = false;
    parse_pick_list(*asked.pick, choice.picked);
  }
  follow.plan = make_column_plan(follow.session.file.header, follow.table, sink_of(follow), choice,
                                 asked.path);
  follow.planned = true;
}

// A batch's records as arrays: the values the calibration operator makes,
// or the counts under raw, as a read of the whole file stores them.
void store_batch(const python_follow& follow, record_block block, bool raw, record_arrays& arrays) {
  const wod_header& header = follow.session.file.header;
  std::optional<operator_stage_handle> stage;
  if (!raw) {
    stage = make_operator_stage(follow.plan.sources, record_size(header), header.interval);
  }
  std::vector<block_consumer> consumers;
  if (stage) {
    consumers.push_back(stage->consumer);
  }
  consumers.push_back(make_array_consumer(follow.plan, header, static_cast<long long>(block.count),
                                          arrays, stage ? stage->stage.get() : nullptr));
  block.first = 0;  // the arrays hold this batch alone
  const engine_choice choice{1, block.count};
  for (block_consumer& consumer : consumers) {
    if (consumer.start) {
      consumer.start(choice, 1);
    }
  }
  for (block_consumer& consumer : consumers) {
    consumer.process(block, 0, 0);
  }
  for (block_consumer& consumer : consumers) {
    if (consumer.deliver) {
      consumer.deliver(0);
    }
  }
  finish_arrays(arrays, block.count);
}

// Waits at most seconds for new records, the interpreter's lock let go
// meanwhile: (ok, warnings, (ended, columns, time, values)), columns (names,
// units, channels) once the header is read and None before, time None where
// no record came; or (False, warnings, failure).
py::tuple follow_next(python_follow& follow, const python_follow_request& asked, double seconds) {
  py::object columns = py::none();
  py::object time = py::none();
  py::object values = py::none();
  record_arrays arrays;
  try {
    follow_batch batch;
    {
      const py::gil_scoped_release release;
      follow_end end = follow_end::none;
      if (!follow.planned && !follow.ended) {
        if (await_follow_header(follow.session, seconds, end)) {
          plan_columns(follow, asked);
        }
        follow.ended = end != follow_end::none;
      }
      if (follow.planned && !follow.ended) {
        batch = next_follow_batch(follow.session, seconds, sink_of(follow));
        follow.ended = batch.end != follow_end::none;
        if (batch.block.count > 0) {
          store_batch(follow, batch.block, asked.raw, arrays);
        }
      }
    }
    if (follow.planned) {
      py::list names;
      py::list units;
      py::list channels;
      for (const plan_column& column : follow.plan.columns) {
        names.append(py::bytes(column.name));
        units.append(py::bytes(column.units));
        channels.append(column.channel);
      }
      columns = py::make_tuple(names, units, channels);
    }
    if (arrays.time.size() > 0) {
      const auto rows = static_cast<py::ssize_t>(arrays.time.size());
      const auto width = static_cast<py::ssize_t>(arrays.columns);
      time = py::array_t<std::int64_t>(rows, arrays.time.data());
      values = asked.raw
                   ? py::object(py::array_t<std::uint16_t>({rows, width}, arrays.counts.data()))
                   : py::object(py::array_t<double>({rows, width}, arrays.values.data()));
    }
  } catch (const run_failure& failure) {
    follow.ended = true;
    return py::make_tuple(false, take_warnings(follow), failure_of(failure));
  }
  return py::make_tuple(true, take_warnings(follow),
                        py::make_tuple(follow.ended, columns, time, values));
}

}  // namespace

void add_follow_module(py::module_& m) {
  py::class_<python_follow_request>(m, "FollowRequest")
      .def(py::init<>())
      .def_readwrite("path", &python_follow_request::path)
      .def_readwrite("calibration", &python_follow_request::calibration)
      .def_readwrite("subsystems", &python_follow_request::subsystems)
      .def_readwrite("pick", &python_follow_request::pick)
      .def_readwrite("raw", &python_follow_request::raw)
      .def_readwrite("window", &python_follow_request::window)
      .def_readwrite("until", &python_follow_request::until)
      .def_readwrite("idle", &python_follow_request::idle)
      .def_readwrite("poll", &python_follow_request::poll);
  py::class_<python_follow, std::shared_ptr<python_follow>>(m, "Follow");
  m.def("follow_open", &follow_open);
  m.def("follow_next", &follow_next);
  m.def("follow_seconds", [](const std::string& text, const std::string& option) {
    return parse_follow_seconds(text, option.c_str());
  });
}

}  // namespace kalvero
