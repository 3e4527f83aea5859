#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "derive/derive_file.hpp"

namespace kalvero {

// The values a program's steps work on at once: a few arrays of them stay in
// a core's cache.
inline constexpr std::size_t derive_chunk = 1024;

// x^k with k a whole number from 2 to this is x multiplied by itself k - 1
// times, left to right; any other power is the C library's pow.
inline constexpr double power_by_products = 8.0;

// What a step reads: a slot's values, or one number for all.
struct derive_argument {
  bool constant = false;
  std::uint32_t slot = 0;
  double value = 0.0;
};

enum class derive_step_kind : std::uint8_t { operation, copy };

struct derive_step {
  derive_step_kind kind = derive_step_kind::operation;
  derive_operation operation = derive_operation::add;
  std::uint32_t target = 0;
  std::uint8_t arity = 0;
  std::array<derive_argument, 3> arguments{};
  std::uint32_t carried = 0;  // prev: its place in the carried state
};

// The derived channels as a list of steps over chunks of values, in the
// order written; every operation is IEEE's, rounded at each step. Slots are
// numbered: the outputs (one a derived channel, in the file's order), the
// channels' values, their counts, dt, then the steps' own.
struct derive_program {
  std::size_t outputs = 0;
  std::vector<std::uint8_t> value_channels;  // the channels whose values it reads
  std::vector<std::uint8_t> count_channels;  // whose counts (raw)
  // The same as columns of the channel names' list (a channel repeated in a
  // header is two).
  std::vector<std::size_t> value_columns;
  std::vector<std::size_t> count_columns;
  std::vector<derive_step> steps;
  std::size_t temporaries = 0;
  std::size_t carried = 0;  // prev steps
  bool uses_seconds = false;
  // The records before a block that a fresh state must be shown for every
  // prev and dt of the block's first record to see the record it names.
  std::size_t history = 0;

  std::uint32_t value_slot(std::size_t k) const { return static_cast<std::uint32_t>(outputs + k); }
  std::uint32_t count_slot(std::size_t k) const {
    return static_cast<std::uint32_t>(outputs + value_channels.size() + k);
  }
  std::uint32_t seconds_slot() const {
    return static_cast<std::uint32_t>(outputs + value_channels.size() + count_channels.size());
  }
  std::uint32_t first_temporary() const { return seconds_slot() + 1; }
};

derive_program compile_derived(const derive_definitions& definitions);

// One operation on one value each, as every step does it.
double apply_derive_operation(derive_operation operation, double a, double b = 0.0, double c = 0.0);

// What evaluation carries from one block to the next: the previous record's
// value of each prev's argument and its stamp, and the working arrays.
struct derive_state {
  std::vector<double> carried;
  bool has_previous = false;
  std::uint32_t previous_stamp = 0;
  std::vector<double> scratch;
  std::vector<double*> slots;
};

// No record seen yet: every prev and dt of the first record is not a number.
derive_state start_derived(const derive_program& program);

// One block of consecutive records: the values of program.value_channels and
// the counts of program.count_channels, row r's at r * stride, and the stamps,
// which follow by the interval (modulo 2^32).
struct derive_input {
  std::size_t count = 0;
  std::span<const double* const> values;
  std::size_t value_stride = 1;
  std::span<const std::uint16_t* const> counts;
  std::size_t count_stride = 1;
  std::uint32_t first_stamp = 0;
  std::uint32_t interval = 0;
};

// Each derived channel's values of the block into outputs[k][0..count),
// carrying the state on to the next block.
void evaluate_derived(const derive_program& program, const derive_input& input,
                      std::span<double* const> outputs, derive_state& state);

}  // namespace kalvero
