#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "common/failure.hpp"

namespace kalvero {

struct channel_record {
  std::string name;                      // at most 14 characters
  std::array<double, 6> coefficients{};  // c0..c5: c_k multiplies raw^k
  std::string units;                     // at most 14 characters
  bool defined = false;
  std::string section;  // the subsystem whose section defined it
};

// Indexed by channel number; every entry starts undefined. A record is made
// when its channel is first written: a run defines a few dozen of the 256,
// and all 256 made at the start (38 KB) would cost a one-record run a page
// fault for every 4 KB of them.
struct channel_entries {
  std::array<std::uint16_t, 256> place{};  // 0: not made; else 1 + its place in made
  std::deque<channel_record> made;         // grows without moving what it holds

  channel_record& operator[](std::size_t channel) {
    if (place[channel] == 0) {
      made.emplace_back();
      place[channel] = static_cast<std::uint16_t>(made.size());
    }
    return made[place[channel] - 1u];
  }
  const channel_record& operator[](std::size_t channel) const {
    static const channel_record undefined;
    return place[channel] == 0 ? undefined : made[place[channel] - 1u];
  }
};

struct channel_table {
  channel_entries entries;
};

// The entry of a channel no calibration describes: raw counts under Unknown%02X.
channel_record uncalibrated_default(std::uint8_t channel);

// "Uncalibrated channel NN": the one text of the warning, wherever a channel
// is found to have no calibration.
warning uncalibrated_warning(std::uint8_t channel);

// Gives an undefined channel the uncalibrated default (raw counts), with a warning.
void ensure_channel(channel_table& table, std::uint8_t channel, const warning_sink& warnings);

const std::string& channel_name(channel_table& table, std::uint8_t channel,
                                const warning_sink& warnings);
const std::string& channel_units(channel_table& table, std::uint8_t channel,
                                 const warning_sink& warnings);
double convert_sample(channel_table& table, std::uint16_t raw, std::uint8_t channel,
                      const warning_sink& warnings);

// c0 + c1 x + ... + c5 x^5 by Horner's rule, highest power first; every step rounds.
inline double evaluate_calibration(const std::array<double, 6>& c, std::uint16_t raw) {
  const double x = raw;
  double acc = 0.0;
  for (int k = 5; k >= 1; --k) {
    acc = x * (c[k] + acc);
  }
  return acc + c[0];
}

// Horner's steps from c[degree] down over n counts, c[degree] + 0 given.
template <int degree>
void horner_over(const std::array<double, 6>& c, double top, const std::uint16_t* counts,
                 std::size_t n, double* values) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = counts[i];
    double acc = x * top;
    for (int k = degree - 1; k >= 1; --k) {
      acc = x * (c[static_cast<std::size_t>(k)] + acc);
    }
    values[i] = acc + c[0];
  }
}

// evaluate_calibration of each of n counts, into values, bit for bit, with
// the steps of leading zero coefficients left out: while the sum is +0 each
// of them leaves it +0 (x times +0, for a count x), so the rest round as
// they would.
inline void calibrate_counts(const std::array<double, 6>& c, const std::uint16_t* counts,
                             std::size_t n, double* values) {
  int degree = 5;
  while (degree > 0 && c[static_cast<std::size_t>(degree)] == 0.0) {
    --degree;
  }
  if (degree == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = 0.0 + c[0];
    }
    return;
  }
  const double top = c[static_cast<std::size_t>(degree)] + 0.0;
  switch (degree) {
    case 1:
      return horner_over<1>(c, top, counts, n, values);
    case 2:
      return horner_over<2>(c, top, counts, n, values);
    case 3:
      return horner_over<3>(c, top, counts, n, values);
    case 4:
      return horner_over<4>(c, top, counts, n, values);
    default:
      return horner_over<5>(c, top, counts, n, values);
  }
}

// The largest magnitude any step of Horner's rule can take over the counts
// 0..65535: the sum of |c_k| 65535^k (not finite when a coefficient is not).
inline double polynomial_bound(const std::array<double, 6>& c) {
  double bound = 0.0;
  double power = 1.0;
  for (const double coefficient : c) {
    bound += (coefficient < 0 ? -coefficient : coefficient) * power;
    power *= 65535.0;
  }
  return bound;
}

}  // namespace kalvero
