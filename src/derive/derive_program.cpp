/*
 * Turns the expression trees of derived channels into a list of steps over numbered slots and runs
 * these over blocks of records, a chunk at a time. compile_derived first collects the channels the
 * trees read, because their number fixes where the later slots begin, then works out the history,
 * emits the steps and last maps temporaries onto shared arrays. start_derived sizes a state for
 * that one program. evaluate_derived points the slots at inputs, outputs and scratch, runs the
 * steps in order and leaves the prev values and last stamp in the state, so blocks must come in
 * record order.
 */
#include "derive/derive_program.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

namespace kalvero {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

inline double truth(bool b) {
  return b ? 1.0 : 0.0;
}

// A whole number's bits from first on, count of them; not a number where
// x, first or count is not such a number.
inline double bits_of(double x, double first, double count) {
  // The tests are written as negations so that not a number, which fails these comparisons, is
  // turned away too. They must come before the casts, since casting a double outside the integer's
  // range is undefined. With first 60, count may be at most 4.
  if (!(x >= 0.0 && x < 18446744073709551616.0) || !(first >= 0.0 && first <= 63.0) ||
      !(count >= 1.0 && count <= 64.0 - first)) {
    return not_a_number;
  }
  // A cast and back, not floor: the C library's floor is a call on plain x86-64.
  const std::uint64_t whole =
      x < 9223372036854775808.0
          ? static_cast<std::uint64_t>(x)
          : static_cast<std::uint64_t>(x - 9223372036854775808.0) | (std::uint64_t{1} << 63);
  const auto from = static_cast<unsigned>(first);
  const auto many = static_cast<unsigned>(count);
  if (static_cast<double>(whole) != x || static_cast<double>(from) != first ||
      static_cast<double>(many) != count) {
    return not_a_number;
  }
  std::uint64_t v = whole >> from;
  // Shifting a 64-bit number by 64 is undefined, and a count of 64 keeps every bit anyway. For
  // bits(44, 2, 3), 44 >> 2 is 11 and the mask 7 leaves 3.
  if (many < 64) {
    v &= (std::uint64_t{1} << many) - 1;
  }
  return static_cast<double>(v);
}

inline double lesser(double a, double b) {
  return std::isnan(a) || std::isnan(b) ? not_a_number : (b < a ? b : a);
}
inline double greater(double a, double b) {
  return std::isnan(a) || std::isnan(b) ? not_a_number : (b > a ? b : a);
}
// low is tested first, so it wins where the bounds cross: clamped(3, 5, 1) is 5. A comparison with
// not a number is false, so such an x comes back unchanged and such a bound does not limit.
inline double clamped(double x, double low, double high) {
  return x < low ? low : (x > high ? high : x);
}

// The kernels: one tight loop per step over a chunk, a constant argument
// read once.
template <typename F>
void unary(const derive_step& step, double* const* slots, std::size_t n, F f) {
  // The argument is read as a slot without a check: compile_node folds an operation on constants
  // alone, and prev, the one exception, has its own loop in run_step.
  double* out = slots[step.target];
  const double* a = slots[step.arguments[0].slot];
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = f(a[i]);
  }
}

template <typename F>
void binary(const derive_step& step, double* const* slots, std::size_t n, F f) {
  double* out = slots[step.target];
  const derive_argument& x = step.arguments[0];
  const derive_argument& y = step.arguments[1];
  if (x.constant) {
    const double a = x.value;
    const double* b = slots[y.slot];
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = f(a, b[i]);
    }
  } else if (y.constant) {
    const double* a = slots[x.slot];
    const double b = y.value;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = f(a[i], b);
    }
  } else {
    const double* a = slots[x.slot];
    const double* b = slots[y.slot];
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = f(a[i], b[i]);
    }
  }
}

// Three arguments are rare enough for a stride (0 for a constant) to do.
template <typename F>
void ternary(const derive_step& step, double* const* slots, std::size_t n, F f) {
  double* out = slots[step.target];
  const double* p[3];
  std::size_t stride[3];
  for (std::size_t k = 0; k < 3; ++k) {
    const derive_argument& argument = step.arguments[k];
    // A constant is read in place from the step, with stride 0 so that every row sees it: clamp(x,
    // 0, 10) has strides 1, 0, 0.
    p[k] = argument.constant ? &argument.value : slots[argument.slot];
    stride[k] = argument.constant ? 0 : 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = f(p[0][i * stride[0]], p[1][i * stride[1]], p[2][i * stride[2]]);
  }
}

