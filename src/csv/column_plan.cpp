/*
 * Resolves each channel of the header to a name, units and coefficients, taken from the
 * calibration table where it defines the channel and from uncalibrated_default otherwise.
 */
#include "csv/column_plan.hpp"

namespace kalvero {

column_plan make_column_plan(const wod_header& header, const channel_table& table,
                             const warning_sink& warnings) {
  column_plan plan;
  plan.columns.reserve(header.channel_count);
  // One flag for each value a channel byte can take, so the index is always in range.
  std::array<bool, 256> warned{};
  for (int i = 0; i < header.channel_count; ++i) {
    const std::uint8_t channel = header.channels[i];
    const channel_record& entry = table.entries[channel];
    plan_column column;
    column.channel = channel;
    if (entry.defined) {
      column.name = entry.name;
      column.units = entry.units;
      column.coefficients = entry.coefficients;
    } else {
      if (!warned[channel]) {
        warnings(format_message("Uncalibrated channel %02X\n", channel));
        warned[channel] = true;
      }
      // Outside the test above: an undefined channel listed twice gives one warning but two
      // columns.
      const channel_record fallback = uncalibrated_default(channel);
      column.name = fallback.name;
      column.units = fallback.units;
      column.coefficients = fallback.coefficients;
      column.uncalibrated = true;
    }
    plan.columns.push_back(std::move(column));
  }
  return plan;
}

}  // namespace kalvero
