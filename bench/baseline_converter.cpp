// kalvero_baseline <calibration file> <subsystem> <input file>: the same CSV as
// kalvero on standard output, with the rows read and printed the literal way.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "csv/csv_writer.hpp"
#include "wod/wod_reader.hpp"

int main(int argc, char** argv) {
  using namespace kalvero;
  if (argc != 4) {
    std::fputs("usage: kalvero_baseline <calibration file> <subsystem> <input file>\n", stderr);
    return 2;
  }
  const warning_sink to_stderr = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  channel_table table;
  load_calibration(argv[1], {argv[2]}, table, to_stderr);
  std::FILE* input = std::fopen(argv[3], "rb");
  wod_header header;
  if (input == nullptr || !read_wod_header(input, false, header, to_stderr)) {
    std::fputs("cannot read the input\n", stderr);
    return 1;
  }
  {
    // The header block through a stream of its own, so that stdout keeps its buffering.
    std::FILE* header_out = fdopen(dup(fileno(stdout)), "w");
    csv_writer writer = make_csv_writer(header_out);
    write_csv_header(writer, argv[3], header, table, to_stderr);
    flush_csv(writer);
    std::fclose(header_out);
  }
  std::vector<std::uint16_t> samples(header.channel_count);
  std::uint32_t time_stamp = static_cast<std::uint32_t>(header.start_time);
  while (true) {
    for (int i = 0; i < header.channel_count; ++i) {
      samples[i] = static_cast<std::uint16_t>(read_le_value(input, 2));
    }
    if (std::feof(input) || std::ferror(input)) {
      break;
    }
    std::fprintf(stdout, "%ld,", static_cast<long>(static_cast<std::int32_t>(time_stamp)));
    for (int i = 0; i < header.channel_count; ++i) {
      std::fprintf(stdout, i + 1 < header.channel_count ? "%lf," : "%lf\n",
                   convert_sample(table, samples[i], header.channels[i], to_stderr));
    }
    time_stamp += header.interval;
  }
  return std::fclose(stdout) == 0 ? 0 : 1;
}