// Fills the target slot's first n values from the step's arguments. n must be at least 1, since
// prev reads a[n - 1]; evaluate_derived's loop makes no empty chunk.
void run_step(const derive_step& step, double* const* slots, std::size_t n, derive_state& state) {
  if (step.kind == derive_step_kind::copy) {
    double* out = slots[step.target];
    const derive_argument& from = step.arguments[0];
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = from.constant ? from.value : slots[from.slot][i];
    }
    return;
  }
  using op = derive_operation;
  switch (step.operation) {
    case op::add:
      return binary(step, slots, n, [](double a, double b) { return a + b; });
    case op::subtract:
      return binary(step, slots, n, [](double a, double b) { return a - b; });
    case op::multiply:
      return binary(step, slots, n, [](double a, double b) { return a * b; });
    case op::divide:
      return binary(step, slots, n, [](double a, double b) { return a / b; });
    case op::power:
    case op::pow:
      return binary(step, slots, n, [](double a, double b) { return std::pow(a, b); });
    case op::negate:
      return unary(step, slots, n, [](double a) { return -a; });
    case op::less:
      return binary(step, slots, n, [](double a, double b) { return truth(a < b); });
    case op::less_equal:
      return binary(step, slots, n, [](double a, double b) { return truth(a <= b); });
    case op::greater:
      return binary(step, slots, n, [](double a, double b) { return truth(a > b); });
    case op::greater_equal:
      return binary(step, slots, n, [](double a, double b) { return truth(a >= b); });
    case op::equal:
      return binary(step, slots, n, [](double a, double b) { return truth(a == b); });
    case op::not_equal:
      return binary(step, slots, n, [](double a, double b) { return truth(a != b); });
    case op::logical_and:
      return binary(step, slots, n, [](double a, double b) { return truth(a != 0.0 && b != 0.0); });
    case op::logical_or:
      return binary(step, slots, n, [](double a, double b) { return truth(a != 0.0 || b != 0.0); });
    case op::logical_not:
      return unary(step, slots, n, [](double a) { return truth(a == 0.0); });
    // A condition that is not a number differs from 0 and so picks a. Both a and b are evaluated
    // for every row, whichever is picked.
    case op::choose:
      return ternary(step, slots, n, [](double c, double a, double b) { return c != 0.0 ? a : b; });
    case op::abs:
      return unary(step, slots, n, [](double a) { return std::fabs(a); });
    case op::sqrt:
      return unary(step, slots, n, [](double a) { return std::sqrt(a); });
    case op::exp:
      return unary(step, slots, n, [](double a) { return std::exp(a); });
    case op::ln:
      return unary(step, slots, n, [](double a) { return std::log(a); });
    case op::log10:
      return unary(step, slots, n, [](double a) { return std::log10(a); });
    case op::sin:
      return unary(step, slots, n, [](double a) { return std::sin(a); });
    case op::cos:
      return unary(step, slots, n, [](double a) { return std::cos(a); });
    case op::tan:
      return unary(step, slots, n, [](double a) { return std::tan(a); });
    case op::asin:
      return unary(step, slots, n, [](double a) { return std::asin(a); });
    case op::acos:
      return unary(step, slots, n, [](double a) { return std::acos(a); });
    case op::atan:
      return unary(step, slots, n, [](double a) { return std::atan(a); });
    case op::atan2:
      return binary(step, slots, n, [](double a, double b) { return std::atan2(a, b); });
    case op::hypot:
      return binary(step, slots, n, [](double a, double b) { return std::hypot(a, b); });
    case op::min:
      return binary(step, slots, n, lesser);
    case op::max:
      return binary(step, slots, n, greater);
    case op::floor:
      return unary(step, slots, n, [](double a) { return std::floor(a); });
    case op::ceil:
      return unary(step, slots, n, [](double a) { return std::ceil(a); });
    case op::round:
      return unary(step, slots, n, [](double a) { return std::round(a); });
    case op::clamp:
      return ternary(step, slots, n, clamped);
    case op::bits:
      return ternary(step, slots, n, bits_of);
    // Shifts the argument by one row and keeps its last value for the next chunk: with carried 2
    // and a holding 5, 7, 9, out becomes 2, 5, 7 and carried 9. out and a must be different
    // arrays, or the first value written would spread down the chunk.
    case op::prev: {
      double* out = slots[step.target];
      const derive_argument& from = step.arguments[0];
      double& carried = state.carried[step.carried];
      if (from.constant) {
        // prev of a constant: only the first record ever has none before it.
        for (std::size_t i = 0; i < n; ++i) {
          out[i] = i == 0 ? carried : from.value;
        }
        carried = from.value;
        return;
      }
      const double* a = slots[from.slot];
      out[0] = carried;
      for (std::size_t i = 1; i < n; ++i) {
        out[i] = a[i - 1];
      }
      carried = a[n - 1];
      return;
    }
  }
}

