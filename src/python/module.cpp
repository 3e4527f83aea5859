// The Python front end over the converter's library: the same calibration
// loader, column plan, header checks and record reader as the command line;
// only the sink differs (arrays instead of CSV text).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "cli/run.hpp"
#include "csv/column_plan.hpp"
#include "csv/time_text.hpp"
#include "pipeline/record_arrays.hpp"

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
  std::vector<std::string> warnings;  // in order, each without its newline
};

// A failure of the run, as the Python side raises it.
struct read_failure {
  std::string message;  // the command line's text, without its newline
  int error_number = 0;
  std::string file;
  bool bad_argument = false;  // a picked channel the file does not hold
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

py::tuple read_file(const std::string& path, const std::vector<std::string>& subsystems,
                    const std::string& calibration, const std::string& pick, bool picked,
                    std::int64_t begin, std::int64_t end, bool raw, bool check_length,
                    std::size_t threads) {
  auto result = std::make_unique<read_result>();
  read_failure failure;
  bool failed = false;
  {
    py::gil_scoped_release release;
    try {
      const warning_sink collect = [&result](const std::string& line) {
        result->warnings.push_back(without_newline(line));
      };
      channel_table table;
      load_calibration(calibration, subsystems, table, collect);
      const file_handle input = open_input_file(path);
      const wod_header header = accept_wod_header(input.get(), path, check_length, collect);
      column_choice choice;
      choice.raw = raw;
      if (picked) {
        choice.pick_all = false;
        parse_pick_list(pick, choice.picked);  // checked by the caller
      }
      column_plan plan;
      try {
        plan = make_column_plan(header, table, collect, choice, path);
      } catch (const run_failure& e) {
        failure.bad_argument = true;
        throw;
      }
      time_window window;
      window.begin = begin;
      window.end = end;
      pipeline_options options;
      options.threads = threads;
      const int error =
          read_record_arrays(input.get(), header, plan, window, options, result->arrays);
      if (error != 0) {
        errno = error;
        throw input_read_failure(path);
      }
      for (const plan_column& column : plan.columns) {
        result->names.push_back(column.name);
        result->units.push_back(column.units);
        result->channels.push_back(column.channel);
      }
      result->start = header.start_time;
      result->end = header.end_time;
      result->raw = raw;
    } catch (const run_failure& e) {
      failed = true;
      failure.message = without_newline(e.what());
      failure.error_number = e.error_number;
      failure.file = e.file;
    }
  }
  py::list warnings;
  for (const std::string& line : result->warnings) {
    warnings.append(py::bytes(line));
  }
  if (failed) {
    return py::make_tuple(false, warnings,
                          py::make_tuple(failure.message, failure.error_number,
                                         py::bytes(failure.file), failure.bad_argument));
  }
  const auto rows = static_cast<py::ssize_t>(result->arrays.time.size());
  const auto columns = static_cast<py::ssize_t>(result->arrays.columns);
  py::array time = take_array(std::move(result->arrays.time), {rows});
  py::array values = raw ? take_array(std::move(result->arrays.counts), {rows, columns})
                         : take_array(std::move(result->arrays.values), {rows, columns});
  py::list names;
  py::list units;
  for (std::size_t i = 0; i < result->names.size(); ++i) {
    names.append(py::bytes(result->names[i]));
    units.append(py::bytes(result->units[i]));
  }
  std::vector<std::uint8_t> channels = result->channels;
  py::array_t<std::uint8_t> channel_array(static_cast<py::ssize_t>(channels.size()));
  std::copy(channels.begin(), channels.end(), channel_array.mutable_data());
  return py::make_tuple(
      true, warnings,
      py::make_tuple(time, values, names, units, channel_array, result->start, result->end));
}

// The command line's own rules for a --pick list and a --begin/--end time.
bool check_pick_list(const std::string& text) {
  std::vector<picked_range> picked;
  return parse_pick_list(text, picked);
}

py::object parse_time(const std::string& text) {
  std::int64_t seconds = 0;
  if (!parse_time_argument(text, seconds)) {
    return py::none();
  }
  return py::int_(seconds);
}

}  // namespace
}  // namespace kalvero

PYBIND11_MODULE(_kalvero, m) {
  m.doc() = "The converter's library, as kalvero.read uses it.";
  m.def("read_file", &kalvero::read_file);
  m.def("check_pick_list", &kalvero::check_pick_list);
  m.def("parse_time", &kalvero::parse_time);
  m.attr("max_threads") = kalvero::max_threads;
  m.attr("max_subsystems") = kalvero::max_subsystems;
}
