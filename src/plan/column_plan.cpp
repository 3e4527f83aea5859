/*
 * Turns the text of a pick list into channel ranges, and those ranges, with a file's header and a
 * calibration table, into the plan of output columns. Parsing looks only at the text, so whether a
 * listed channel exists is settled later, when the plan is made from a header. The plan walks the
 * header's channels in file order, so the order of the list never reorders columns. Bad text and
 * missing channels both end in a run_failure, the first as a usage failure, the second as a bad
 * argument.
 */
#include "plan/column_plan.hpp"

#include <algorithm>
#include <cctype>

namespace kalvero {

namespace {

// Both ends of a range belong to it. With pick_all false and no ranges, nothing is picked.
bool picked(const column_choice& choice, std::uint8_t channel) {
  if (choice.pick_all) {
    return true;
  }
  for (const picked_range& range : choice.picked) {
    if (channel >= range.first && channel <= range.last) {
      return true;
    }
  }
  return false;
}

bool file_holds_any(const wod_header& header, unsigned first, unsigned last) {
  for (int i = 0; i < header.channel_count; ++i) {
    if (header.channels[i] >= first && header.channels[i] <= last) {
      return true;
    }
  }
  return false;
}

// Channel numbers are read as hexadecimal; one typed in decimal (16, as line 5
// of the CSV shows it) names another channel. The number its digits mean in
// decimal, or -1 when they hold a letter.
int decimal_reading(std::uint8_t channel) {
  // Each hexadecimal digit is taken as a decimal one: 16 was parsed as 0x16, its digits are 1 and
  // 6, and the result is 16, which is channel 10. A digit from A to F has no decimal reading.
  const int high = channel >> 4;
  const int low = channel & 0xF;
  return high < 10 && low < 10 ? high * 10 + low : -1;
}

// A listed channel, or every channel of a listed range, that the file lacks.
void refuse_missing_picks(const wod_header& header, const column_choice& choice,
                          const std::string& input_file) {
  for (const picked_range& range : choice.picked) {
    if (file_holds_any(header, range.first, range.last)) {
      continue;
    }
    const int first = decimal_reading(range.first);
    const int last = decimal_reading(range.last);
    // The hint is given only when both ends read as decimal and the file holds a channel between
    // them, so a wrong guess adds nothing to the message.
    const bool decimal_meant =
        first >= 0 && last >= 0 && last <= 255 && file_holds_any(header, first, last);
    if (range.first == range.last) {
      std::string message =
          format_message("Channel %02X is not in file %s.", range.first, input_file.c_str());
      if (decimal_meant) {
        // The same number is passed twice, printed once in decimal and once in hexadecimal.
        message += format_message(
            " Channel numbers are hexadecimal: %d in decimal is channel %02X.", first, first);
      }
      throw run_failure(message + "\n", failure_kind::bad_argument);
    }
    std::string message = format_message("No channel of %02X-%02X is in file %s.", range.first,
                                         range.last, input_file.c_str());
    if (decimal_meant) {
      message += format_message(
          " Channel numbers are hexadecimal: %d-%d in decimal are channels %02X-%02X.", first, last,
          first, last);
    }
    throw run_failure(message + "\n", failure_kind::bad_argument);
  }
}

// One or two hexadecimal digits.
bool parse_channel(const std::string& text, std::uint8_t& channel) {
  if (text.empty() || text.size() > 2) {
    return false;
  }
  // Two digits at most keep the value within 255, so the narrowing below loses nothing. The output
  // is left untouched on failure.
  unsigned value = 0;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(c) - 'a' + 10);
  }
  channel = static_cast<std::uint8_t>(value);
  return true;
}

}  // namespace