// Turns the tree into steps: each distinct operation on the same arguments
// once, constants folded, then the steps' values given as few arrays as
// their lives allow.
struct compiler {
  const derive_definitions& definitions;
  derive_program& program;
  std::map<std::size_t, std::uint32_t> values;  // by column
  std::map<std::size_t, std::uint32_t> counts;
  std::vector<bool> compiled;
  std::map<std::vector<std::uint64_t>, derive_argument> made;
  // While steps are made this is the next free slot number; compile_derived then subtracts the
  // first temporary slot, and allocate reads it as a count.
  std::uint32_t next_temporary = 0;
  std::vector<std::size_t> depth_of;  // per node, SIZE_MAX: not known yet

  static derive_argument constant(double v) {
    derive_argument a;
    a.constant = true;
    a.value = v;
    return a;
  }
  static derive_argument slot(std::uint32_t s) {
    derive_argument a;
    a.slot = s;
    return a;
  }

  // Does not follow references to other derived channels, since compile_derived calls it for each
  // channel's own root. All these calls must come before the first compile_node, because every new
  // channel moves the slots that follow.
  void find_channels(std::size_t node) {
    const derive_node& n = definitions.nodes[node];
    if (n.kind == derive_node_kind::channel_value && values.count(n.column) == 0) {
      values.emplace(n.column, static_cast<std::uint32_t>(program.value_channels.size()));
      program.value_channels.push_back(n.channel);
      program.value_columns.push_back(n.column);
    }
    if (n.kind == derive_node_kind::channel_count && counts.count(n.column) == 0) {
      counts.emplace(n.column, static_cast<std::uint32_t>(program.count_channels.size()));
      program.count_channels.push_back(n.channel);
      program.count_columns.push_back(n.column);
    }
    if (n.kind == derive_node_kind::seconds_since) {
      program.uses_seconds = true;
    }
    for (const std::size_t argument : n.arguments) {
      find_channels(argument);
    }
  }

  // Counts how many records back a node's value reaches: 1 for dt, one more for each prev around
  // it, the largest over its arguments. prev(prev(x)) - x gives 2, and so does prev(dt). The
  // recursion ends because the definitions have no cycle.
  std::size_t depth(std::size_t node) {
    if (depth_of[node] != SIZE_MAX) {
      return depth_of[node];
    }
    const derive_node& n = definitions.nodes[node];
    std::size_t d = 0;
    if (n.kind == derive_node_kind::seconds_since) {
      d = 1;
    } else if (n.kind == derive_node_kind::derived) {
      d = depth(definitions.channels[n.derived].root);
    } else if (n.kind == derive_node_kind::operation) {
      for (const std::size_t argument : n.arguments) {
        d = std::max(d, depth(argument));
      }
      if (n.operation == derive_operation::prev) {
        ++d;
      }
    }
    depth_of[node] = d;
    return d;
  }

