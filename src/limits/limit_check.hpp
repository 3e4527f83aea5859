#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "limits/limits_file.hpp"
#include "pipeline/record_pipeline.hpp"
#include "pipeline/value_riders.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {

enum class limit_class : std::uint8_t { normal, yellow_low, yellow_high, red_low, red_high };

// "NORMAL", "YELLOW_LOW", ...
const char* limit_class_name(limit_class c);

// The class of a value: red before yellow; a value equal to a bound is inside it.
limit_class class_of(const channel_limits& limits, double value);

// A change of a column's class, once persistence values in a row hold it.
struct limit_event {
  std::int32_t time = 0;
  std::uint32_t column = 0;  // of the plan
  std::uint16_t count = 0;
  limit_class from = limit_class::normal;
  limit_class to = limit_class::normal;
  std::int8_t bound = -1;  // the bound crossed (a limit_bound), -1: none
  double value = 0;        // the count's calibrated value
};

// What each limited column did: the records in each class (as counted, after
// the persistence), and the longest run of records out of limits.
struct column_limit_tally {
  std::size_t column = 0;
  std::array<std::uint64_t, 5> records{};
  std::uint64_t longest_out = 0;
};

struct limit_results {
  std::vector<column_limit_tally> columns;  // the limited columns, in plan order
  std::uint64_t events = 0;
  bool red = false;  // a value reached a red class
};

// Each block's events, in record order (ties in column order), as the
// blocks are delivered; false stops the reading.
using limit_event_sink = std::function<bool(const limit_event* events, std::size_t count)>;

// A limit check that rides on another pass over the same records (the rows',
// the statistics'): the workers class each block's values and give each
// column's runs of one class; the runs follow the records in order as the
// blocks are delivered, and the events go to the sink. Stays where it is
// made (its consumers point into it).
struct limit_pass;
struct limit_pass_deleter {
  void operator()(limit_pass* pass) const;
};
using limit_pass_handle = std::unique_ptr<limit_pass, limit_pass_deleter>;

// The check of the plan's limited columns (the plan and limits must outlive it).
limit_pass_handle start_limit_pass(const wod_header& header, const column_plan& plan,
                                   const limits_table& limits, limit_event_sink events);

// Whether it checks any column: with none, it need not ride.
bool checks_any_column(const limit_pass& pass);

// The events' lines, made by the workers that find the events: the most a
// line of a column of the plan takes, an event's line written at out (its
// end returned; called on any worker), and the lines of each block in
// order as the blocks are delivered (false stops the reading).
struct limit_event_lines {
  std::function<std::size_t(std::uint32_t column)> room;
  std::function<char*(char* out, const limit_event& event)> write;
  std::function<bool(const char* text, std::size_t size)> lines;
};

// Before the pass: each block's lines go to lines.lines, before its events
// go to the sink (which may then be empty).
void make_event_lines(limit_pass& pass, limit_event_lines lines);

// Its consumer of blocks of counts.
block_consumer limit_consumer(limit_pass& pass);

// Its rider on the values of a statistics pass: the values are classed as
// they are measured.
value_rider limit_value_rider(limit_pass& pass);

// What the check found, once the pass has delivered every block.
limit_results finish_limit_pass(limit_pass& pass);

// The bound an event's text names: as the limits file writes it, or empty.
const std::string& event_bound_text(const limits_table& limits, const column_plan& plan,
                                    const limit_event& event);

// "Channel NN of limits file FILE is not in file NAME." for each channel the
// limits file limits and the input does not hold, and "Channel NN of limits
// file FILE is not among the picked columns: not checked." for each one it
// holds that --pick leaves out, in channel order.
void warn_of_limited_channels_missing(const limits_table& limits, const std::string& limits_file,
                                      const std::string& input_file, const accepted_input& input,
                                      const column_plan& plan, const warning_sink& warnings);

}  // namespace kalvero
