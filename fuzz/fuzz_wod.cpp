// Any byte stream as a WOD file, converted against a fixed calibration, with and
// without the length check. The sanitizers and these checks are the oracle:
// no crash, and on success a CSV of six header lines and one row per record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "calibration/calibration_loader.hpp"
#include "csv/csv_conversion.hpp"
#include "fuzz_streams.hpp"

namespace {

const char calibration[] =
    "RUDAKA\n"
    "00 ZERO           0 0 0 z\n"
    "01 LINEAR         -40.0 0.5 0.0 degC\n"
    "02 QUINTIC        1e-20 -1e-15 1e-10 -1e-5 0.25 -3.5 V\n"
    "FF HUGE           1e300 0 0 0 0 0 h\n";

kalvero::channel_table load_table() {
  kalvero::channel_table table;
  std::FILE* file = fmemopen(const_cast<char*>(calibration), sizeof calibration - 1, "r");
  kalvero::load_calibration_stream(file, "RUDCOEFX", {"RUDAKA"}, table,
                                   [](const kalvero::warning&) {});
  std::fclose(file);
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kalvero::channel_table calibrated = load_table();
  for (const bool check_length : {false, true}) {
    kalvero::channel_table table = calibrated;
    std::FILE* input = kalvero::fuzzing::memory_file(data, size);
    std::string csv;
    std::FILE* out = kalvero::fuzzing::string_output(csv);
    try {
      const bool written = kalvero::convert_wod(input, out, "fuzz", check_length, table,
                                                [](const kalvero::warning&) {});
      std::fclose(out);
      out = nullptr;
      const std::size_t channels = size > 10 ? data[10] : 0;
      const std::size_t records =
          size > 11 + channels ? (size - 11 - channels) / (2 * channels) : 0;
      const auto lines = static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n'));
      if (!written || lines != 6 + records) {
        __builtin_trap();
      }
    } catch (const kalvero::run_failure&) {
    }
    if (out != nullptr) {
      std::fclose(out);
    }
    std::fclose(input);
  }
  return 0;
}