  // Returns where the node's value will be found, a constant or a slot, after adding the steps
  // that compute it. Arguments are compiled first, so each step stands after those it reads.
  derive_argument compile_node(std::size_t node) {
    const derive_node& n = definitions.nodes[node];
    switch (n.kind) {
      case derive_node_kind::number:
        return constant(n.number);
      case derive_node_kind::channel_value:
        return slot(program.value_slot(values.at(n.column)));
      case derive_node_kind::channel_count:
        return slot(program.count_slot(counts.at(n.column)));
      case derive_node_kind::seconds_since:
        return slot(program.seconds_slot());
      case derive_node_kind::derived:
        compile_channel(n.derived);
        return slot(static_cast<std::uint32_t>(n.derived));
      case derive_node_kind::operation:
        break;
    }
    derive_step step;
    step.operation = n.operation;
    step.arity = static_cast<std::uint8_t>(n.arguments.size());
    bool all_constant = true;
    // Identifies a result by its operation and arguments. Constants go in by their bits, which
    // keeps 0.0 and -0.0 apart and lets a not a number match itself; compared as doubles, it would
    // break the map's ordering. Argument order counts: a + b and b + a are two steps.
    std::vector<std::uint64_t> key{static_cast<std::uint64_t>(n.operation)};
    for (std::size_t k = 0; k < n.arguments.size(); ++k) {
      step.arguments[k] = compile_node(n.arguments[k]);
      all_constant = all_constant && step.arguments[k].constant;
      key.push_back(step.arguments[k].constant ? 1 : 0);
      key.push_back(step.arguments[k].constant
                        ? std::bit_cast<std::uint64_t>(step.arguments[k].value)
                        : step.arguments[k].slot);
    }
    // x^k for a small whole k is x multiplied by itself, left to right: the
    // C library's pow costs as much as all the rest of a Steinhart-Hart line.
    if (n.operation == derive_operation::power && step.arguments[1].constant &&
        step.arguments[1].value >= 2.0 && step.arguments[1].value <= power_by_products &&
        step.arguments[1].value == std::floor(step.arguments[1].value)) {
      // x^3 becomes t = x * x, then t * x. Through emit the products are shared, so x^2 elsewhere
      // reuses t, and a constant x folds to a constant.
      derive_argument product = step.arguments[0];
      for (int k = 2; k <= static_cast<int>(step.arguments[1].value); ++k) {
        product = emit(derive_operation::multiply, {product, step.arguments[0]});
      }
      return product;
    }
    // Folding runs the same code as a step, so the number is the one a step would give. prev is
    // left out because prev of a constant is still not a number at the first record.
    if (all_constant && n.operation != derive_operation::prev) {
      return constant(apply_derive_operation(n.operation, step.arguments[0].value,
                                             step.arguments[1].value, step.arguments[2].value));
    }
    if (const auto found = made.find(key); found != made.end()) {
      return found->second;
    }
    // Reached only when no equal prev was made before, so two uses of prev(x) share one step and
    // one place in the carried state.
    if (n.operation == derive_operation::prev) {
      step.carried = static_cast<std::uint32_t>(program.carried++);
    }
    step.target = next_temporary++;
    program.steps.push_back(step);
    made.emplace(key, slot(step.target));
    return slot(step.target);
  }

  // Adds a two-argument step that has no node of its own. The key has the same form as in
  // compile_node, so x * x as written and x^2 become one step.
  derive_argument emit(derive_operation operation, std::array<derive_argument, 2> arguments) {
    derive_step step;
    step.operation = operation;
    step.arity = 2;
    if (arguments[0].constant && arguments[1].constant) {
      return constant(apply_derive_operation(operation, arguments[0].value, arguments[1].value));
    }
    std::vector<std::uint64_t> key{static_cast<std::uint64_t>(operation)};
    for (std::size_t k = 0; k < 2; ++k) {
      step.arguments[k] = arguments[k];
      key.push_back(arguments[k].constant ? 1 : 0);
      key.push_back(arguments[k].constant ? std::bit_cast<std::uint64_t>(arguments[k].value)
                                          : arguments[k].slot);
    }
    if (const auto found = made.find(key); found != made.end()) {
      return found->second;
    }
    step.target = next_temporary++;
    program.steps.push_back(step);
    made.emplace(key, slot(step.target));
    return slot(step.target);
  }