bool parse_pick_list(const std::string& text, std::vector<picked_range>& picked,
                     std::vector<std::string>* names) {
  // On a false return the items before the bad one stay in the outputs, so callers must not use
  // them then.
  picked.clear();
  if (names != nullptr) {
    names->clear();
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // At the last item comma is npos, and substr cuts the huge length to what is left. An empty
    // text or a trailing comma yields an empty item, which is refused as a channel below.
    const std::string item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    picked_range range;
    const bool name = !item.empty() && std::isalpha(static_cast<unsigned char>(item[0])) &&
                      std::all_of(item.begin(), item.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                      });
    // A channel number wins over a name: AB is channel AB, while ABC, too long for a channel, is a
    // name. Without a names list such an item falls through and is refused.
    const bool derived = names != nullptr && name && !parse_channel(item, range.first);
    if (derived) {
      names->push_back(item);
    } else if (dash == std::string::npos) {
      if (!parse_channel(item, range.first)) {
        return false;
      }
      range.last = range.first;
    } else if (!parse_channel(item.substr(0, dash), range.first) ||
               !parse_channel(item.substr(dash + 1), range.last) || range.first > range.last) {
      return false;
    }
    if (!derived) {
      picked.push_back(range);
    }
    if (comma == std::string::npos) {
      return true;
    }
    start = comma + 1;
  }
}

std::vector<picked_range> parse_pick(const std::string& text, std::vector<std::string>* names) {
  std::vector<picked_range> picked;
  if (!parse_pick_list(text, picked, names)) {
    throw run_failure(
        format_message("Invalid channel list %s: give hexadecimal channel numbers and ranges, "
                       "such as 10,1A-1F.\n",
                       text.c_str()),
        failure_kind::usage);
  }
  return picked;
}

std::vector<column_value> column_values(const column_plan& plan) {
  std::vector<column_value> values;
  for (const plan_column& column : plan.columns) {
    values.push_back({column.coefficients, column.raw_count});
  }
  return values;
}

column_plan make_column_plan(const wod_header& header, const channel_table& table,
                             const warning_sink& warnings, const column_choice& choice,
                             const std::string& input_file) {
  if (!choice.pick_all) {
    // Done before the loop so that a missing channel fails before any warning is sent.
    refuse_missing_picks(header, choice, input_file);
  }
  column_plan plan;
  plan.columns.reserve(header.channel_count);
  // Indexed by channel number, so an uncalibrated channel repeated in the header still gives one
  // warning.
  std::array<bool, 256> warned{};
  for (int i = 0; i < header.channel_count; ++i) {
    const std::uint8_t channel = header.channels[i];
    if (!picked(choice, channel)) {
      continue;
    }
    const channel_record& entry = table.entries[channel];
    plan_column column;
    column.channel = channel;
    // The index in the header, not among the picked columns: picking only the third channel gives
    // position 2 in column 0.
    column.position = static_cast<std::size_t>(i);
    if (entry.defined) {
      column.name = entry.name;
      column.units = entry.units;
      column.coefficients = entry.coefficients;
      column.section = entry.section;
    } else {
      if (!warned[channel]) {
        warnings(uncalibrated_warning(channel));
        warned[channel] = true;
      }
      const channel_record fallback = uncalibrated_default(channel);
      column.name = fallback.name;
      column.units = fallback.units;
      column.coefficients = fallback.coefficients;
      column.uncalibrated = true;
    }
    // Must come before the raw branch, which overwrites the units and coefficients these two lines
    // keep.
    column.calibration = column.coefficients;
    column.calibrated_units = column.units;
    if (choice.raw) {
      column.raw_count = true;
      column.units = "counts";
      // With only c1 set, to 1, the polynomial gives the count back unchanged.
      column.coefficients = {0.0, 1.0, 0.0, 0.0, 0.0, 0.0};
    }
    // The sources are filled after the raw change, so they agree with the column, and before the
    // move below, which empties it. Entry k of each list belongs to column k.
    plan.sources.positions.push_back(column.position);
    plan.sources.coefficients.push_back(column.coefficients);
    plan.sources.raw = column.raw_count;
    plan.columns.push_back(std::move(column));
  }
  return plan;
}

}  // namespace kalvero
