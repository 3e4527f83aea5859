/*
 * Lookups by channel number that fill gaps in the table as they go: names, units and conversions
 * pass through ensure_channel first, so even a read may change the table and warn.
 */
#include "calibration/channel_table.hpp"

namespace kalvero {

channel_record uncalibrated_default(std::uint8_t channel) {
  // Marked defined, so a later ensure_channel returns early without a second warning; with c1 = 1
  // alone, raw 512 converts to 512.0.
  return {format_message("Unknown%02X", channel), {0.0, 1.0, 0.0, 0.0, 0.0, 0.0}, "counts", true,
          ""};
}

warning uncalibrated_warning(std::uint8_t channel) {
  return {warning_kind::uncalibrated_channel,
          format_message("Uncalibrated channel %02X\n", channel)};
}

void ensure_channel(channel_table& table, std::uint8_t channel, const warning_sink& warnings) {
  // A uint8_t spans 0 to 255, exactly the table's entries, so the index needs no range check.
  channel_record& entry = table.entries[channel];
  if (entry.defined) {
    return;
  }
  warnings(uncalibrated_warning(channel));
  entry = uncalibrated_default(channel);
}

const std::string& channel_name(channel_table& table, std::uint8_t channel,
                                const warning_sink& warnings) {
  ensure_channel(table, channel, warnings);
  return table.entries[channel].name;
}

const std::string& channel_units(channel_table& table, std::uint8_t channel,
                                 const warning_sink& warnings) {
  ensure_channel(table, channel, warnings);
  // Refers into the table, so a later change to the entry shows through it.
  return table.entries[channel].units;
}

double convert_sample(channel_table& table, std::uint16_t raw, std::uint8_t channel,
                      const warning_sink& warnings) {
  ensure_channel(table, channel, warnings);
  return evaluate_calibration(table.entries[channel].coefficients, raw);
}

}  // namespace kalvero