  void compile_channel(std::size_t k) {
    if (compiled[k]) {
      return;
    }
    const std::size_t steps_before = program.steps.size();
    const derive_argument result = compile_node(definitions.channels[k].root);
    const auto output = static_cast<std::uint32_t>(k);
    // The last step made for this channel writes straight into its column.
    if (!result.constant && program.steps.size() > steps_before &&
        program.steps.back().target == result.slot && result.slot >= program.first_temporary()) {
      // The result is a temporary here. For a channel that only names another one, the last target
      // may also equal the result, but that slot is the other channel's output and must not be
      // taken. No step reads the old number yet, but made may hold it and is redirected, or a
      // later match would read a slot nothing writes.
      program.steps.back().target = output;
      for (auto& [key, argument] : made) {
        if (!argument.constant && argument.slot == result.slot) {
          argument.slot = output;
        }
      }
    } else {
      derive_step copy;
      copy.kind = derive_step_kind::copy;
      copy.target = output;
      copy.arity = 1;
      copy.arguments[0] = result;
      program.steps.push_back(copy);
    }
    compiled[k] = true;
  }

  // Maps virtual temporaries onto shared arrays in one pass over the steps, after finding each
  // value's last reader. x^5 makes three temporaries and then its output: the first takes array 0,
  // the second array 1, and the third array 0 again, free since the second was computed, so two
  // arrays do.
  void allocate() {
    const std::uint32_t first = program.first_temporary();
    std::vector<std::size_t> last_use(next_temporary, SIZE_MAX);
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
      for (std::size_t k = 0; k < program.steps[s].arity; ++k) {
        const derive_argument& a = program.steps[s].arguments[k];
        if (!a.constant && a.slot >= first) {
          last_use[a.slot - first] = s;
        }
      }
    }
    std::vector<std::uint32_t> physical(next_temporary, 0);
    std::vector<std::uint32_t> free;
    std::uint32_t used = 0;
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
      derive_step& step = program.steps[s];
      for (std::size_t k = 0; k < step.arity; ++k) {
        derive_argument& a = step.arguments[k];
        if (!a.constant && a.slot >= first) {
          a.slot = first + physical[a.slot - first];
        }
      }
      // The target is taken before the arguments are let go, so that no step
      // writes the array it reads (prev reads behind where it writes).
      if (step.target >= first) {
        const std::uint32_t virtual_slot = step.target - first;
        std::uint32_t p;
        if (free.empty()) {
          p = used++;
        } else {
          p = free.back();
          free.pop_back();
        }
        physical[virtual_slot] = p;
        step.target = first + p;
        if (last_use[virtual_slot] == SIZE_MAX) {
          free.push_back(p);
        }
      }
      for (std::size_t k = 0; k < step.arity; ++k) {
        const derive_argument& a = step.arguments[k];
        if (!a.constant && a.slot >= first) {
          // Found by its physical array: free it where this is its value's last use.
          for (std::uint32_t v = 0; v < next_temporary; ++v) {
            // The search in free keeps an array from being listed twice where a step reads one
            // value in two places, as t * t does; two later values would otherwise share it.
            if (last_use[v] == s && physical[v] == a.slot - first &&
                std::find(free.begin(), free.end(), a.slot - first) == free.end()) {
              free.push_back(a.slot - first);
            }
          }
        }
      }
    }
    program.temporaries = used;
  }
};

}  // namespace

// Runs a step of one row with a, b and c in slots 0 to 2 and the result in slot 3. prev gives not
// a number here, as its carried value starts so.
double apply_derive_operation(derive_operation operation, double a, double b, double c) {
  derive_step step;
  step.operation = operation;
  step.target = 3;
  double values[4] = {a, b, c, 0.0};
  double* slots[4] = {&values[0], &values[1], &values[2], &values[3]};
  for (std::uint32_t k = 0; k < 3; ++k) {
    step.arguments[k].slot = k;
  }
  derive_state state;
  state.carried.assign(1, not_a_number);
  run_step(step, slots, 1, state);
  return values[3];
}

derive_program compile_derived(const derive_definitions& definitions) {
  derive_program program;
  program.outputs = definitions.channels.size();
  compiler c{definitions, program, {}, {}, {}, {}, 0, {}};
  for (const derived_channel& channel : definitions.channels) {
    c.find_channels(channel.root);
  }
  c.compiled.assign(program.outputs, false);
  c.depth_of.assign(definitions.nodes.size(), SIZE_MAX);
  c.next_temporary = program.first_temporary();
  for (std::size_t k = 0; k < program.outputs; ++k) {
    program.history = std::max(program.history, c.depth(definitions.channels[k].root));
  }
  for (std::size_t k = 0; k < program.outputs; ++k) {
    c.compile_channel(k);
  }
  // Virtual temporaries were numbered from the first temporary slot on.
  c.next_temporary -= program.first_temporary();
  c.allocate();
  return program;
}

