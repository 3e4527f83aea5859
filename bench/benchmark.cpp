// kalvero_bench [work directory]: writes its own workload, checks that kalvero
// and the baseline converter agree byte for byte, then times them side by side
// (alternating runs, medians) and prints times, throughput, ratios and peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int channel_count = 40;
constexpr std::int32_t start_time = 568000000;

struct run_figures {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs argv with standard output sent to out_path; returns wall time and peak RSS.
run_figures run(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& arg : copy) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write_wod(const std::string& path, std::size_t records, std::uint64_t seed) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const std::int32_t end_time = start_time + static_cast<std::int32_t>(records);
  unsigned char header[11 + channel_count];
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, start_time);
  put32(4, static_cast<std::uint32_t>(end_time));
  header[8] = 1;  // interval 1 s
  header[9] = 0;
  header[10] = channel_count;
  for (int i = 0; i < channel_count; ++i) header[11 + i] = static_cast<unsigned char>(0x40 + i);
  std::fwrite(header, 1, sizeof header, file);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 16);
  std::size_t bytes_left = records * channel_count * 2;
  while (bytes_left > 0) {
    for (auto& word : block) word = random();
    const std::size_t n = std::min(bytes_left, block.size() * sizeof block[0]);
    std::fwrite(block.data(), 1, n, file);
    bytes_left -= n;
  }
  std::fclose(file);
}

// Channels 40..4F calibrated (fifth-degree six-coefficient lines and quadratic
// three-coefficient lines alternating), 50..67 left uncalibrated.
void write_calibration(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  std::fputs("BENCH workload\n", file);
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> m(-9.9, 9.9);
  for (int i = 0; i < channel_count / 2; ++i) {
    const int n = 0x40 + i;
    if (i % 2 == 0) {
      std::fprintf(file, "%02X QUINTIC %02X     %.6e %.6e %.6e %.6e %.6e %.6e degC\n", n, n,
                   m(random) * 1e-23, m(random) * 1e-18, m(random) * 1e-13, m(random) * 1e-9,
                   m(random) * 1e-4, m(random) * 10);
    } else {
      std::fprintf(file, "%02X QUADRATIC %02X   %.6e %.6e %.6e mA\n", n, n, m(random) * 100,
                   m(random) * 1e-2, m(random) * 1e-8);
    }
  }
  std::fclose(file);
}

std::string read_all(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp/kalvero-bench";
  std::filesystem::create_directories(dir);
  const std::string wod = dir + "/large.wod", tiny = dir + "/tiny.wod", huge = dir + "/huge.wod";
  const std::string cal = dir + "/RUDCOEFX", csv = dir + "/out.csv", copy = dir + "/copy.csv";
  std::printf("workload: %d channels (20 calibrated, 20 raw counts), interval 1 s\n",
              channel_count);
  write_calibration(cal);
  write_wod(wod, 1000000, 1);
  write_wod(tiny, 1, 2);
  const std::vector<std::string> kalvero_args{KALVERO_BINARY, "-c", cal, "-s", "BENCH"};
  auto kalvero = [&](const std::string& input) {
    std::vector<std::string> args = kalvero_args;
    args.push_back(input);
    return args;
  };
  auto baseline = [&](const std::string& input) {
    return std::vector<std::string>{BASELINE_BINARY, cal, "BENCH", input};
  };

  run(kalvero(wod), csv);
  run(baseline(wod), copy);
  if (read_all(csv) != read_all(copy)) {
    std::fprintf(stderr, "kalvero and the baseline differ\n");
    return 1;
  }
  const double csv_mb = static_cast<double>(std::filesystem::file_size(csv)) / 1e6;
  const double values = 1e6 * channel_count;
  std::printf("checked: kalvero and the baseline write the same %.1f MB of CSV\n\n", csv_mb);

  const int rounds = 5;
  std::vector<double> fast_null, base_null, fast_file, cat_file, dd_file, fast_tiny, base_tiny;
  long peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    const run_figures f = run(kalvero(wod), "/dev/null");
    fast_null.push_back(f.seconds);
    peak_kib = std::max(peak_kib, f.peak_kib);
    if (round < 3) {
      base_null.push_back(run(baseline(wod), "/dev/null").seconds);
    }
    // Each file run starts with no dirty pages left by the one before.
    sync();
    fast_file.push_back(run(kalvero(wod), csv).seconds);
    sync();
    cat_file.push_back(run({"/bin/cat", csv}, copy).seconds);
    sync();
    dd_file.push_back(
        run({"/bin/dd", "if=" + csv, "of=" + copy, "bs=256K", "status=none"}, "/dev/null").seconds);
    std::vector<double> ft, bt;
    for (int i = 0; i < 40; ++i) {
      ft.push_back(run(kalvero(tiny), "/dev/null").seconds);
      bt.push_back(run(baseline(tiny), "/dev/null").seconds);
    }
    fast_tiny.push_back(median(ft));
    base_tiny.push_back(median(bt));
  }
  const double fn = median(fast_null), bn = median(base_null), ff = median(fast_file),
               cf = median(cat_file), df = median(dd_file), ft = median(fast_tiny),
               bt = median(base_tiny);
  std::printf("%-36s %9s %10s %12s\n", "run (median)", "seconds", "MB/s CSV", "values/s");
  std::printf("%-36s %9.3f %10.0f %12.3g\n", "kalvero -> /dev/null", fn, csv_mb / fn, values / fn);
  std::printf("%-36s %9.3f %10.0f %12.3g\n", "baseline -> /dev/null", bn, csv_mb / bn, values / bn);
  std::printf("%-36s %9.3f %10.0f %12.3g\n", "kalvero -> file", ff, csv_mb / ff, values / ff);
  std::printf("%-36s %9.3f %10.0f\n", "cat CSV -> file", cf, csv_mb / cf);
  std::printf("%-36s %9.3f %10.0f\n", "dd bs=256K CSV -> file", df, csv_mb / df);
  std::printf("%-36s %9.5f\n", "kalvero, one-record file", ft);
  std::printf("%-36s %9.5f\n", "baseline, one-record file", bt);
  std::printf("\nspeed-up over the baseline (/dev/null): %.1fx\n", bn / fn);
  std::printf("kalvero to a file / cat to a file:       %.2fx\n", ff / cf);
  std::printf("kalvero to a file / dd to a file:        %.2fx\n", ff / df);
  std::printf("one-record file, kalvero / baseline:     %.2fx\n", ft / bt);

  write_wod(huge, 12500000, 3);  // 1.0 GB
  const run_figures h = run(kalvero(huge), "/dev/null");
  std::printf(
      "\npeak resident memory: %.1f MB (1,000,000 records), %.1f MB (12,500,000 records, 1.0 GB, "
      "%.1f s)\n",
      peak_kib / 1024.0, h.peak_kib / 1024.0, h.seconds);
  std::printf("cores on this machine: %u\n", std::thread::hardware_concurrency());
  std::filesystem::remove(huge);
  return 0;
}
