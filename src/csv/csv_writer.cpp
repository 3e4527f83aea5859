#include "csv/csv_writer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/version.hpp"
#include "csv/fixed_format.hpp"
#include "csv/time_text.hpp"

namespace kalvero {

namespace {

// Small enough that a block is still in the core's cache when the kernel copies it.
constexpr std::size_t buffer_size = std::size_t{1} << 18;
// Every value depends only on its channel and its 16-bit count, so its text is
// formatted once and copied after that. One table of 65536 slots (1 MiB) is
// shared by all raw-count channels, and each calibrated channel gets its own, up
// to this many; the channels beyond are formatted every time.
constexpr std::size_t max_cached_tables = 20;
constexpr std::size_t slots_per_table = 65536;
constexpr unsigned char too_long_for_slot = 0xFF;

void write_out(csv_writer& writer, const char* data, std::size_t size) {
  if (writer.failed || size == 0) {
    return;
  }
  writer.failed = !write_csv_text(writer.out, data, size);
}

void append(csv_writer& writer, std::string_view text) {
  if (writer.capacity - writer.used < text.size()) {
    flush_csv(writer);
    if (text.size() > writer.capacity) {
      write_out(writer, text.data(), text.size());
      return;
    }
  }
  std::memcpy(writer.buffer.get() + writer.used, text.data(), text.size());
  writer.used += text.size();
}

// A double quote inside a quoted text is written twice, so that CSV readers see
// the text whole; a text without one keeps its exact bytes.
std::string escape_quotes(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    escaped.push_back(c);
    if (c == '"') {
      escaped.push_back('"');
    }
  }
  return escaped;
}

bool is_identity(const std::array<double, 6>& c) {
  return c[0] == 0.0 && c[1] == 1.0 && c[2] == 0.0 && c[3] == 0.0 && c[4] == 0.0 && c[5] == 0.0;
}

cache_memory map_cache(std::size_t tables) {
  const std::size_t size = tables * slots_per_table * sizeof(cached_text);
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return cache_memory(nullptr, cache_unmapper{0});  // every value is formatted every time
  }
  // The tables are read at random: huge pages spare the TLB misses.
  madvise(memory, size, MADV_HUGEPAGE);
  return cache_memory(static_cast<cached_text*>(memory), cache_unmapper{size});
}

void prepare_formats(csv_writer& writer, const wod_header& header, const channel_table& table) {
  std::array<int, 256> format_of{};
  format_of.fill(-1);
  writer.formats.clear();
  writer.formats.reserve(header.channel_count);
  for (int i = 0; i < header.channel_count; ++i) {
    const std::uint8_t channel = header.channels[i];
    if (format_of[channel] < 0) {
      format_of[channel] = static_cast<int>(writer.formats.size());
      writer.formats.push_back({table.entries[channel].coefficients, nullptr});
    }
  }
  writer.columns.clear();
  for (int i = 0; i < header.channel_count; ++i) {
    writer.columns.push_back(&writer.formats[format_of[header.channels[i]]]);
  }
}

// Tables pay only once many rows reuse them: a short file never pays for them.
void attach_text_tables(csv_writer& writer) {
  std::size_t calibrated = 0;
  bool any_raw = false;
  for (const channel_format& format : writer.formats) {
    const bool raw = is_identity(format.coefficients);
    any_raw = any_raw || raw;
    calibrated += raw ? 0 : 1;
  }
  const std::size_t tables = (any_raw ? 1 : 0) + std::min(calibrated, max_cached_tables);
  writer.cache = map_cache(tables);
  if (!writer.cache) {
    return;
  }
  cached_text* const raw_table = writer.cache.get();
  cached_text* next_table = raw_table + (any_raw ? slots_per_table : 0);
  cached_text* const end = raw_table + tables * slots_per_table;
  for (channel_format& format : writer.formats) {
    if (is_identity(format.coefficients)) {
      format.texts = raw_table;
    } else if (next_table != end) {
      format.texts = next_table;
      next_table += slots_per_table;
    }
  }
}

void fill_slot(cached_text& slot, const std::array<double, 6>& coefficients, std::uint16_t raw) {
  char text[max_fixed6_length];
  const std::size_t length =
      static_cast<std::size_t>(format_fixed6(text, evaluate_calibration(coefficients, raw)) - text);
  if (length > sizeof slot.text) {
    slot.length = too_long_for_slot;
    return;
  }
  std::memcpy(slot.text, text, length);
  slot.length = static_cast<unsigned char>(length);
}

// may_fill: a slot not formatted yet is filled in (one thread only); otherwise
// the tables are complete and only read, and an empty slot is formatted directly.
template <bool may_fill>
char* write_value(char* out, const channel_format& format, std::uint16_t raw) {
  if (format.texts == nullptr) {
    return format_fixed6(out, evaluate_calibration(format.coefficients, raw));
  }
  cached_text& slot = format.texts[raw];
  if (slot.length == 0) [[unlikely]] {
    if constexpr (!may_fill) {
      return format_fixed6(out, evaluate_calibration(format.coefficients, raw));
    }
    fill_slot(slot, format.coefficients, raw);
  }
  if (slot.length == too_long_for_slot) [[unlikely]] {
    return format_fixed6(out, evaluate_calibration(format.coefficients, raw));
  }
  // The whole slot in one copy; the byte after the text is overwritten next.
  std::memcpy(out, &slot, sizeof slot);
  return out + slot.length;
}