derive_state start_derived(const derive_program& program) {
  derive_state state;
  state.carried.assign(program.carried, not_a_number);
  // One array of derive_chunk doubles each for values, counts, dt and temporaries; outputs need
  // none, as they are written in place. Two values, one count and three temporaries make 2 + 1 + 1
  // + 3 = 7 arrays.
  const std::size_t arrays =
      program.value_channels.size() + program.count_channels.size() + 1 + program.temporaries;
  state.scratch.assign(arrays * derive_chunk, 0.0);
  state.slots.assign(program.first_temporary() + program.temporaries, nullptr);
  return state;
}

void evaluate_derived(const derive_program& program, const derive_input& input,
                      std::span<double* const> outputs, derive_state& state) {
  double* const scratch = state.scratch.data();
  double** const slots = state.slots.data();
  const std::size_t value_count = program.value_channels.size();
  const std::size_t count_count = program.count_channels.size();
  // scratch holds the values, then the counts, then dt, then the temporaries, as start_derived
  // counted them. The pointers are set at each call, so a state that was copied does not point
  // into another's scratch.
  double* const seconds = scratch + (value_count + count_count) * derive_chunk;
  for (std::size_t t = 0; t < program.temporaries; ++t) {
    slots[program.first_temporary() + t] = seconds + (1 + t) * derive_chunk;
  }
  slots[program.seconds_slot()] = seconds;
  for (std::size_t start = 0; start < input.count; start += derive_chunk) {
    // 2500 records run as chunks of 1024, 1024 and 452. A count of 0 runs none and leaves the
    // state as it was.
    const std::size_t n = std::min(derive_chunk, input.count - start);
    for (std::size_t k = 0; k < program.outputs; ++k) {
      slots[k] = outputs[k] + start;
    }
    for (std::size_t k = 0; k < value_count; ++k) {
      const double* from = input.values[k] + start * input.value_stride;
      // Values already side by side are read where they are. The cast only fits the slot type: no
      // step has a value slot as its target.
      if (input.value_stride == 1) {
        slots[program.value_slot(k)] = const_cast<double*>(from);
      } else {
        double* to = scratch + k * derive_chunk;
        for (std::size_t i = 0; i < n; ++i) {
          to[i] = from[i * input.value_stride];
        }
        slots[program.value_slot(k)] = to;
      }
    }
    for (std::size_t k = 0; k < count_count; ++k) {
      const std::uint16_t* from = input.counts[k] + start * input.count_stride;
      double* to = scratch + (value_count + k) * derive_chunk;
      for (std::size_t i = 0; i < n; ++i) {
        to[i] = from[i * input.count_stride];
      }
      slots[program.count_slot(k)] = to;
    }
    // The sum is made in 64 bits and cut to 32, so stamps wrap: first stamp 4294967290 with
    // interval 10 gives 10234 for the chunk at record 1024.
    const auto chunk_stamp =
        static_cast<std::uint32_t>(input.first_stamp + start * std::uint64_t{input.interval});
    if (program.uses_seconds) {
      // Unsigned subtraction gives the right gap across the wrap: 4 after 4294967290 is 10. Only
      // the first row needs the previous stamp, which may belong to an earlier block; within a
      // chunk stamps differ by the interval.
      seconds[0] =
          state.has_previous
              ? static_cast<double>(static_cast<std::uint32_t>(chunk_stamp - state.previous_stamp))
              : not_a_number;
      for (std::size_t i = 1; i < n; ++i) {
        seconds[i] = input.interval;
      }
    }
    for (const derive_step& step : program.steps) {
      run_step(step, slots, n, state);
    }
    state.has_previous = true;
    state.previous_stamp =
        static_cast<std::uint32_t>(chunk_stamp + (n - 1) * std::uint64_t{input.interval});
  }
}

}  // namespace kalvero
