#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "limits/limits_file.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "plan/time_window.hpp"
#include "stats/statistics_pass.hpp"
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
  std::size_t column = 0;  // of the plan
  std::uint16_t count = 0;
  double value = 0;  // the count's value
  limit_class from = limit_class::normal;
  limit_class to = limit_class::normal;
  std::string bound;  // the bound crossed, as the limits file writes it
};

// What each limited column did: the records in each class (as counted, after
// the persistence), and the longest run of records out of limits.
struct column_limit_tally {
  std::size_t column = 0;
  std::array<std::uint64_t, 5> records{};
  std::uint64_t longest_out = 0;
};

struct limit_results {
  std::vector<limit_event> events;  // in time order
  std::vector<column_limit_tally> columns;
  bool red = false;  // a value reached a red class
  int error = 0;     // errno of a read error that ended the records
};

// A limit check that rides on another pass over the same records (the
// conversion's, the summary's) or makes its own: the workers class each
// block's values and give each column's runs of one class; the runs follow
// the records in order as the blocks are delivered. Stays where it is made
// (its consumers point into it).
struct limit_pass;
struct limit_pass_deleter {
  void operator()(limit_pass* pass) const;
};
using limit_pass_handle = std::unique_ptr<limit_pass, limit_pass_deleter>;

// The check of the plan's limited columns over the records of range.
limit_pass_handle start_limit_pass(const accepted_input& accepted, const column_plan& plan,
                                   const time_window& window, const record_range& range,
                                   const limits_table& limits);

// Its consumer for blocks of at most block_records records.
block_consumer limit_consumer(limit_pass& pass, std::size_t block_records);

// Its rider on the values of the summary's pass, for blocks of at most
// block_records records: the values are classed as they are measured.
value_rider limit_value_rider(limit_pass& pass, std::size_t block_records);

// What the check found, once the pass has delivered every block.
limit_results finish_limit_pass(limit_pass& pass);

// "Channel NN of limits file FILE is not in file NAME." for each channel the
// limits file limits and the input does not hold, in channel order.
void warn_of_limited_channels_missing(const limits_table& limits, const std::string& limits_file,
                                      const std::string& input_file, const accepted_input& input,
                                      const warning_sink& warnings);

// Checks the limited columns of the plan over the records of range, in a
// pass of its own.
limit_results check_limits(std::FILE* input, const accepted_input& accepted,
                           const column_plan& plan, const time_window& window,
                           const record_range& range, const limits_table& limits,
                           const pipeline_options& options);

// The same with the limits read from a limits file first (load_limits).
limit_results check_limits_file(std::FILE* input, const accepted_input& accepted,
                                const column_plan& plan, const time_window& window,
                                const record_range& range, const std::string& limits_file,
                                const pipeline_options& options);

}  // namespace kalvero
