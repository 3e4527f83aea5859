#include "csv/csv_writer.hpp"

#include <cstring>

#include "common/version.hpp"
#include "csv/fixed_format.hpp"
#include "csv/time_text.hpp"

namespace kalvero {

namespace {

constexpr std::size_t buffer_size = std::size_t{1} << 20;
// Formatted text is kept for this many calibrated channels: 1 MiB each.
constexpr std::size_t max_cached_channels = 16;
constexpr unsigned char too_long_for_slot = 0xFF;

void write_out(csv_writer& writer, const char* data, std::size_t size) {
  if (writer.failed || size == 0) {
    return;
  }
  if (std::fwrite(data, 1, size, writer.out) != size) {
    writer.failed = true;
  }
}

void append(csv_writer& writer, std::string_view text) {
  if (writer.buffer.size() - writer.used < text.size()) {
    flush_csv(writer);
    if (text.size() > writer.buffer.size()) {
      write_out(writer, text.data(), text.size());
      return;
    }
  }
  std::memcpy(writer.buffer.data() + writer.used, text.data(), text.size());
  writer.used += text.size();
}

bool is_identity(const std::array<double, 6>& c) {
  return c[0] == 0.0 && c[1] == 1.0 && c[2] == 0.0 && c[3] == 0.0 && c[4] == 0.0 && c[5] == 0.0;
}

void prepare_formats(csv_writer& writer, const wod_header& header, const channel_table& table) {
  std::array<int, 256> format_of{};
  format_of.fill(-1);
  writer.formats.clear();
  writer.formats.reserve(header.channel_count);
  std::size_t cached = 0;
  for (int i = 0; i < header.channel_count; ++i) {
    const std::uint8_t channel = header.channels[i];
    if (format_of[channel] >= 0) {
      continue;
    }
    format_of[channel] = static_cast<int>(writer.formats.size());
    channel_format& format = writer.formats.emplace_back();
    format.coefficients = table.entries[channel].coefficients;
    format.raw_counts = is_identity(format.coefficients);
    if (!format.raw_counts && cached < max_cached_channels) {
      format.cache = std::make_unique<cached_text[]>(65536);
      ++cached;
    }
  }
  writer.columns.clear();
  for (int i = 0; i < header.channel_count; ++i) {
    writer.columns.push_back(&writer.formats[format_of[header.channels[i]]]);
  }
}

char* write_value(char* out, channel_format& format, std::uint16_t raw) {
  if (format.raw_counts) {
    out = format_decimal(out, std::uint64_t{raw});
    std::memcpy(out, ".000000", 7);
    return out + 7;
  }
  if (!format.cache) {
    return format_fixed6(out, evaluate_calibration(format.coefficients, raw));
  }
  cached_text& slot = format.cache[raw];
  if (slot.length == 0) {
    char text[max_fixed6_length];
    const std::size_t length = static_cast<std::size_t>(
        format_fixed6(text, evaluate_calibration(format.coefficients, raw)) - text);
    if (length > sizeof slot.text) {
      slot.length = too_long_for_slot;
    } else {
      std::memcpy(slot.text, text, length);
      slot.length = static_cast<unsigned char>(length);
    }
  }
  if (slot.length == too_long_for_slot) {
    return format_fixed6(out, evaluate_calibration(format.coefficients, raw));
  }
  std::memcpy(out, slot.text, sizeof slot.text);
  return out + slot.length;
}

}  // namespace

csv_writer make_csv_writer(std::FILE* out) {
  csv_writer writer;
  writer.out = out;
  // The writer buffers by itself; an unbuffered stream writes each block straight
  // through and reports a failed write at once.
  std::setvbuf(out, nullptr, _IONBF, 0);
  writer.buffer.resize(buffer_size);
  return writer;
}

void write_csv_header(csv_writer& writer, const std::string& input_file, const wod_header& header,
                      channel_table& table, const warning_sink& warnings) {
  append(writer, format_message("\"Converted from file %s by KALVERO %1.2f\"\n", input_file.c_str(),
                                program_version));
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
        .append(channel_units(table, channel, warnings))
        .append("\"")
        .append(separator);
    numbers.append(std::to_string(channel)).append(separator);
    names.append("\"")
        .append(channel_name(table, channel, warnings))
        .append("\"")
        .append(separator);
  }
  append(writer, units);
  append(writer, numbers);
  append(writer, names);
  prepare_formats(writer, header, table);
}

void write_csv_row(csv_writer& writer, const std::uint16_t* samples, std::int32_t time_stamp) {
  const std::size_t columns = writer.columns.size();
  const std::size_t longest_row = 12 + columns * (max_fixed6_length + 1);
  if (writer.buffer.size() - writer.used < longest_row) {
    flush_csv(writer);
  }
  char* const start = writer.buffer.data() + writer.used;
  char* out = format_decimal(start, std::int64_t{time_stamp});
  for (std::size_t i = 0; i < columns; ++i) {
    *out++ = ',';
    out = write_value(out, *writer.columns[i], samples[i]);
  }
  *out++ = '\n';
  writer.used += static_cast<std::size_t>(out - start);
}

bool flush_csv(csv_writer& writer) {
  write_out(writer, writer.buffer.data(), writer.used);
  writer.used = 0;
  return !writer.failed;
}

}  // namespace kalvero
