/*
 * Checks derived channels from their text to their values. A text is parsed into definitions,
 * compiled into a program, and evaluated over blocks of records, with a derive_state carried from
 * each block to the next; blocks must follow record order because prev and dt look back through
 * that state. The values are compared exactly with functions written by hand, with
 * reference_walk's recursive reading of the same parsed tree, and, for random expressions, with
 * closures built along with the text. Faulty texts are checked by their full messages, line and
 * column included.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "derive/derive_file.hpp"
#include "derive/derive_program.hpp"

namespace kalvero {
namespace {

// The value where there is none, as for prev at the first record. It is unequal to itself, so
// results are compared through same_value.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// A few records of five channels, their values and counts, stamps by 4 s.
constexpr std::size_t records = 8;
// Record r is stamped first_stamp + r * interval, so the last of the eight, record 7, is at 1000 +
// 28 = 1028.
constexpr std::uint32_t first_stamp = 1000;
constexpr std::uint32_t interval = 4;

// Values and counts are separate tables, not computed from each other. Both need one entry for
// each of the records, because evaluation reads them through bare pointers.
struct fixture_channel {
  std::uint8_t number;
  const char* name;  // as the calibration names it
  std::vector<double> values;
  std::vector<std::uint16_t> counts;
};

// The channels live in a function's static, so references and pointers into them stay good for the
// whole program. The values include zeros of both signs, negatives, an infinity and a NaN, which
// the cases rely on.
const std::vector<fixture_channel>& fixture_channels() {
  static const std::vector<fixture_channel> channels = {
      {0x10,
       "BUS VOLTAGE",
       {28.0, 28.5, 27.9, 0.0, -1.5, nan_value, inf_value, 28.25},
       {100, 101, 99, 0, 3, 7, 65535, 102}},
      {0x11,
       "BUS CURRENT",
       {1.5, 2.0, 0.0, 3.25, 2.0, 1.0, 0.5, -0.0},
       {15, 20, 0, 32, 20, 10, 5, 0}},
      {0x12,
       "R PANEL",
       {10000, 12000, 9000.5, 15000, 1.0, 0.0, -5.0, 8000},
       {1000, 1200, 900, 1500, 1, 0, 2, 800}},
      {0x30,
       "STATUS",
       {0, 16, 31, 48, 65535, 4.5, -16, 17},
       {0x0000, 0x0010, 0x001F, 0x0030, 0xFFFF, 0x0004, 0x8010, 0x0011}},
      {0x31, "1ST", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  return channels;
}

const fixture_channel& channel_of(std::uint8_t number) {
  for (const fixture_channel& channel : fixture_channels()) {
    if (channel.number == number) {
      return channel;
    }
  }
  // A wrong number in a case stops the test here instead of reading some other channel's data.
  throw std::logic_error("no such fixture channel");
}

// Passes the names through a column plan, as safe_channel_names expects one. Expressions use the
// resulting forms, such as BUS_VOLTAGE for "BUS VOLTAGE" and c_1ST for "1ST".
std::vector<safe_channel_name> fixture_names() {
  column_plan plan;
  for (const fixture_channel& channel : fixture_channels()) {
    plan_column column;
    column.channel = channel.number;
    column.name = channel.name;
    plan.columns.push_back(column);
  }
  return safe_channel_names(plan);
}

// The file name given here opens each message that derive_errors expects.
derive_definitions parse(const std::string& text) {
  return parse_derive_text(text, "d.txt", fixture_names());
}

// Equality without tolerance: any NaN matches any other, and 0.0 does not match -0.0. An expected
// value must therefore be computed with the same operations in the same order.
bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// The derived values of records first..last-1, evaluated in blocks of the
// given sizes in turn (the last repeated), with the state carried.
std::vector<std::vector<double>> evaluate_in_blocks(const derive_program& program,
                                                    std::size_t first, std::size_t last,
                                                    const std::vector<std::size_t>& sizes,
                                                    derive_state state) {
  // One growing column for each output. The state came in by value, so a caller's state is
  // unchanged and can be used again.
  std::vector<std::vector<double>> columns(program.outputs);
  std::size_t which = 0;
  for (std::size_t at = first; at < last;) {
    // Takes the next size, or the last one again when the list is used up, cut to what is left:
    // {5, 1, 2} covers eight records exactly, and {2} from record 3 gives 2, 2 and 1.
    const std::size_t n = std::min(sizes[std::min(which++, sizes.size() - 1)], last - at);
    std::vector<const double*> values;
    // The program names the channels it reads, and the pointers must stand in that order. Each is
    // moved on to the block's first record.
    for (const std::uint8_t c : program.value_channels) {
      values.push_back(channel_of(c).values.data() + at);
    }
    std::vector<const std::uint16_t*> counts;
    for (const std::uint8_t c : program.count_channels) {
      counts.push_back(channel_of(c).counts.data() + at);
    }
    std::vector<std::vector<double>> out(program.outputs, std::vector<double>(n));
    std::vector<double*> outputs;
    for (auto& column : out) {
      outputs.push_back(column.data());
    }
    derive_input input;
    input.count = n;
    input.values = values;
    input.counts = counts;
    // The stamp of the block's own first record: a block that starts at record 5 gets 1000 + 5 * 4
    // = 1020.
    input.first_stamp = static_cast<std::uint32_t>(first_stamp + at * interval);
    input.interval = interval;
    // Updates the state, which the next turn of the loop passes on; this is how prev reaches
    // across a block's border.
    evaluate_derived(program, input, outputs, state);
    for (std::size_t k = 0; k < program.outputs; ++k) {
      columns[k].insert(columns[k].end(), out[k].begin(), out[k].end());
    }
    at += n;
  }
  return columns;
}

// The tree walked one record at a time, each operation as the language
// defines it: what the compiled steps must give.
struct reference_walk {
  // Held by reference: the definitions must outlive the walk.
  const derive_definitions& definitions;

  // Takes count bits of x from bit first upward, or gives NaN if x is not a whole number below
  // 2^64 or the bits do not lie within 64. For x = 48, first = 4 and count = 2: 48 >> 4 is 3, and
  // 3 & 3 is 3.
  static double whole_bits(double x, double first, double count) {
    // Written as a negated conjunction so that a NaN, which fails each comparison, is turned away
    // too. The limits also keep the cast and the shift below defined.
    if (!(x >= 0 && x < 0x1p64 && x == std::floor(x) && first >= 0 && first <= 63 &&
          first == std::floor(first) && count >= 1 && count <= 64 - first &&
          count == std::floor(count))) {
      return nan_value;
    }
    const auto shifted = static_cast<std::uint64_t>(x) >> static_cast<int>(first);
    // A shift of a 64-bit number by 64 is undefined, so a full-width mask is made separately.
    const std::uint64_t mask =
        count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << static_cast<int>(count)) - 1;
    return static_cast<double>(shifted & mask);
  }

  // Whether a node's value is one number for every record.
  bool constant(std::size_t node) const {
    const derive_node& n = definitions.nodes[node];
    if (n.kind == derive_node_kind::number) {
      return true;
    }
    // prev of a constant is not constant, since the first record gives NaN. A reference to a
    // derived channel counts as varying here, whatever its definition.
    if (n.kind != derive_node_kind::operation || n.operation == derive_operation::prev) {
      return false;
    }
    return std::all_of(n.arguments.begin(), n.arguments.end(),
                       [&](std::size_t a) { return constant(a); });
  }

  // Value of a node at record r, found by recursion with nothing stored. A look back is simply a
  // call for an earlier record, so the walk shares no carried state with the code under test.
  double at(std::size_t node, std::size_t r) const {
    const derive_node& n = definitions.nodes[node];
    switch (n.kind) {
      case derive_node_kind::number:
        return n.number;
      case derive_node_kind::channel_value:
        return channel_of(n.channel).values[r];
      case derive_node_kind::channel_count:
        return channel_of(n.channel).counts[r];
      case derive_node_kind::seconds_since:
        return r == 0 ? nan_value : double(interval);
      case derive_node_kind::derived:
        // Goes on into the other channel's tree at the same record, so the order of the
        // definitions does not matter.
        return at(definitions.channels[n.derived].root, r);
      case derive_node_kind::operation:
        break;
    }
    using op = derive_operation;
    // Must come before the arguments are evaluated below, since this one is wanted at r - 1.
    // Record 0 is answered first, as r is unsigned and r - 1 would wrap.
    if (n.operation == op::prev) {
      return r == 0 ? nan_value : at(n.arguments[0], r - 1);
    }
    // The ^ operator with a constant whole exponent from 2 to 8 is a product taken from left to
    // right, x^3 being (x * x) * x. std::pow may differ in the last bit, which same_value would
    // report. The pow() function has its own operation and does not come here.
    if (n.operation == op::power && constant(n.arguments[1])) {
      const double k = at(n.arguments[1], r);
      if (k >= 2 && k <= 8 && k == std::floor(k)) {
        const double x = at(n.arguments[0], r);
        double product = x;
        for (int m = 2; m <= k; ++m) {
          product = product * x;
        }
        return product;
      }
    }
    // Evaluates every argument, also the branch a choice does not take; that is harmless, as
    // evaluation has no side effects.
    std::vector<double> a;
    for (const std::size_t argument : n.arguments) {
      a.push_back(at(argument, r));
    }
    const auto truth = [](bool b) { return b ? 1.0 : 0.0; };
    switch (n.operation) {
      case op::add:
        return a[0] + a[1];
      case op::subtract:
        return a[0] - a[1];
      case op::multiply:
        return a[0] * a[1];
      case op::divide:
        return a[0] / a[1];
      case op::power:
      case op::pow:
        return std::pow(a[0], a[1]);
      case op::negate:
        return -a[0];
      // Comparisons follow IEEE: with a NaN on either side this and the next four give 0, while
      // not_equal gives 1.
      case op::less:
        return truth(a[0] < a[1]);
      case op::less_equal:
        return truth(a[0] <= a[1]);
      case op::greater:
        return truth(a[0] > a[1]);
      case op::greater_equal:
        return truth(a[0] >= a[1]);
      case op::equal:
        return truth(a[0] == a[1]);
      case op::not_equal:
        return truth(a[0] != a[1]);
      case op::logical_and:
        // NaN != 0 holds, so a NaN counts as true here, in logical_or and as the condition of
        // choose, and logical_not of it is 0.
        return truth(a[0] != 0 && a[1] != 0);
      case op::logical_or:
        return truth(a[0] != 0 || a[1] != 0);
      case op::logical_not:
        return truth(a[0] == 0);
      case op::choose:
        return a[0] != 0 ? a[1] : a[2];
      case op::abs:
        return std::fabs(a[0]);
      case op::sqrt:
        return std::sqrt(a[0]);
      case op::exp:
        return std::exp(a[0]);
      case op::ln:
        return std::log(a[0]);
      case op::log10:
        return std::log10(a[0]);
      case op::sin:
        return std::sin(a[0]);
      case op::cos:
        return std::cos(a[0]);
      case op::tan:
        return std::tan(a[0]);
      case op::asin:
        return std::asin(a[0]);
      case op::acos:
        return std::acos(a[0]);
      case op::atan:
        return std::atan(a[0]);
      case op::atan2:
        return std::atan2(a[0], a[1]);
      case op::hypot:
        return std::hypot(a[0], a[1]);
      case op::min:
        // std::min alone would give a result that depends on which side the NaN is on. Two
        // arguments are read, so a min of three has to arrive as nested pairs.
        return std::isnan(a[0]) || std::isnan(a[1]) ? nan_value : std::min(a[0], a[1]);
      case op::max:
        return std::isnan(a[0]) || std::isnan(a[1]) ? nan_value : std::max(a[0], a[1]);
      case op::floor:
        return std::floor(a[0]);
      case op::ceil:
        return std::ceil(a[0]);
      case op::round:
        return std::round(a[0]);
      case op::clamp:
        // A NaN value fails both comparisons and comes out as it is.
        return a[0] < a[1] ? a[1] : a[0] > a[2] ? a[2] : a[0];
      case op::bits:
        return whole_bits(a[0], a[1], a[2]);
      // Returned above already; named here so that the switch lists it, and falling to the throw
      // if it were ever reached.
      case op::prev:
        break;
    }
    throw std::logic_error("unknown operation");
  }
};

using record_function = std::function<double(std::size_t r)>;

double v(std::uint8_t channel, std::size_t r) {
  return channel_of(channel).values[r];
}
double count(std::uint8_t channel, std::size_t r) {
  return channel_of(channel).counts[r];
}

// Each row: a derive file and, by hand, each of its channels' value at
// record r (r from 0, the first record ever).
struct value_case {
  // Shown by SCOPED_TRACE with any failure in the row.
  const char* name;
  const char* text;
  // One function for each channel in the order the text defines them, even where an earlier
  // channel uses a later one.
  std::vector<record_function> expected;
};

// The fixture's odd values go through each row that reads those channels, so a row's function must
// also hold for zero, negative, infinite and NaN input.
const value_case value_cases[] = {
    {"product", "P W = BUS_VOLTAGE * BUS_CURRENT", {[](auto r) {
       return v(0x10, r) * v(0x11, r);
     }}},
    {"by number", "P W = @10 * @11", {[](auto r) { return v(0x10, r) * v(0x11, r); }}},
    {"a safe name that starts with a digit", "X - = c_1ST + 1", {[](auto r) {
       return v(0x31, r) + 1;
     }}},
    {"unary minus below power", "X - = -2^2", {[](auto) { return -4.0; }}},
    {"power right-associative", "X - = 2^3^2", {[](auto) { return 512.0; }}},
    {"negative exponent", "X - = 2^-1", {[](auto) { return 0.5; }}},
    {"small whole powers are products, others pow",
     "X - = BUS_VOLTAGE^3\nY - = BUS_VOLTAGE^2.5 + R_PANEL^9 + pow(BUS_CURRENT, 3)\n"
     "Z - = BUS_CURRENT^(1 + 1) + (2 * pi)^2",
     {[](auto r) { return v(0x10, r) * v(0x10, r) * v(0x10, r); },
      [](auto r) {
        // 2.5 is not whole and 9 is above 8, so both go to std::pow, and so does the pow() call
        // although its exponent is 3.
        return std::pow(v(0x10, r), 2.5) + std::pow(v(0x12, r), 9) + std::pow(v(0x11, r), 3);
      },
      [](auto r) {
        // The exponent 1 + 1 is constant and equals 2, so it is a product as if 2 had been
        // written; the constant base is squared the same way.
        return v(0x11, r) * v(0x11, r) + (2 * std::numbers::pi) * (2 * std::numbers::pi);
      }}},
    {"product above sum", "X - = 1 + 2 * 3 - 4 / 2", {[](auto) { return 5.0; }}},
    {"left to right", "X - = 100 / 10 / 5 - 1 - 1", {[](auto) { return 0.0; }}},
    {"written order, no reassociation", "X - = BUS_VOLTAGE + 1e16 - 1e16", {[](auto r) {
       // Near 1e16 doubles are 2 apart, so record 1 gives (28.5 + 1e16) - 1e16 = 28. Cancelling
       // the two constants first would give 28.5.
       return v(0x10, r) + 1e16 - 1e16;
     }}},
    {"no contraction", "X - = BUS_VOLTAGE * 0.1 + R_PANEL", {[](auto r) {
       // The volatile store rounds the product to a double before the sum. A fused multiply-add
       // would round once and could differ in the last bit.
       volatile double product = v(0x10, r) * 0.1;
       return product + v(0x12, r);
     }}},
    {"comparisons give 1 or 0", "X - = (BUS_VOLTAGE > 28) + (BUS_CURRENT <= 2) * 10", {[](auto r) {
       // Record 0 gives 0 + 10, as 28 is not above 28; record 1 gives 1 + 10 = 11.
       return (v(0x10, r) > 28 ? 1.0 : 0.0) + (v(0x11, r) <= 2 ? 10.0 : 0.0);
     }}},
    {"comparisons below sums", "X - = 1 + 1 == 2", {[](auto) { return 1.0; }}},
    {"and above or, not", "X - = !BUS_CURRENT || BUS_VOLTAGE < 0 && 1", {[](auto r) {
       return (v(0x11, r) == 0 || v(0x10, r) < 0) ? 1.0 : 0.0;
     }}},
    {"not a number is true, and never equal",
     "X - = (BUS_VOLTAGE && 1) + 2 * (BUS_VOLTAGE != BUS_VOLTAGE)",
     {[](auto r) { return (v(0x10, r) != 0 ? 1.0 : 0.0) + (std::isnan(v(0x10, r)) ? 2.0 : 0.0); }}},
    {"choice, right-associative",
     "X - = BUS_CURRENT > 2 ? 1 : BUS_CURRENT > 1 ? 2 : 3",
     {[](auto r) { return v(0x11, r) > 2   ? 1.0
                          : v(0x11, r) > 1 ? 2.0
                                           : 3.0; }}},
    {"division by zero as IEEE gives it",
     "X - = 1 / BUS_CURRENT\nY - = 0 / 0",
     {[](auto r) { return 1 / v(0x11, r); }, [](auto) { return nan_value; }}},
    {"Steinhart-Hart",
     "T degC = 1 / (1.129e-3 + 2.341e-4 * ln(R_PANEL) + 8.775e-8 * ln(R_PANEL)^3) - 273.15",
     {[](auto r) {
       const double l = std::log(v(0x12, r));
       // The cube is written as (l * l) * l before the coefficient is applied, as the ^3 in the
       // text is evaluated.
       return 1 / (1.129e-3 + 2.341e-4 * l + 8.775e-8 * (l * l * l)) - 273.15;
     }}},
    {"bits of a count",
     "H - = bits(raw(@30), 4, 1)\nL - = bits(raw(STATUS), 0, 4)",
     {[](auto r) { return double((channel_of(0x30).counts[r] >> 4) & 1); },
      [](auto r) { return double(channel_of(0x30).counts[r] & 15); }}},
    {"bits of what is not a whole number is not a number", "H - = bits(STATUS, 4, 2)", {[](auto r) {
       // Reads the calibrated value, not the count: 48 gives 3, while 4.5 and -16 give NaN. The
       // range is checked before the cast, which would be undefined for a negative whole number.
       const double x = v(0x30, r);
       return x >= 0 && x == std::floor(x) ? double((std::uint64_t(x) >> 4) & 3) : nan_value;
     }}},
    {"bits out of range", "H - = bits(16, 60, 5) + bits(16, -1, 2) + bits(16, 0, 0)", {[](auto) {
       // Five bits from bit 60 pass bit 63, -1 is below the lowest bit, and a count of 0 takes no
       // bits.
       return nan_value;
     }}},
    {"counts under raw", "X - = raw(BUS_VOLTAGE) - BUS_VOLTAGE", {[](auto r) {
       // raw gives the stored count: record 0 is 100 - 28 = 72.
       return count(0x10, r) - v(0x10, r);
     }}},
    {"prev and dt: the first record has none",
     "V V/s = (BUS_VOLTAGE - prev(BUS_VOLTAGE)) / dt",
     {[](auto r) { return r == 0 ? nan_value : (v(0x10, r) - v(0x10, r - 1)) / 4.0; }}},
    {"prev of prev", "X - = prev(prev(R_PANEL))", {[](auto r) {
       return r < 2 ? nan_value : v(0x12, r - 2);
     }}},
    {"prev of an expression and of dt", "X - = prev(BUS_CURRENT * 2) + prev(dt)", {[](auto r) {
       // dt at record 0 is NaN, so prev(dt) is NaN at record 1 as well. Record 2 is the first with
       // a value: 2.0 * 2 + 4 = 8.
       return r < 2 ? nan_value : v(0x11, r - 1) * 2 + 4;
     }}},
    {"prev of a constant", "X - = prev(3)", {[](auto r) { return r == 0 ? nan_value : 3.0; }}},
    {"derived channels, defined anywhere",
     "EN J = P * dt\nP W = BUS_VOLTAGE * BUS_CURRENT\nQ - = prev(EN)",
     {[](auto r) { return r == 0 ? nan_value : v(0x10, r) * v(0x11, r) * 4; },
      [](auto r) { return v(0x10, r) * v(0x11, r); },
      [](auto r) { return r < 2 ? nan_value : v(0x10, r - 1) * v(0x11, r - 1) * 4; }}},
    {"the same part twice", "X - = ln(R_PANEL) * ln(R_PANEL) + ln(R_PANEL)", {[](auto r) {
       // However the program shares the repeated ln, the result must be the same as computing it
       // each time.
       return std::log(v(0x12, r)) * std::log(v(0x12, r)) + std::log(v(0x12, r));
     }}},
    {"a constant and a copy",
     "S - = 2 * pi\nU - = BUS_CURRENT\nW - = S",
     {[](auto) { return 2 * std::numbers::pi; }, [](auto r) { return v(0x11, r); },
      [](auto) { return 2 * std::numbers::pi; }}},
    {"functions",
     "S - = abs(BUS_VOLTAGE) + sqrt(R_PANEL) + exp(BUS_CURRENT) + log10(R_PANEL)\n"
     "U - = sin(BUS_CURRENT) + cos(BUS_CURRENT) + tan(BUS_CURRENT) + atan(BUS_VOLTAGE)\n"
     "W - = asin(BUS_CURRENT / 4) + acos(BUS_CURRENT / 4) + atan2(BUS_VOLTAGE, BUS_CURRENT)\n"
     "G - = hypot(BUS_VOLTAGE, BUS_CURRENT) + pow(BUS_CURRENT, 0.5)\n"
     "K - = floor(BUS_VOLTAGE) + ceil(BUS_VOLTAGE) * 100 + round(BUS_CURRENT - 0.5) * 1e4",
     {[](auto r) {
        // The terms are added in the text's order; another order could round differently.
        return std::fabs(v(0x10, r)) + std::sqrt(v(0x12, r)) + std::exp(v(0x11, r)) +
               std::log10(v(0x12, r));
      },
      [](auto r) {
        return std::sin(v(0x11, r)) + std::cos(v(0x11, r)) + std::tan(v(0x11, r)) +
               std::atan(v(0x10, r));
      },
      [](auto r) {
        // The largest current is 3.25, and 3.25 / 4 = 0.8125 keeps the arguments of asin and acos
        // within their range.
        return std::asin(v(0x11, r) / 4) + std::acos(v(0x11, r) / 4) +
               std::atan2(v(0x10, r), v(0x11, r));
      },
      [](auto r) { return std::hypot(v(0x10, r), v(0x11, r)) + std::pow(v(0x11, r), 0.5); },
      [](auto r) {
        // Halves round away from zero: a current of 1 gives round(0.5) = 1 and a current of 0
        // gives round(-0.5) = -1.
        return std::floor(v(0x10, r)) + std::ceil(v(0x10, r)) * 100 +
               std::round(v(0x11, r) - 0.5) * 1e4;
      }}},
    {"min, max and clamp; not a number stays one",
     "S - = min(BUS_VOLTAGE, 28, R_PANEL)\nU - = max(BUS_CURRENT, 1)\nW - = clamp(BUS_VOLTAGE, 0, "
     "28)",
     {[](auto r) {
        const double x = v(0x10, r);
        // Only the voltage can be NaN here. At record 6 the infinity gives way to 28, and then to
        // the panel's -5.
        return std::isnan(x) ? nan_value : std::min(std::min(x, 28.0), v(0x12, r));
      },
      [](auto r) { return std::max(v(0x11, r), 1.0); },
      [](auto r) {
        const double x = v(0x10, r);
        return x < 0 ? 0 : x > 28 ? 28 : x;
      }}},
    {"infinities",
     "S - = BUS_VOLTAGE * 0\nU - = BUS_VOLTAGE - BUS_VOLTAGE",
     {[](auto r) { return v(0x10, r) * 0; }, [](auto r) { return v(0x10, r) - v(0x10, r); }}},
    {"comments, quoted units and blank lines",
     "# power\n\n  P \"W m\" = BUS_VOLTAGE # volts\n\t\nQ - = 1.5e+1 + .5 + 2.",
     {[](auto r) { return v(0x10, r); }, [](auto) { return 17.5; }}},
};

// Checks each row in several block divisions, then from each later starting record with a primed
// state.
TEST(derive_values, each_case_as_by_hand_and_as_the_tree_gives_in_any_blocks) {
  // All at once, one at a time, 3 + 5, and 5 + 1 + 2: the borders fall at different records, so
  // look-backs have to cross them in different places.
  const std::vector<std::vector<std::size_t>> splits = {{records}, {1}, {3, 5}, {5, 1, 2}};
  for (const value_case& row : value_cases) {
    SCOPED_TRACE(row.name);
    const derive_definitions definitions = parse(row.text);
    // Ends the test on a mismatch, because the loops below index the expected functions by output.
    ASSERT_EQ(definitions.channels.size(), row.expected.size());
    const derive_program program = compile_derived(definitions);
    const reference_walk walk{definitions};
    for (const auto& sizes : splits) {
      // Each division begins with a new state, so nothing seen in one can help the next.
      const auto got = evaluate_in_blocks(program, 0, records, sizes, start_derived(program));
      for (std::size_t k = 0; k < program.outputs; ++k) {
        for (std::size_t r = 0; r < records; ++r) {
          EXPECT_TRUE(same_value(got[k][r], row.expected[k](r)))
              << definitions.channels[k].name << " record " << r << ": " << got[k][r] << " not "
              << row.expected[k](r) << " (blocks of " << sizes[0] << ")";
          // A second opinion from the parsed tree: if this holds while the check above fails, the
          // parsed tree or the hand-written function is the place to look.
          EXPECT_TRUE(same_value(got[k][r], walk.at(definitions.channels[k].root, r)))
              << definitions.channels[k].name << " record " << r;
        }
      }
    }
    // A window from record w on: a fresh state shown the history before it
    // gives exactly the whole run's values.
    const auto whole = evaluate_in_blocks(program, 0, records, {records}, start_derived(program));
    // Starts at the first record with enough records before it. A program with history 2 is tried
    // from records 2 to 7, each time shown the two just before.
    for (std::size_t w = program.history; w < records; ++w) {
      derive_state primed = start_derived(program);
      if (program.history > 0) {
        // The records before the window, their values thrown away.
        std::vector<const double*> values;
        for (const std::uint8_t c : program.value_channels) {
          values.push_back(channel_of(c).values.data() + (w - program.history));
        }
        std::vector<const std::uint16_t*> counts;
        for (const std::uint8_t c : program.count_channels) {
          counts.push_back(channel_of(c).counts.data() + (w - program.history));
        }
        // Evaluation writes its outputs even when only the state is wanted, so they need room.
        std::vector<std::vector<double>> out(program.outputs, std::vector<double>(program.history));
        std::vector<double*> outputs;
        for (auto& column : out) {
          outputs.push_back(column.data());
        }
        derive_input input;
        input.count = program.history;
        input.values = values;
        input.counts = counts;
        // With a history of 2, a window from record 5 is primed from record 3, stamped 1000 + 3 *
        // 4 = 1012.
        input.first_stamp =
            static_cast<std::uint32_t>(first_stamp + (w - program.history) * interval);
        input.interval = interval;
        evaluate_derived(program, input, outputs, primed);
      }
      // Blocks of two, so the window itself is also divided and the primed state has to carry on
      // through it.
      const auto window = evaluate_in_blocks(program, w, records, {2}, primed);
      for (std::size_t k = 0; k < program.outputs; ++k) {
        for (std::size_t r = w; r < records; ++r) {
          // The window's columns begin at record w, hence the offset, while whole is indexed from
          // record 0.
          EXPECT_TRUE(same_value(window[k][r - w], whole[k][r]))
              << "window from " << w << ", record " << r;
        }
      }
    }
  }
}

// History is how many earlier records a value may depend on. dt needs one, each prev adds one to
// what it encloses, and an operation takes the greatest of its arguments: prev(prev(dt)) needs 3,
// and prev(1) * prev(prev(2)) needs 2. Constants under prev count as well.
TEST(derive_values, history_is_the_deepest_look_back) {
  const struct {
    const char* text;
    std::size_t history;
  } rows[] = {{"X - = BUS_VOLTAGE", 0},
              {"X - = dt", 1},
              {"X - = prev(prev(dt))", 3},
              {"X - = prev(Y)\nY - = prev(@10) + 1", 2},
              {"X - = prev(1) * prev(prev(2))", 2}};
  for (const auto& row : rows) {
    EXPECT_EQ(compile_derived(parse(row.text)).history, row.history) << row.text;
  }
}

// The expression is kept as typed, without the comment or the blanks before it. Quotes are taken
// off units, a lone - becomes empty units, and lines count from 1.
TEST(derive_values, names_units_and_expressions_as_written) {
  const derive_definitions d = parse(
      "P_BUS W = BUS_VOLTAGE * BUS_CURRENT  # power\n"
      "T \"deg C\" = 1\nH - = bits(raw(@30), 4, 1)\n");
  ASSERT_EQ(d.channels.size(), 3u);
  EXPECT_EQ(d.channels[0].name, "P_BUS");
  EXPECT_EQ(d.channels[0].units, "W");
  EXPECT_EQ(d.channels[0].expression, "BUS_VOLTAGE * BUS_CURRENT");
  EXPECT_EQ(d.channels[0].line, 1);
  EXPECT_EQ(d.channels[1].units, "deg C");
  EXPECT_EQ(d.channels[2].units, "");
  EXPECT_EQ(d.channels[2].line, 3);
}

TEST(derive_errors, each_fault_at_its_line_and_column) {
  // One parenthesis too many. Six characters precede the first, so the 65th stands at column 6 +
  // 65 = 71, where the message must point.
  const std::string deep = "X - = " + std::string(derive_nesting_limit + 1, '(') + "1" +
                           std::string(derive_nesting_limit + 1, ')');
  const std::string deep_enough = "X - = " + std::string(derive_nesting_limit, '(') + "1" +
                                  std::string(derive_nesting_limit, ')');
  // Seven bytes and then 4096 blanks; the message names column 4097, the first byte over the
  // limit.
  const std::string overlong = "X - = 1" + std::string(derive_line_limit, ' ');
  std::string many;
  for (std::size_t k = 0; k <= derive_channel_limit; ++k) {
    many.append("X").append(std::to_string(k)).append(" - = 1\n");
  }
  // Limits are tried from both sides where a row with an empty message follows the faulty one. The
  // NUL row states its length, 8 + 9 + 1 = 18, since a plain literal would end at the NUL.
  const struct {
    std::string text;
    std::string message;  // empty: no fault
  } rows[] = {
      {"X - = 1 +", "d.txt:1:10: expected a value, found the end of the expression\n"},
      {"X - = (1 + 2", "d.txt:1:13: expected ')', found the end of the expression\n"},
      {"X - = 1 2", "d.txt:1:9: expected an operator, found '2'\n"},
      {"X - = 1 $ 2", "d.txt:1:9: expected an operator, found '$'\n"},
      {"X - = * 2", "d.txt:1:7: expected a value, found '*'\n"},
      {"X - = a ? 1", "d.txt:1:7: unknown name a (the nearest known is X)\n"},
      {"X - = 1 ? 1", "d.txt:1:12: expected ':' of '?', found the end of the expression\n"},
      {"X - =", "d.txt:1:6: no expression after '='\n"},
      {"X -  1", "d.txt:1:6: expected '=' after the name and units\n"},
      {"X = 1", "d.txt:1:3: expected units (- for none) after the name\n"},
      {"X \"deg C = 1", "d.txt:1:3: units opened with '\"' are not closed\n"},
      {"_X - = 1", "d.txt:1:1: '_X' is not a name: a letter, then letters, digits and _\n"},
      {"X.Y - = 1", "d.txt:1:1: 'X.Y' is not a name: a letter, then letters, digits and _\n"},
      {"\n\n  P W = BUS_VOLTGE * 2",
       "d.txt:3:9: unknown name BUS_VOLTGE (the nearest known is BUS_VOLTAGE)\n"},
      {"P W = 1 + foo(2)", "d.txt:1:11: unknown function foo\n"},
      {"P W = ln", "d.txt:1:7: ln is a function: give its arguments in parentheses\n"},
      {"X - = Y\nY - = Z + 1\nZ - = prev(X)",
       "d.txt:1:7: X is defined through itself: X -> Y -> Z -> X\n"},
      {"X - = X", "d.txt:1:7: X is defined through itself: X -> X\n"},
      {"BUS_VOLTAGE V = 1", "d.txt:1:1: BUS_VOLTAGE is already a channel's name\n"},
      {"X - = 1\n X - = 2", "d.txt:2:2: X is defined at line 1 already\n"},
      {"FACE - = 1",
       "d.txt:1:1: FACE reads as a hexadecimal channel number: it would be ambiguous beside "
       "channel numbers\n"},
      {"ln - = 1", "d.txt:1:1: ln is a name the expressions keep for themselves\n"},
      {"dt - = 1", "d.txt:1:1: dt is a name the expressions keep for themselves\n"},
      {"X - = 1\nY - = raw(X)",
       "d.txt:2:11: raw() takes a channel's count: X is a derived channel, which has none\n"},
      {"Y - = raw(@10 + 1)", "d.txt:1:15: raw() takes one channel, by its name or as @1A\n"},
      {"Y - = raw(1)", "d.txt:1:11: raw() takes one channel, by its name or as @1A\n"},
      {"Y - = raw(BUS_VOLTGE)",
       "d.txt:1:11: unknown name BUS_VOLTGE (the nearest known is BUS_VOLTAGE)\n"},
      {"Y - = @7F", "d.txt:1:7: channel @7F is not among the file's channels\n"},
      {"Y - = @1234",
       "d.txt:1:7: @ takes a channel number of one or two hexadecimal digits, as @1A\n"},
      {"Y - = 1A", "d.txt:1:7: '1A...' is not a number (a channel number is written @1A)\n"},
      {"Y - = 1e999", "d.txt:1:7: '1e999' is out of the range of numbers\n"},
      {"Y - = 1..2", "d.txt:1:7: '1..2' is not a number\n"},
      {"Y - = atan2(1)", "d.txt:1:7: atan2() takes 2 arguments, not 1\n"},
      {"Y - = ln(1, 2)", "d.txt:1:7: ln() takes 1 argument, not 2\n"},
      {"Y - = min(1)", "d.txt:1:7: min() takes 2 or more arguments, not 1\n"},
      {"Y - = bits()", "d.txt:1:7: bits() takes 3 arguments, not 0\n"},
      {"Y - = prev(1, 2)", "d.txt:1:7: prev() takes 1 argument, not 2\n"},
      {deep, "d.txt:1:71: the expression nests deeper than 64 levels\n"},
      {deep_enough, ""},
      {"X - = " + std::string(derive_nesting_limit + 1, '-') + "1",
       "d.txt:1:71: the expression nests deeper than 64 levels\n"},
      {overlong, "d.txt:1:4097: the line is longer than 4096 bytes\n"},
      {many, "d.txt:256:1: more than 255 derived channels\n"},
      {many.substr(0, many.rfind("X255")), ""},
      {std::string("X - = 1\nY - = 2 +\0 3", 18), "d.txt:2:10: a NUL byte: the file is not text\n"},
  };
  for (const auto& row : rows) {
    // Stays empty if parse returns, which is what the rows without a fault expect. Another type of
    // exception is not caught and fails the test.
    std::string message;
    try {
      parse(row.text);
    } catch (const run_failure& failure) {
      message = failure.what();
    }
    // Prints 80 characters of the text at most, as some rows are thousands of bytes long.
    EXPECT_EQ(message, row.message) << row.text.substr(0, 80);
  }
}

// Random expressions, written out and read back, against the test's own
// evaluation of the tree it made: the parser, the compiler and the blocks
// together, over more records than one chunk holds.
struct random_expression {
  std::string text;
  // Computes the value at any record directly, without state, so records may be asked for in any
  // order.
  std::function<double(std::size_t)> value;
  // The prevs in the whole expression, added up over its branches; how deep they nest is at most
  // this.
  std::size_t prevs = 0;
  // Set for number leaves only, not for operations on numbers.
  bool constant = false;
};

TEST(derive_values, random_expressions_as_their_trees_give) {
  // A fixed seed, so a failing expression comes back on the next run.
  std::mt19937_64 random(42);
  // Two full chunks and a part of a third, so that evaluation passes chunk borders and ends in a
  // partial chunk.
  constexpr std::size_t many = derive_chunk * 2 + 300;
  std::vector<double> a(many);
  std::vector<double> b(many);
  const double specials[] = {0.0,   -0.0,    1.0,       -1.0,       2.5,
                             1e300, -1e-300, inf_value, -inf_value, nan_value};
  for (std::size_t r = 0; r < many; ++r) {
    const auto pick = random() % 4;
    // About a quarter of A's records are special values; the rest are sixteenths from -62.5 to
    // 62.4375, which doubles hold exactly.
    a[r] = pick == 0 ? specials[random() % 10] : std::ldexp(double(random() % 2000) - 1000, -4);
    b[r] = (random() % 5 == 0) ? specials[random() % 10] : double(random() % 64);
  }
  // The closures refer to a and b, which live until the test ends.
  const auto leaf = [&](std::mt19937_64& g) -> random_expression {
    switch (g() % 4) {
      case 0:
        return {"A", [&](std::size_t r) { return a[r]; }};
      case 1:
        return {"B", [&](std::size_t r) { return b[r]; }};
      case 2:
        // The 3 must equal the interval given to evaluate_derived below.
        return {"dt", [](std::size_t r) { return r == 0 ? nan_value : 3.0; }};
      default: {
        // Quarters from 0 to 2. Seventeen significant digits are enough for the parser to read
        // back the same double.
        const double c = double(g() % 9) / 4;
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", c);
        return {text, [c](std::size_t) { return c; }, 0, true};
      }
    }
  };
  using binary_function = double (*)(double, double);
  // Each row has either an infix sign or a function name, the other being null; the text is built
  // from whichever is set.
  const struct {
    const char* infix;
    const char* call;
    binary_function f;
  } binaries[] = {
      {"+", nullptr, [](double x, double y) { return x + y; }},
      {"-", nullptr, [](double x, double y) { return x - y; }},
      {"*", nullptr, [](double x, double y) { return x * y; }},
      {"/", nullptr, [](double x, double y) { return x / y; }},
      {"^", nullptr, [](double x, double y) { return std::pow(x, y); }},
      {"<", nullptr, [](double x, double y) { return x < y ? 1.0 : 0.0; }},
      {"==", nullptr, [](double x, double y) { return x == y ? 1.0 : 0.0; }},
      {"&&", nullptr, [](double x, double y) { return x != 0 && y != 0 ? 1.0 : 0.0; }},
      {"||", nullptr, [](double x, double y) { return x != 0 || y != 0 ? 1.0 : 0.0; }},
      {nullptr, "atan2", [](double x, double y) { return std::atan2(x, y); }},
      {nullptr, "hypot", [](double x, double y) { return std::hypot(x, y); }},
  };
  // A std::function, so that the lambda can call itself by name.
  std::function<random_expression(std::mt19937_64&, int)> make =
      [&](std::mt19937_64& g, int depth) -> random_expression {
    // Ends at the depth limit, and one time in five before it, so that the trees vary in shape.
    if (depth == 0 || g() % 5 == 0) {
      return leaf(g);
    }
    // One in six is a prev, one a negation or logarithm, one a choice, and the remaining half are
    // binary operations.
    const auto kind = g() % 6;
    if (kind == 0) {
      random_expression inner = make(g, depth - 1);
      // The closure keeps a copy of the inner function, as inner itself is gone when make returns.
      auto f = inner.value;
      return {"prev(" + inner.text + ")",
              [f](std::size_t r) { return r == 0 ? nan_value : f(r - 1); }, inner.prevs + 1};
    }
    if (kind == 1) {
      random_expression inner = make(g, depth - 1);
      auto f = inner.value;
      if (g() % 2 == 0) {
        return {"-(" + inner.text + ")", [f](std::size_t r) { return -f(r); }, inner.prevs};
      }
      return {"ln(" + inner.text + ")", [f](std::size_t r) { return std::log(f(r)); }, inner.prevs};
    }
    if (kind == 2) {
      random_expression c = make(g, depth - 1);
      random_expression x = make(g, depth - 1);
      random_expression y = make(g, depth - 1);
      auto fc = c.value, fx = x.value, fy = y.value;
      // The parts are put in parentheses, so the text has the shape of the tree whatever the
      // operators' precedence.
      return {"(" + c.text + ") ? (" + x.text + ") : (" + y.text + ")",
              [fc, fx, fy](std::size_t r) { return fc(r) != 0 ? fx(r) : fy(r); },
              c.prevs + x.prevs + y.prevs};
    }
    const auto& op = binaries[g() % std::size(binaries)];
    random_expression x = make(g, depth - 1);
    random_expression y = make(g, depth - 1);
    auto fx = x.value, fy = y.value;
    auto f = op.f;
    // Follows the rule for small whole powers. Number leaves reach 2 at most, so 2 is the one
    // exponent that gets here and the value is x * x.
    if (std::string(op.infix ? op.infix : "") == "^" && y.constant && y.value(0) >= 2 &&
        y.value(0) <= 8 && y.value(0) == std::floor(y.value(0))) {
      const int k = static_cast<int>(y.value(0));
      fy = [k](std::size_t) { return double(k); };
      return {"(" + x.text + ") ^ (" + y.text + ")",
              [fx, k](std::size_t r) {
                double product = fx(r);
                for (int m = 2; m <= k; ++m) {
                  product = product * fx(r);
                }
                return product;
              },
              x.prevs};
    }
    const std::string text = op.infix != nullptr
                                 ? "(" + x.text + ") " + op.infix + " (" + y.text + ")"
                                 : std::string(op.call) + "(" + x.text + ", " + y.text + ")";
    return {text, [fx, fy, f](std::size_t r) { return f(fx(r), fy(r)); }, x.prevs + y.prevs};
  };
  // These numbers tie the names to the arrays: evaluation below gives a for channel 0x01 and b for
  // the other.
  const std::vector<safe_channel_name> names = {{"A", 0x01}, {"B", 0x02}};
  for (int trial = 0; trial < 300; ++trial) {
    random_expression e = make(random, 4);
    if (e.prevs > 6) {
      continue;  // the reference walk's cost doubles with each prev of a prev
    }
    const derive_definitions d = parse_derive_text("X - = " + e.text, "r.txt", names);
    const derive_program program = compile_derived(d);
    // One buffer for all records; each block writes its own stretch of it.
    std::vector<double> out(many);
    derive_state state = start_derived(program);
    // Blocks of uneven sizes, across the chunks.
    for (std::size_t at = 0, n = 1 + random() % 1500; at < many; at += n, n = 1 + random() % 1500) {
      // Cuts the last block to the records that remain.
      n = std::min(n, many - at);
      std::vector<const double*> values;
      for (const std::uint8_t c : program.value_channels) {
        values.push_back((c == 0x01 ? a.data() : b.data()) + at);
      }
      // The counts are left unset, since the generated expressions do not use raw.
      derive_input input;
      input.count = n;
      input.values = values;
      // Record 5 is stamped 0xFFFFFFFF and record 6 is stamped 2 after the wrap; dt must still be
      // 3 there.
      input.first_stamp = static_cast<std::uint32_t>(0xFFFFFFF0u + at * 3);  // wraps
      input.interval = 3;
      double* outputs[] = {out.data() + at};
      evaluate_derived(program, input, outputs, state);
    }
    for (std::size_t r = 0; r < many; ++r) {
      if (!same_value(out[r], e.value(r))) {
        ADD_FAILURE() << e.text << " at record " << r << ": " << out[r] << " not " << e.value(r);
        // One report for each expression is enough; the next trial still runs.
        break;
      }
    }
  }
}

}  // namespace
}  // namespace kalvero
