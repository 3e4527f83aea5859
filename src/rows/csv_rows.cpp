#include "rows/csv_rows.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/failure.hpp"
#include "common/version.hpp"
#include "format/fixed_format.hpp"
#include "format/time_text.hpp"
#include "plan/time_window.hpp"

namespace kalvero {

namespace {

// A filling formatter writes slots as it meets them; a reading one only reads.
char* format_one(const channel_format& format, char* out, std::uint16_t raw) {
  return format_value(format, out, raw);
}
char* format_one(channel_format& format, char* out, std::uint16_t raw) {
  return format_value_filling(format, out, raw);
}

// A marked count's mean in the samples' rows.
double other_mean(const single_record_samples& samples, std::size_t column, std::uint16_t count) {
  const auto& means = samples.means[column];
  const auto found = std::lower_bound(
      means.begin(), means.end(), count,
      [](const std::pair<std::uint16_t, double>& m, std::uint16_t c) { return m.first < c; });
  return found->second;
}

// Whether count's mean prints otherwise than its value.
inline bool marked(const std::uint64_t* marks, std::uint16_t count) {
  return marks != nullptr && (marks[count >> 6] >> (count & 63) & 1) != 0;
}

// After a value's text, the rest of its sample: the mean's text and the
// max's (the value's again). marks: the column's counts whose mean prints
// otherwise (none: no count's). again copies the value's text to its
// argument and returns the end.
template <typename again_type>
char* write_rest_of_sample(const single_record_samples& samples, const std::uint64_t* marks,
                           std::size_t column, std::uint16_t count, char delimiter, char* out,
                           again_type&& again) {
  *out++ = delimiter;
  if (marked(marks, count)) [[unlikely]] {
    out = format_fixed6(out, other_mean(samples, column, count));
  } else {
    out = again(out);
  }
  *out++ = delimiter;
  return again(out);
}

// A slot's text three times, a delimiter between: each copy's place follows
// from the text's length alone, so the copies need not wait on one another.
inline char* copy_slot_three_times(const cached_text slot, char delimiter, char* out) {
  const std::size_t n = slot.length;
  std::memcpy(out, &slot, sizeof slot);
  out[n] = delimiter;
  std::memcpy(out + n + 1, &slot, sizeof slot);
  out[2 * n + 1] = delimiter;
  std::memcpy(out + 2 * n + 2, &slot, sizeof slot);
  return out + 3 * n + 2;
}

// Each column's state, or none, and the stated columns in order, held where
// the text written cannot alias them: the columns between two stated ones are
// written by the plain loop.
struct stated_places {
  std::array<const column_state*, 255> states{};
  std::array<std::size_t, 255> at{};
  std::size_t count = 0;
};

stated_places stated_columns(const column_states& states, std::size_t columns) {
  stated_places stated;
  for (std::size_t i = 0; i < columns; ++i) {
    stated.states[i] = state_of_column(states, i);
    if (stated.states[i] != nullptr) {
      stated.at[stated.count++] = i;
    }
  }
  return stated;
}

// Each column's marks, or none, held where the text written cannot alias them.
std::array<const std::uint64_t*, 255> marks_of(const single_record_samples& samples,
                                               std::size_t columns) {
  std::array<const std::uint64_t*, 255> marks{};
  for (std::size_t i = 0; i < columns; ++i) {
    marks[i] = samples.other_mean[i].empty() ? nullptr : samples.other_mean[i].data();
  }
  return marks;
}

// The rows of records: time stamp, values, newline. Each record is decoded
// (into what write_values takes per column) one record ahead, so that
// write_values can fetch the next record's text slots into the cache while it
// writes this one: where each value goes depends on the length of the one
// before, and the misses would otherwise come one after another.
// width: what a record decodes to, a column each (and a stated column's state).
template <typename decoded, std::size_t width = 255, typename decode_type,
          typename write_values_type>
char* write_rows(const row_layout& layout, const unsigned char* bytes, std::size_t records,
                 std::uint32_t time_stamp, std::uint16_t interval, char* out, decode_type&& decode,
                 write_values_type&& write_values) {
  const bool iso_time = layout.time == time_column::iso;
  const single_record_samples* const samples = layout.samples;
  std::array<decoded, width> records_decoded[2];
  decoded* current = records_decoded[0].data();
  decoded* next = records_decoded[1].data();
  rising_decimal stamp_text;
  if (records > 0) {
    decode(bytes, current);
  }
  for (std::size_t r = 0; r < records; ++r) {
    if (r + 1 < records) {
      decode(bytes + (r + 1) * layout.record_size, next);
    } else {
      next = current;
    }
    const auto printed = static_cast<std::int32_t>(time_stamp);
    time_stamp += interval;
    if (samples != nullptr) {
      const std::int64_t start = sample_interval_start(printed, samples->every);
      out = !iso_time && start >= INT32_MIN
                ? format_decimal(stamp_text, out, static_cast<std::int32_t>(start))
                : format_time_column(out, start, layout.time);
    } else {
      out = iso_time ? format_iso_time(out, printed) : format_decimal(stamp_text, out, printed);
    }
    out = write_values(current, next, out);
    *out++ = '\n';
    std::swap(current, next);
  }
  return out;
}

// Any formatter: each column decoded to its count.
template <typename formatter_type>
char* format_rows(const row_layout& layout, formatter_type& formatter, const unsigned char* bytes,
                  std::size_t records, std::uint32_t time_stamp, std::uint16_t interval,
                  char* out) {
  using format_type = std::remove_reference_t<decltype(formatter.formats[0])>;
  const std::size_t columns = formatter.columns.size();
  const std::size_t* const positions = layout.positions.data();
  const char delimiter = layout.delimiter;
  std::array<format_type*, 255> formats;
  for (std::size_t i = 0; i < columns; ++i) {
    formats[i] = &formatter.formats[formatter.columns[i]];
  }
  auto decode = [&](const unsigned char* record, std::uint16_t* counts) {
    for (std::size_t i = 0; i < columns; ++i) {
      counts[i] = sample_at(record, positions[i]);
    }
  };
  auto write_values = [&](const std::uint16_t* current, const std::uint16_t* next, char* at) {
    for (std::size_t i = 0; i < columns; ++i) {
      format_type& format = *formats[i];
      if (format.texts != nullptr) {
        __builtin_prefetch(format.texts + next[i]);
      }
      *at++ = delimiter;
      at = format_one(format, at, current[i]);
    }
    return at;
  };
  if (layout.states != nullptr) {
    // Each stated column's state decoded with the counts, a record ahead:
    // the label's slot is at hand when its place is known.
    const stated_places stated = stated_columns(*layout.states, columns);
    auto decode_stated = [&](const unsigned char* record, std::uint16_t* counts) {
      decode(record, counts);
      for (std::size_t s = 0; s < stated.count; ++s) {
        const std::size_t c = stated.at[s];
        counts[columns + s] = state_of(stated.states[c]->lookup, counts[c]);
      }
    };
    auto write_stated = [&](const std::uint16_t* current, const std::uint16_t* next, char* at) {
      // The text's end goes in and out by value: written through, a char
      // pointer held by reference would be read again after every byte.
      auto value = [&](std::size_t i, char* to) {
        format_type& format = *formats[i];
        if (format.texts != nullptr) {
          __builtin_prefetch(format.texts + next[i]);
        }
        *to++ = delimiter;
        return format_one(format, to, current[i]);
      };
      std::size_t i = 0;
      for (std::size_t s = 0; s < stated.count; ++s) {
        const std::size_t c = stated.at[s];
        for (; i <= c; ++i) {
          at = value(i, at);
        }
        const column_state& state = *stated.states[c];
        at = write_state_slot(state, &state.slots[current[columns + s]], at);
      }
      for (; i < columns; ++i) {
        at = value(i, at);
      }
      return at;
    };
    return write_rows<std::uint16_t, 510>(layout, bytes, records, time_stamp, interval, out,
                                          decode_stated, write_stated);
  }
  if (layout.samples != nullptr) {
    const single_record_samples& samples = *layout.samples;
    const std::array<const std::uint64_t*, 255> marks = marks_of(samples, columns);
    auto write_samples = [&](const std::uint16_t* current, const std::uint16_t* next, char* at) {
      for (std::size_t i = 0; i < columns; ++i) {
        format_type& format = *formats[i];
        const cached_text* const texts = format.texts;
        if (texts != nullptr) {
          __builtin_prefetch(texts + next[i]);
        }
        *at++ = delimiter;
        // From the count's slot, once filled.
        const cached_text* const slot = texts != nullptr ? texts + current[i] : nullptr;
        if (slot != nullptr && slot->length != 0 && slot->length != too_long_for_slot &&
            !marked(marks[i], current[i])) [[likely]] {
          at = copy_slot_three_times(*slot, delimiter, at);
          continue;
        }
        const char* const value = at;
        at = format_one(format, at, current[i]);
        const auto length = static_cast<std::size_t>(at - value);
        at = write_rest_of_sample(samples, marks[i], i, current[i], delimiter, at, [&](char* to) {
          std::memcpy(to, value, length);
          return to + length;
        });
      }
      return at;
    };
    return write_rows<std::uint16_t>(layout, bytes, records, time_stamp, interval, out, decode,
                                     write_samples);
  }
  return write_rows<std::uint16_t>(layout, bytes, records, time_stamp, interval, out, decode,
                                   write_values);
}

// Every column on a filled table (a long conversion on threads): each column
// decoded to its slot's address, so writing the row only copies.
char* format_rows_from_tables(const row_layout& layout, const value_formatter& formatter,
                              const unsigned char* bytes, std::size_t records,
                              std::uint32_t time_stamp, std::uint16_t interval, char* out) {
  const std::size_t columns = formatter.columns.size();
  const std::size_t* const positions = layout.positions.data();
  const char delimiter = layout.delimiter;
  std::array<const channel_format*, 255> formats;
  std::array<const cached_text*, 255> tables;
  for (std::size_t i = 0; i < columns; ++i) {
    formats[i] = &formatter.formats[formatter.columns[i]];
    tables[i] = formats[i]->texts;
  }
  auto decode = [&](const unsigned char* record, const cached_text** slots) {
    for (std::size_t i = 0; i < columns; ++i) {
      slots[i] = tables[i] + sample_at(record, positions[i]);
    }
  };
  auto write_values = [&](const cached_text* const* current, const cached_text* const* next,
                          char* at) {
    for (std::size_t i = 0; i < columns; ++i) {
      __builtin_prefetch(next[i]);
      *at++ = delimiter;
      const cached_text& slot = *current[i];
      if (slot.length == 0 || slot.length == too_long_for_slot) [[unlikely]] {
        at = format_directly(*formats[i], at, static_cast<std::uint16_t>(current[i] - tables[i]));
      } else {
        at = copy_slot(slot, at);
      }
    }
    return at;
  };
  if (layout.states != nullptr) {
    const stated_places stated = stated_columns(*layout.states, columns);
    auto decode_stated = [&](const unsigned char* record, const cached_text** slots) {
      decode(record, slots);
      for (std::size_t s = 0; s < stated.count; ++s) {
        const std::size_t c = stated.at[s];
        slots[columns + s] = state_slot(*stated.states[c], sample_at(record, positions[c]));
      }
    };
    auto write_stated = [&](const cached_text* const* current, const cached_text* const* next,
                            char* at) {
      auto value = [&](std::size_t i, char* to) {
        __builtin_prefetch(next[i]);
        *to++ = delimiter;
        const cached_text& slot = *current[i];
        if (slot.length == 0 || slot.length == too_long_for_slot) [[unlikely]] {
          return format_directly(*formats[i], to,
                                 static_cast<std::uint16_t>(current[i] - tables[i]));
        }
        return copy_slot(slot, to);
      };
      std::size_t i = 0;
      for (std::size_t s = 0; s < stated.count; ++s) {
        const std::size_t c = stated.at[s];
        for (; i <= c; ++i) {
          at = value(i, at);
        }
        at = write_state_slot(*stated.states[c], current[columns + s], at);
      }
      for (; i < columns; ++i) {
        at = value(i, at);
      }
      return at;
    };
    return write_rows<const cached_text*, 510>(layout, bytes, records, time_stamp, interval, out,
                                               decode_stated, write_stated);
  }
  if (layout.samples != nullptr) {
    const single_record_samples& samples = *layout.samples;
    const std::array<const std::uint64_t*, 255> marks = marks_of(samples, columns);
    auto write_samples = [&](const cached_text* const* current, const cached_text* const* next,
                             char* at) {
      for (std::size_t i = 0; i < columns; ++i) {
        __builtin_prefetch(next[i]);
        *at++ = delimiter;
        const cached_text slot = *current[i];
        const auto count = static_cast<std::uint16_t>(current[i] - tables[i]);
        if (slot.length == 0 || slot.length == too_long_for_slot) [[unlikely]] {
          const char* const value = at;
          at = format_directly(*formats[i], at, count);
          const auto length = static_cast<std::size_t>(at - value);
          at = write_rest_of_sample(samples, marks[i], i, count, delimiter, at, [&](char* to) {
            std::memcpy(to, value, length);
            return to + length;
          });
        } else if (!marked(marks[i], count)) [[likely]] {
          at = copy_slot_three_times(slot, delimiter, at);
        } else {
          at = copy_slot(slot, at);
          at = write_rest_of_sample(samples, marks[i], i, count, delimiter, at,
                                    [&](char* to) { return copy_slot(slot, to); });
        }
      }
      return at;
    };
    return write_rows<const cached_text*>(layout, bytes, records, time_stamp, interval, out, decode,
                                          write_samples);
  }
  return write_rows<const cached_text*>(layout, bytes, records, time_stamp, interval, out, decode,
                                        write_values);
}

}  // namespace

row_layout make_row_layout(const wod_header& header, const column_plan& plan,
                           const csv_format& format) {
  row_layout layout;
  layout.record_size = record_size(header);
  layout.interval = header.interval;
  // Positions follow the plan's column order. The row loops index them and formatter.columns with
  // the same number, so the formatter must have the same columns in the same order.
  for (const plan_column& column : plan.columns) {
    layout.positions.push_back(column.position);
  }
  layout.delimiter = format.delimiter;
  layout.time = format.time;
  return layout;
}

std::size_t row_length_bound(const value_formatter& formatter) {
  // The ISO form takes 20 characters and the newline one. Signed 32-bit seconds take 11 at most,
  // as in -2147483648, so one bound serves both forms.
  std::size_t bound = 21;  // time stamp (seconds or YYYY-MM-DDTHH:MM:SSZ) and newline
  for (std::size_t column = 0; column < formatter.columns.size(); ++column) {
    // The 1 is the delimiter before each value. Two columns of at most 8 characters give 21 + 9 +
    // 9 = 39.
    bound += 1 + value_length_bound(formatter, column);
  }
  return bound;
}

std::size_t row_length_bound(const row_layout& layout, const value_formatter& formatter) {
  if (layout.states != nullptr) {
    std::size_t bound = row_length_bound(formatter);
    for (const column_state& state : layout.states->stated) {
      bound += state.longest_cell;
    }
    return bound;
  }
  if (layout.samples == nullptr) {
    return row_length_bound(formatter);
  }
  // The interval's start, then each value three times (a mean may be longer).
  std::size_t bound = max_time_column_length + 1;
  for (std::size_t column = 0; column < formatter.columns.size(); ++column) {
    const std::size_t value = value_length_bound(formatter, column);
    bound += 3 + 2 * value + std::max(value, layout.samples->longest_mean[column]);
  }
  return bound;
}

char* format_csv_rows(const row_layout& layout, const value_formatter& formatter,
                      const unsigned char* bytes, std::size_t records, std::uint32_t time_stamp,
                      std::uint16_t interval, char* out) {
  // One column without a table sends all of them down the general path, since the table path
  // computes slot addresses without a null check.
  const bool every_column_tabled =
      std::all_of(formatter.columns.begin(), formatter.columns.end(),
                  [&](std::size_t f) { return formatter.formats[f].texts != nullptr; });
  if (every_column_tabled) {
    return format_rows_from_tables(layout, formatter, bytes, records, time_stamp, interval, out);
  }
  return format_rows(layout, formatter, bytes, records, time_stamp, interval, out);
}

char* format_csv_rows_filling(const row_layout& layout, value_formatter& formatter,
                              const unsigned char* bytes, std::size_t records,
                              std::uint32_t time_stamp, std::uint16_t interval, char* out) {
  // Slots may be written here, so no other thread may use the formatter during the call.
  return format_rows(layout, formatter, bytes, records, time_stamp, interval, out);
}

}  // namespace kalvero