// next: the row after this one (or this one again), whose text slots are
// fetched into the cache while this row is written, since where each value goes
// depends on the length of the one before and the misses would otherwise come
// one after another.
template <bool may_fill>
char* format_row(const csv_writer& writer, char* out, const std::uint16_t* samples,
                 const std::uint16_t* next, std::int32_t time_stamp) {
  out = format_decimal(out, std::int64_t{time_stamp});
  const std::size_t columns = writer.columns.size();
  for (std::size_t i = 0; i < columns; ++i) {
    const channel_format& format = *writer.columns[i];
    if (format.texts != nullptr) {
      __builtin_prefetch(format.texts + next[i]);
    }
    *out++ = ',';
    out = write_value<may_fill>(out, format, samples[i]);
  }
  *out++ = '\n';
  return out;
}

// The longest text a channel's values can have: its largest magnitude is at most
// the sum of |c_k| 65535^k, with a margin for rounding.
std::size_t value_length_bound(const channel_format& format) {
  double bound = 0.0;
  double power = 1.0;
  for (const double c : format.coefficients) {
    bound += std::fabs(c) * power;
    power *= 65535.0;
  }
  bound *= 1.0 + 1e-9;
  if (!(bound < 1e300)) {
    return max_fixed6_length;  // or not finite: the plain bound
  }
  std::size_t digits = 1;
  for (double limit = 10.0; limit <= bound; limit *= 10.0) {
    ++digits;
  }
  return 1 + digits + 1 + 1 + 6;  // sign, digits and one more for luck, point, decimals
}

}  // namespace

bool write_csv_text(std::FILE* out, const char* data, std::size_t size) {
  bool written = true;
  for (std::size_t at = 0; written && at < size; at += buffer_size) {
    const std::size_t piece = std::min(buffer_size, size - at);
    // Some streams report a failed write by their error indicator alone.
    written = std::fwrite(data + at, 1, piece, out) == piece && !std::ferror(out);
  }
  return written;
}

void cache_unmapper::operator()(cached_text* texts) const {
  munmap(texts, size);
}

csv_writer make_csv_writer(std::FILE* out) {
  csv_writer writer;
  writer.out = out;
  // The writer buffers by itself; an unbuffered stream writes each block straight
  // through and reports a failed write at once.
  std::setvbuf(out, nullptr, _IONBF, 0);
  writer.buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  writer.capacity = buffer_size;
  return writer;
}

void write_csv_header(csv_writer& writer, const std::string& input_file, const wod_header& header,
                      channel_table& table, const warning_sink& warnings) {
  append(writer, format_message("\"Converted from file %s by KALVERO %1.2f\"\n",
                                escape_quotes(input_file).c_str(), program_version));
  append(writer,
         format_message("\"Start time:\",%ld,%s UTC\n", static_cast<long>(header.start_time),
                        format_time_text(header.start_time).c_str()));
  append(writer, format_message("\"End time:\",%ld,%s UTC\n", static_cast<long>(header.end_time),
                                format_time_text(header.end_time).c_str()));
  std::string units = ",";
  std::string numbers = ",";
  std::string names = "\"Timestamp\",";
  for (int i = 0; i < header.channel_count; ++i) {
    const char* separator = i + 1 < header.channel_count ? "," : "\n";
    const std::uint8_t channel = header.channels[i];
    units.append("\"")
        .append(escape_quotes(channel_units(table, channel, warnings)))
        .append("\"")
        .append(separator);
    numbers.append(std::to_string(channel)).append(separator);
    names.append("\"")
        .append(escape_quotes(channel_name(table, channel, warnings)))
        .append("\"")
        .append(separator);
  }
  append(writer, units);
  append(writer, numbers);
  append(writer, names);
  prepare_formats(writer, header, table);
}

void write_csv_row(csv_writer& writer, const std::uint16_t* samples, const std::uint16_t* next,
                   std::int32_t time_stamp) {
  if (++writer.rows == writer.rows_before_tables && !writer.cache) {
    attach_text_tables(writer);
  }
  const std::size_t longest_row = 12 + writer.columns.size() * (max_fixed6_length + 1);
  if (writer.capacity - writer.used < longest_row) {
    flush_csv(writer);
  }
  char* const start = writer.buffer.get() + writer.used;
  char* const end = format_row<true>(writer, start, samples, next, time_stamp);
  writer.used += static_cast<std::size_t>(end - start);
}

void prepare_text_tables(csv_writer& writer) {
  attach_text_tables(writer);
}

void fill_text_tables(const csv_writer& writer, std::size_t part, std::size_t parts) {
  const std::size_t first = slots_per_table * part / parts;
  const std::size_t last = slots_per_table * (part + 1) / parts;
  for (std::size_t f = 0; f < writer.formats.size(); ++f) {
    const channel_format& format = writer.formats[f];
    // The raw-count table is shared: the first channel that uses it fills it.
    bool filled_before = false;
    for (std::size_t e = 0; e < f; ++e) {
      filled_before = filled_before || writer.formats[e].texts == format.texts;
    }
    if (format.texts == nullptr || filled_before) {
      continue;
    }
    for (std::size_t raw = first; raw < last; ++raw) {
      fill_slot(format.texts[raw], format.coefficients, static_cast<std::uint16_t>(raw));
    }
  }
}

std::size_t row_length_bound(const csv_writer& writer) {
  std::size_t bound = 12;  // time stamp and newline
  for (const channel_format* column : writer.columns) {
    // A cached text is copied as one 16-byte slot.
    bound += 1 + std::max<std::size_t>(value_length_bound(*column), sizeof(cached_text));
  }
  return bound;
}

char* format_csv_row(const csv_writer& writer, char* out, const std::uint16_t* samples,
                     const std::uint16_t* next, std::int32_t time_stamp) {
  return format_row<false>(writer, out, samples, next, time_stamp);
}

bool flush_csv(csv_writer& writer) {
  write_out(writer, writer.buffer.get(), writer.used);
  writer.used = 0;
  return !writer.failed;
}

}  // namespace kalvero
