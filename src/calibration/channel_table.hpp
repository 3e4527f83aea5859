#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/failure.hpp"

namespace kalvero {

struct channel_record {
  std::string name;                      // at most 14 characters
  std::array<double, 6> coefficients{};  // c0..c5: c_k multiplies raw^k
  std::string units;                     // at most 14 characters
  bool defined = false;
  std::string section;                   // the subsystem whose section defined it
};

// Indexed by channel number; every entry starts undefined.
struct channel_table {
  std::array<channel_record, 256> entries{};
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
