// The derived channels' evaluator alone, on one core: nanoseconds a value for
// each line of a four-line derive file over blocks of records, as the
// workers run it. Prints figures; asserts nothing.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "derive/derive_file.hpp"
#include "derive/derive_program.hpp"

namespace {

using namespace kalvero;

// Times compiled derive lines over synthetic columns. main pins the process to one CPU, fills four
// columns from a seeded generator and calls ns_per_value for each block size and line. That
// compiles the line once, then walks the records in eleven timed rounds, handing the evaluator
// pointers into the columns, and median picks the figure to print. The evaluator's state is
// carried from block to block within a round and started anew for the next.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Needs at least one value; of eleven rounds it takes index 5, the sixth smallest, so a few
  // disturbed rounds do not move the figure.
  return values[values.size() / 2];
}

// The median over rounds of the ns a value of one program over blocks of
// block records.
double ns_per_value(const std::string& line, std::size_t block, std::size_t records,
                    const std::vector<std::vector<double>>& columns,
                    const std::vector<std::vector<std::uint16_t>>& counts) {
  // The ids must run from 1 in the order of the columns, because the loops below turn an id into
  // an index with c - 1: R_PANEL, 0x03, reads columns[2].
  const std::vector<safe_channel_name> names = {
      {"BUS_VOLTAGE", 0x01}, {"BUS_CURRENT", 0x02}, {"R_PANEL", 0x03}, {"STATUS", 0x04}};
  const derive_program program = compile_derived(parse_derive_text(line, "bench", names));
  std::vector<double> out(block);
  double* outputs[] = {out.data()};
  std::vector<double> rounds;
  double sink = 0;
  for (int round = 0; round < 11; ++round) {
    derive_state state = start_derived(program);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at + block <= records; at += block) {
      std::vector<const double*> values;
      for (const std::uint8_t c : program.value_channels) {
        values.push_back(columns[c - 1].data() + at);
      }
      std::vector<const std::uint16_t*> raw;
      for (const std::uint8_t c : program.count_channels) {
        raw.push_back(counts[c - 1].data() + at);
      }
      derive_input input;
      input.count = block;
      input.values = values;
      input.counts = raw;
      // With an interval of 1 the stamps run on across blocks: at blocks of 1024 the second one
      // starts at 1024.
      input.first_stamp = static_cast<std::uint32_t>(at);
      input.interval = 1;
      evaluate_derived(program, input, outputs, state);
      // Using a result of every block, and testing the sum in a branch that could print, keeps the
      // compiler from discarding the work being timed.
      sink += out[block - 1];
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Integer division first, so only records in whole blocks are counted, as the loop evaluates
    // them; block must not exceed records, or the divisor is zero.
    rounds.push_back(seconds * 1e9 / static_cast<double>(records / block * block));
  }
  if (sink == 12345.678) {
    std::printf(" ");
  }
  return median(rounds);
}

}  // namespace

int main() {
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      // The lowest CPU of the allowed set, since a fixed number might be outside the mask the
      // process was given.
      CPU_SET(cpu, &one);
      break;
    }
  }
  sched_setaffinity(0, sizeof one, &one);
  constexpr std::size_t records = 1 << 21;
  std::mt19937_64 random(7);
  std::vector<std::vector<double>> columns(4, std::vector<double>(records));
  std::vector<std::vector<std::uint16_t>> counts(4, std::vector<std::uint16_t>(records));
  for (std::size_t r = 0; r < records; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      counts[c][r] = static_cast<std::uint16_t>(random());
      // R_PANEL stays within 5000 to 70535, so ln always gets a positive argument; the others span
      // 0 to 655.35.
      columns[c][r] = c == 2 ? 5000.0 + counts[c][r] : counts[c][r] * 0.01;
    }
  }
  const struct {
    const char* name;
    const char* line;
    double goal;  // ns a value; 0: none
  } lines[] = {
      {"A * B", "P W = BUS_VOLTAGE * BUS_CURRENT", 2.5},
      {"sum of four", "S - = BUS_VOLTAGE + BUS_CURRENT + R_PANEL + STATUS", 0},
      {"Steinhart-Hart",
       "T degC = 1 / (1.129e-3 + 2.341e-4 * ln(R_PANEL) + 8.775e-8 * ln(R_PANEL)^3) - 273.15",
       15.0},
      {"bit field", "H - = bits(raw(STATUS), 4, 1)", 0},
  };
  std::printf("derived channels on one core, %zu records, median ns a value of 11 rounds:\n",
              records);
  for (const std::size_t block : {std::size_t{1024}, std::size_t{16384}}) {
    std::printf("  blocks of %zu records\n", block);
    for (const auto& line : lines) {
      const double ns = ns_per_value(line.line, block, records, columns, counts);
      if (line.goal > 0) {
        std::printf("    %-16s %7.2f ns (goal %.1f)\n", line.name, ns, line.goal);
      } else {
        std::printf("    %-16s %7.2f ns\n", line.name, ns);
      }
    }
  }
  return 0;
}
