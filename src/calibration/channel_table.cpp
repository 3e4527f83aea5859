/*
 * Answers name, units and conversion requests for any channel, calibrated or not. Each request
 * first passes through ensure_channel, which writes a default into the shared table where no
 * definition exists, so later requests for that channel find it defined and stay silent.
 */
#include "calibration/channel_table.hpp"

#include <string>

namespace kalvero {

namespace {

// text followed by the channel as %02X prints it: every channel of a header
// may need one, and printf is most of a short run's time for them.
std::string with_channel(const char* text, std::uint8_t channel, const char* after = "") {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string named(text);
  // High nibble first: channel 0x2F appends '2', then 'F'.
  named += digits[channel >> 4];
  named += digits[channel & 0xF];
  named += after;
  return named;
}

}  // namespace

channel_record uncalibrated_default(std::uint8_t channel) {
  // With c1 = 1 and the rest 0, a raw 512 converts to 512.0.
  return {with_channel("Unknown", channel), {0.0, 1.0, 0.0, 0.0, 0.0, 0.0}, "counts", true, ""};
}

warning uncalibrated_warning(std::uint8_t channel) {
  return {warning_kind::uncalibrated_channel, with_channel("Uncalibrated channel ", channel, "\n")};
}

void ensure_channel(channel_table& table, std::uint8_t channel, const warning_sink& warnings) {
  channel_record& entry = table.entries[channel];
  if (entry.defined) {
    return;
  }
  // If the sink throws, the entry stays undefined.
  warnings(uncalibrated_warning(channel));
  entry = uncalibrated_default(channel);
}

// The reference points into the table and survives other channels being added.
const std::string& channel_name(channel_table& table, std::uint8_t channel,
                                const warning_sink& warnings) {
  ensure_channel(table, channel, warnings);
  return table.entries[channel].name;
}

const std::string& channel_units(channel_table& table, std::uint8_t channel,
                                 const warning_sink& warnings) {
  ensure_channel(table, channel, warnings);
  return table.entries[channel].units;
}

double convert_sample(channel_table& table, std::uint16_t raw, std::uint8_t channel,
                      const warning_sink& warnings) {
  // Without this, an undefined channel's zero coefficients would turn every sample into 0.
  ensure_channel(table, channel, warnings);
  return evaluate_calibration(table.entries[channel].coefficients, raw);
}

}  // namespace kalvero
