// kalvero_bench [work directory]: writes its own workload, checks that kalvero
// and the baseline converter agree byte for byte, then times them side by side
// (alternating runs, medians) and prints times, throughput, ratios and peak memory.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/record_pipeline.hpp"

namespace {

// The processors of this process's mask, and a mask of the first count of them.
std::vector<int> allowed_cpus() {
  // The numbers returned need not run on from 0: a process allowed processors 2, 3 and 7 gets {2,
  // 3, 7}. That is why pin_to goes through this list instead of setting the first count bits of a
  // mask.
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Children inherit it: every command run after this is pinned the same way.
void pin_to(const std::vector<int>& cpus, std::size_t count) {
  // A count beyond the list stops at its end, so pin_to(cpus, cpus.size()) restores the full set.
  // The mask stays in force after the call returns, so a loop that narrows it has to widen it
  // again, or the later measurements run on two processors.
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = 0; i < count && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The floor under any pass over a file, run as a process of its own (this
// program with --read-floor FILE THREADS): threads pread it in 1 MiB pieces,
// each its share, and sum it as 16-bit words.
int read_floor(const char* path, std::size_t threads) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return 1;
  struct stat status {};
  fstat(fd, &status);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // Rounded up to a multiple of 4096, so each thread starts on such a boundary. For 10,000 bytes
  // on 3 threads, (3333 + 4095) / 4096 is 1 and the share 4096: the threads take 0 to 4096, 4096
  // to 8192 and 8192 to 10,000. In a small file the later threads can start past the end; their
  // loop does not run and their sum is 0.
  const std::uint64_t share = (size / threads + 4095) / 4096 * 4096;
  std::vector<std::uint64_t> sums(threads);
  {
    // The inner block is what waits for the threads: a jthread joins in its destructor, so the
    // sums are complete once the vector is gone. Each thread adds up in a local variable and
    // stores once into its own slot, so no lock is needed.
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::vector<std::uint16_t> buffer(std::size_t{1} << 19);
        const std::uint64_t end = std::min(size, (t + 1) * share);
        std::uint64_t sum = 0;
        // pread takes its offset as an argument, so the threads can share one descriptor without
        // moving a common file position. The offset advances by the bytes that came, so a short
        // read is followed by another for the rest.
        for (std::uint64_t at = t * share; at < end;) {
          const ssize_t got =
              pread(fd, buffer.data(), std::min<std::uint64_t>(end - at, std::uint64_t{1} << 20),
                    static_cast<off_t>(at));
          // At end of file or on an error the offset would no longer advance, so the loop has to
          // stop here.
          if (got <= 0) break;
          for (ssize_t i = 0; i < got / 2; ++i) sum += buffer[static_cast<std::size_t>(i)];
          at += static_cast<std::uint64_t>(got);
        }
        sums[t] = sum;
      });
    }
  }
  std::uint64_t total = 0;
  for (const std::uint64_t sum : sums) total += sum;
  // Printing the total gives the sums a visible use; without it the compiler would be free to drop
  // the summing, and the floor would measure less work than it claims.
  std::printf("%llu\n", static_cast<unsigned long long>(total));
  close(fd);
  return 0;
}

constexpr int channel_count = 40;
// The header times are 32 bits wide, so this plus the number of records has to fit. The longest
// file written here, 50,000,000 records a second apart, ends at 618,000,000, well under the signed
// limit of 2,147,483,647.
constexpr std::int32_t start_time = 568000000;

// What one child process cost. The CPU time adds up over its threads and so can exceed the wall
// time: four threads busy for one second give about 1 s of wall time and 4 s of CPU time.
struct run_figures {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  // Linux reports ru_maxrss in KiB, so the printouts divide by 1024, while file sizes are divided
  // by 1e6.
  long peak_kib = 0;
};

// Runs argv with standard output sent to out_path; returns wall time and peak RSS.
run_figures run(const std::vector<std::string>& args, const std::string& out_path) {
  // execv wants writable char pointers ending in a null pointer. They point into the strings of
  // copy, so copy must be complete before the first pointer is taken and must stay unchanged until
  // the child has started.
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& arg : copy) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  // The clock covers fork, exec, the run itself and the exit, so process start-up is part of each
  // figure. For the one-record file that start-up is a large part of what is compared.
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // An existing file is emptied, not replaced. Callers that want to time writing a new file
    // therefore remove it before they call run.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    // The child's messages are thrown away, so its exit status is the only sign of trouble the
    // parent gets.
    dup2(null, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
    // unwritten; a plain exit would flush the parent's pending report text into out_path. The
    // parent sees 127 and treats it as a failure.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child. getrusage with RUSAGE_CHILDREN would add up the
  // children waited for so far, and its peak would be that of the largest of them.
  wait4(child, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  // Status 3 is a limit check's red class, not a failure.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)) {
    // A child ended by a signal comes here as well as one with a bad status. The whole benchmark
    // stops, so callers can use the figures without checking them.
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return {std::chrono::duration<double>(end - start).count(), cpu, usage.ru_maxrss};
}

// Takes its own copy, so the caller's vector keeps its round order, which the paired ratios rely
// on. With an even number of values it gives the upper of the middle two: {1, 2, 3, 4} gives 3.
// The vector must not be empty, which is why the report's medians are asked for only when the
// report was run.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

enum class counts { uniform, telemetry };

// uniform: every count random over 16 bits (the worst case for the text
// tables); telemetry: each channel a random walk with steps of -3 to 3.
void write_wod(const std::string& path, std::size_t records, std::uint64_t seed, counts kind) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // The end is one interval past the last record: a file of one record runs from 568000000 to
  // 568000001.
  const std::int32_t end_time = start_time + static_cast<std::int32_t>(records);
  unsigned char header[11 + channel_count];
  // Writes the lowest byte first whatever the host's own order. The start time 568000000 is
  // 0x21DAFE00 and is stored as 00 FE DA 21.
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, start_time);
  put32(4, static_cast<std::uint32_t>(end_time));
  // Bytes 8 and 9 are one 16-bit interval, low byte first. Before them stand the start time in
  // bytes 0 to 3 and the end time in 4 to 7; after them come the channel count in byte 10 and one
  // channel number a byte from 11 on. split_into_dumps relies on this layout when it rewrites the
  // times.
  header[8] = 1;  // interval 1 s
  header[9] = 0;
  header[10] = channel_count;
  // Channels 0x40 to 0x67. The header's order is also the order of the counts within a record.
  for (int i = 0; i < channel_count; ++i) header[11 + i] = static_cast<unsigned char>(0x40 + i);
  std::fwrite(header, 1, sizeof header, file);
  // The standard fixes this generator's sequence for a given seed, so the same arguments give the
  // same file on each run, and times taken on different days are for the same input.
  std::mt19937_64 random(seed);
  std::vector<std::uint16_t> walk(channel_count);
  for (auto& w : walk) w = static_cast<std::uint16_t>(random());
  std::vector<unsigned char> block;
  // Full blocks are 4096 * 80 = 327,680 bytes, so even the 1.0 GB file is written without holding
  // it in memory. That matters beyond this function, because memory held by this process can show
  // up in the peak of a child it forks.
  const std::size_t records_per_block = 4096;
  for (std::size_t done = 0; done < records;) {
    const std::size_t n = std::min(records_per_block, records - done);
    block.resize(n * channel_count * 2);
    for (std::size_t r = 0; r < n; ++r) {
      for (int c = 0; c < channel_count; ++c) {
        std::uint16_t v;
        if (kind == counts::uniform) {
          v = static_cast<std::uint16_t>(random());
        } else {
          // random() % 7 is 0 to 6, so the step is -3 to 3. The cast back to 16 bits wraps at the
          // ends: from 1, a step of -3 gives 65534.
          walk[c] = static_cast<std::uint16_t>(walk[c] + static_cast<int>(random() % 7) - 3);
          v = walk[c];
        }
        // Records follow one another without gaps. The count of channel 5 in record 2 starts at
        // byte 2 * (2 * 40 + 5) = 170 of the block, low byte first.
        block[2 * (r * channel_count + c)] = static_cast<unsigned char>(v);
        block[2 * (r * channel_count + c) + 1] = static_cast<unsigned char>(v >> 8);
      }
    }
    std::fwrite(block.data(), 1, block.size(), file);
    done += n;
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
  // Twenty lines, for channels 0x40 to 0x53: the even offsets get six coefficients, the odd ones
  // three. The channels 0x54 to 0x67 of write_wod's header get no line. The fixed seed above keeps
  // the file the same from run to run.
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

// Counts uniform over 16 bits for the given header channels, one second apart.
void write_shape(const std::string& path, const std::vector<unsigned char>& channels,
                 std::size_t records, std::uint64_t seed) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::vector<unsigned char> header(11);
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, start_time);
  put32(4, static_cast<std::uint32_t>(start_time + static_cast<std::int32_t>(records)));
  header[8] = 1;
  header[9] = 0;
  // The count is a single byte, so a shape can have at most 255 channels, the size of the two
  // widest shapes in compare_thread_counts.
  header[10] = static_cast<unsigned char>(channels.size());
  header.insert(header.end(), channels.begin(), channels.end());
  std::fwrite(header.data(), 1, header.size(), file);
  std::mt19937_64 random(seed);
  std::vector<unsigned char> block;
  for (std::size_t done = 0; done < records;) {
    const std::size_t n = std::min<std::size_t>(4096, records - done);
    block.resize(n * channels.size() * 2);
    for (std::size_t i = 0; i < block.size(); i += 8) {
      // One draw fills four counts, which keeps the writing of large shapes short. The copy is cut
      // at the end of the block: a block of one record with 255 channels has 510 bytes, so its
      // last copy takes only 6.
      const std::uint64_t bits = random();
      std::memcpy(block.data() + i, &bits, std::min<std::size_t>(8, block.size() - i));
    }
    std::fwrite(block.data(), 1, block.size(), file);
    done += n;
  }
  std::fclose(file);
}

// Cheap shapes, where each thread has little to do: the default thread count
// against every smaller one, and a larger --threads against the best.
void compare_thread_counts(const std::string& dir, const std::string& cal,
                           const std::vector<int>& cpus) {
  // A calibration file with a first line and no channel lines, so that no channel of the third
  // shape has a calibration, whatever its number.
  const std::string empty_cal = dir + "/EMPTY";
  {
    std::FILE* file = std::fopen(empty_cal.c_str(), "w");
    std::fputs("BENCH no channels\n", file);
    std::fclose(file);
  }
  struct shape {
    const char* name;
    std::vector<unsigned char> channels;
    std::size_t records;
    std::string calibration;
  };
  // One shape repeats channel 0x40, which write_calibration gives a line, in 255 positions; the
  // other holds the numbers 0 to 254 once each.
  std::vector<unsigned char> same(255, 0x40), each(255);
  for (int i = 0; i < 255; ++i) each[i] = static_cast<unsigned char>(i);
  const std::vector<shape> shapes{
      {"1 channel x 50,000,000 records", {0x40}, 50000000, cal},
      {"255 positions of one channel x 100,000", same, 100000, cal},
      {"255 uncalibrated channels x 200,000", each, 200000, empty_cal},
  };
  const std::string path = dir + "/shape.wod";
  for (const std::size_t use : {cpus.size(), std::size_t{2}}) {
    if (use > cpus.size()) continue;
    pin_to(cpus, use);
    std::vector<std::size_t> counts;
    for (const std::size_t t : {1, 2, 4, 8}) {
      // Only counts below the number of processors are tried by hand, as the default stands for
      // that number itself. On 4 processors the list becomes 1, 2, 0, 64; on a single one it is
      // just 0, 64.
      if (t < use) counts.push_back(t);
    }
    counts.push_back(0);  // the default: as many as there are processors
    counts.push_back(64);
    std::printf("thread counts on %zu processors, to /dev/null (median wall s of 11):\n", use);
    for (const shape& s : shapes) {
      // Each shape overwrites the same file, so its runs must finish before the next shape is
      // written.
      write_shape(path, s.channels, s.records, 7);
      std::vector<std::vector<double>> seconds(counts.size());
      for (int round = 0; round < 11; ++round) {
        // Each round runs each count once, so a slow spell of the machine falls on the different
        // counts alike instead of spoiling one of them.
        for (std::size_t i = 0; i < counts.size(); ++i) {
          std::vector<std::string> args{KALVERO_BINARY, "-c", s.calibration, "-s", "BENCH"};
          // A count of 0 adds no option, which leaves the choice to the program.
          if (counts[i] > 0) args.push_back("--threads=" + std::to_string(counts[i]));
          args.push_back(path);
          seconds[i].push_back(run(args, "/dev/null").seconds);
        }
      }
      std::printf("  %-40s", s.name);
      std::vector<double> medians;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        medians.push_back(median(seconds[i]));
        std::printf(" %s=%.3f", counts[i] == 0 ? "default" : std::to_string(counts[i]).c_str(),
                    medians.back());
      }
      // The default is next to last in counts, with 64 after it, so the entries before index d are
      // the smaller counts. With counts 1, 2, 0, 64, d is 2 and the best is sought among the
      // medians of 1 and 2. Anything appended to counts after the 64 would break this index.
      const std::size_t d = counts.size() - 2;
      // On one processor there is no smaller count, and the default is compared with itself,
      // giving 1.00x.
      const double best_smaller =
          d == 0 ? medians[d] : *std::min_element(medians.begin(), medians.begin() + d);
      // The best is taken over the whole list, the 64 included, so the second ratio cannot fall
      // below 1.00x.
      const double best = *std::min_element(medians.begin(), medians.end());
      std::printf("\n    default / best smaller count: %.2fx; --threads=64 / best: %.2fx\n",
                  medians[d] / best_smaller, medians.back() / best);
    }
  }
  pin_to(cpus, cpus.size());
  std::filesystem::remove(path);
  std::printf("\n");
}

// The records of one WOD file as count dumps that each repeat the last
// overlap records of the one before, the way a recorder read twice gives them.
std::vector<std::string> split_into_dumps(const std::string& wod, const std::string& dir,
                                          std::size_t count, std::size_t overlap) {
  std::FILE* in = std::fopen(wod.c_str(), "rb");
  std::vector<unsigned char> bytes;
  // c is an int so that a byte of 0xFF, common in random counts, is not mistaken for EOF.
  for (int c; (c = std::getc(in)) != EOF;) bytes.push_back(static_cast<unsigned char>(c));
  std::fclose(in);
  const std::size_t head = 11 + channel_count, size = 2 * channel_count;
  // The division rounds down, and the last dump takes the records left over.
  const std::size_t records = (bytes.size() - head) / size, each = records / count;
  std::vector<std::string> names;
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < count; ++i) {
    // With 1,000,000 records, 100 dumps and an overlap of 500, each is 10,000: the first dump
    // holds records 0 to 9,999, the second 9,500 to 19,999, the last 989,500 to 999,999. The
    // overlap must not exceed each, or the unsigned subtraction wraps for the second dump.
    const std::size_t first = i == 0 ? 0 : i * each - overlap;
    const std::size_t last = i + 1 == count ? records : (i + 1) * each;
    std::vector<unsigned char> header(bytes.begin(), bytes.begin() + static_cast<long>(head));
    // Each dump gets the times of its own records, worked out from start_time at one second a
    // record. This holds only for files from write_wod, which uses the same start and interval.
    // The second of 100 dumps runs from 568009500 to 568020000.
    const auto start = static_cast<std::uint32_t>(start_time + static_cast<std::int32_t>(first));
    const auto end = static_cast<std::uint32_t>(start_time + static_cast<std::int32_t>(last));
    for (int b = 0; b < 4; ++b) {
      header[b] = static_cast<unsigned char>(start >> (8 * b));
      header[4 + b] = static_cast<unsigned char>(end >> (8 * b));
    }
    char name[32];
    std::snprintf(name, sizeof name, "/dump%04zu.wod", i);
    names.push_back(dir + name);
    std::FILE* out = std::fopen(names.back().c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), out);
    std::fwrite(bytes.data() + head + first * size, 1, (last - first) * size, out);
    std::fclose(out);
  }
  return names;
}

std::string read_all(const std::string& path) {
  // Opened as binary so that the comparisons in main are of the exact bytes. The whole file is
  // held in memory, so the result should not live on into a run whose peak memory is measured.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A limits file for every channel of a summary: bounds at 2 %, 5 %, 95 % and
// 98 % of the range each channel's values span, a persistence of 2.
void write_limits_from_summary(const std::string& summary_csv, const std::string& path) {
  std::ifstream in(summary_csv);
  std::string line;
  std::getline(in, line);  // the header line
  std::FILE* out = std::fopen(path.c_str(), "w");
  while (std::getline(in, line)) {
    // channel,"name","units",records,min,min_time,max,...
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (const char c : line) {
      // A comma inside a quoted name must not end the field, or the minimum and maximum would move
      // to other positions. The quotes themselves are dropped.
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    fields.push_back(field);
    // The maximum is field 6, so a line with fewer than seven fields cannot be used and gets no
    // limits.
    if (fields.size() < 7) {
      continue;
    }
    const double low = std::stod(fields[4]);
    const double high = std::stod(fields[6]);
    const double span = high - low;
    // For values from 0 to 1000 the bounds come out as 20, 50, 950 and 980. Taken from the
    // channel's own range, they leave some values outside on both sides, so the check has events
    // to find. A channel with a single value gets four equal bounds.
    std::fprintf(out, "%s %.6f %.6f %.6f %.6f 2\n", fields[0].c_str(), low + 0.02 * span,
                 low + 0.05 * span, low + 0.95 * span, low + 0.98 * span);
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before anything else in main: run starts this same program again for the
  // floor, and that child must only read the file, not begin a benchmark of its own.
  if (argc == 4 && std::string(argv[1]) == "--read-floor") {
    // atoi gives 0 for text that is not a number, and read_floor divides by the thread count, so
    // the count is raised to at least 1.
    return read_floor(argv[2], static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))));
  }
  // execv does not search PATH, so argv[0] might not be enough to start this program again; the
  // link gives its full path.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string dir = argc > 1 ? argv[1] : "/tmp/kalvero-bench";
  std::filesystem::create_directories(dir);
  const std::string wod = dir + "/large.wod", tiny = dir + "/tiny.wod", huge = dir + "/huge.wod";
  const std::string cal = dir + "/RUDCOEFX", csv = dir + "/out.csv", copy = dir + "/copy.csv";
  const std::size_t cores = kalvero::available_processors();
  const std::size_t threads = cores;
  // Taken before the first pin_to. Read later, it could return a narrowed mask, and the full set
  // could no longer be restored.
  const std::vector<int> all_cpus = allowed_cpus();
  std::printf("cores this process may use: %zu (the machine has %u); kalvero uses %zu threads\n",
              cores, std::thread::hardware_concurrency(), threads);
  std::printf("workload: %d channels (20 calibrated, 20 raw counts), 1,000,000 records\n\n",
              channel_count);
  write_calibration(cal);
  write_wod(tiny, 1, 2, counts::uniform);
  const std::vector<std::string> kalvero_args{KALVERO_BINARY, "-c", cal, "-s", "BENCH"};
  // The input file is the last argument, after an optional extra option. Code below depends on
  // this when it inserts further options at end() - 1, just before the input.
  auto kalvero = [&](const std::string& input, const std::string& extra = "") {
    std::vector<std::string> args = kalvero_args;
    if (!extra.empty()) args.push_back(extra);
    args.push_back(input);
    return args;
  };
  auto baseline = [&](const std::string& input) {
    return std::vector<std::string>{BASELINE_BINARY, cal, "BENCH", input};
  };
  const int rounds = 5;
  // Writes into the page cache vary by a fifth from run to run (dd's too):
  // more rounds for the runs that write files, and the spread is shown.
  const int file_rounds = 9;
  // The telemetry-like counts must come second: large.wod is left holding them, and the merge and
  // peak memory sections after this loop use that file.
  for (const counts kind : {counts::uniform, counts::telemetry}) {
    const char* name = kind == counts::uniform ? "uniform counts" : "telemetry-like counts";
    write_wod(wod, 1000000, 1, kind);
    run(kalvero(wod), csv);
    run(baseline(wod), copy);
    // Checked before any timing, since a faster run that gives other bytes would mean nothing. The
    // CSV checked here stays in csv, where it sets the MB figures and is the file dd copies.
    if (read_all(csv) != read_all(copy)) {
      std::fprintf(stderr, "kalvero and the baseline differ (%s)\n", name);
      return 1;
    }
    // The run above used the default thread count, so equal bytes here show that the output for
    // this input does not depend on how the work is divided.
    run(kalvero(wod, "--threads=1"), copy);
    if (read_all(csv) != read_all(copy)) {
      std::fprintf(stderr, "kalvero on one thread and on %zu differ (%s)\n", threads, name);
      return 1;
    }
    const double csv_mb = static_cast<double>(std::filesystem::file_size(csv)) / 1e6;
    // The 1e6 is the record count given to write_wod above, making 40 million values; the two have
    // to change together.
    const double values = 1e6 * channel_count;
    std::vector<double> base_null;
    for (int round = 0; round < 3; ++round) {
      base_null.push_back(run(baseline(wod), "/dev/null").seconds);
    }
    // The baseline is timed once for each kind of counts, before any pinning. Both the full and
    // the two-processor speed-ups divide this same figure.
    const double bn = median(base_null);
    std::printf("%s: %.1f MB of CSV, the same bytes from kalvero and the baseline\n", name, csv_mb);
    std::printf("  baseline (C) -> /dev/null: %.3f s, %.0f MB/s, %.3g values/s (one thread)\n", bn,
                csv_mb / bn, values / bn);
    // The same runs on every processor this process may use, then on two.
    for (const std::size_t use : {all_cpus.size(), std::size_t{2}}) {
      if (use > all_cpus.size()) continue;
      pin_to(all_cpus, use);
      std::vector<double> fast_null, fast_null_cpu, fast_file, fast_file_cpu, dd_file, dd_cpu;
      for (int round = 0; round < file_rounds; ++round) {
        const run_figures null_run = run(kalvero(wod), "/dev/null");
        fast_null.push_back(null_run.seconds);
        fast_null_cpu.push_back(null_run.cpu_seconds);
        std::filesystem::remove(copy);
        // Flushes what earlier runs left unwritten before the clock starts, so that the next run
        // does not pay for their writes.
        sync();
        const run_figures file_run = run(kalvero(wod), copy);
        fast_file.push_back(file_run.seconds);
        fast_file_cpu.push_back(file_run.cpu_seconds);
        std::filesystem::remove(copy);
        sync();
        const run_figures dd_run =
            run({"/bin/dd", "if=" + csv, "of=" + copy, "bs=256K", "status=none"}, "/dev/null");
        dd_file.push_back(dd_run.seconds);
        dd_cpu.push_back(dd_run.cpu_seconds);
        std::filesystem::remove(copy);
      }
      const double fn = median(fast_null), fnc = median(fast_null_cpu), ff = median(fast_file),
                   ffc = median(fast_file_cpu), df = median(dd_file), dfc = median(dd_cpu);
      const double n = static_cast<double>(use);
      std::printf("  on %zu processor%s (kalvero's default: %zu workers)\n", use,
                  use == 1 ? "" : "s", use);
      std::printf("    %-34s %9s %9s %10s\n", "run (median)", "wall s", "CPU s", "MB/s CSV");
      std::printf("    %-34s %9.3f %9.3f %10.0f\n", "kalvero -> /dev/null", fn, fnc, csv_mb / fn);
      std::printf("    %-34s %9.3f %9.3f %10.0f\n", "kalvero -> new file", ff, ffc, csv_mb / ff);
      std::printf("    %-34s %9.3f %9.3f %10.0f\n", "dd bs=256K of the CSV -> new file", df, dfc,
                  csv_mb / df);
      std::printf("    speed-up over the baseline (/dev/null):   %.1fx\n", bn / fn);
      std::vector<double> ratios;
      for (std::size_t i = 0; i < fast_file.size(); ++i) {
        // Run i of both lists comes from the same round, so a slow moment of the disk tends to
        // touch both sides of the ratio. The printed ratio is of the two medians; only the range
        // beside it comes from these pairs.
        ratios.push_back(fast_file[i] / dd_file[i]);
      }
      std::sort(ratios.begin(), ratios.end());
      std::printf("    kalvero to a new file / dd:               %.2fx (rounds %.2fx to %.2fx)\n",
                  ff / df, ratios.front(), ratios.back());
      // 1.00 means the processors were busy for the whole run. With 0.5 s of wall time and 1.6 s
      // of CPU time on 4 processors it is 0.5 / 0.4 = 1.25.
      std::printf("    wall / (CPU / processors), to a new file: %.2f\n", ff / (ffc / n));
      // What telling the progress costs, paired round by round.
      std::vector<double> progress_ratio;
      for (int round = 0; round < file_rounds; ++round) {
        const double plain = run(kalvero(wod), "/dev/null").seconds;
        progress_ratio.push_back(run(kalvero(wod, "--progress"), "/dev/null").seconds / plain);
      }
      std::printf("    --progress / without -> /dev/null:        %.3fx (goal 1.01x)\n",
                  median(progress_ratio));
      // The quick look beside the conversion of the same file to /dev/null.
      std::vector<double> summary_wall, report_wall, reading_wall;
      long summary_peak = 0;
      // The report reads Debian's chart library; without it, it is not run.
      const bool reported =
          std::filesystem::exists("/usr/share/javascript/dygraphs/dygraph.min.js");
      for (int round = 0; round < rounds; ++round) {
        const run_figures summary_run = run(kalvero(wod, "--summary"), "/dev/null");
        summary_wall.push_back(summary_run.seconds);
        summary_peak = std::max(summary_peak, summary_run.peak_kib);
        // One column's summary: little more than reading the file, the
        // floor under any summary of it.
        std::vector<std::string> one = kalvero(wod, "--summary");
        // Inserted before the last element, because the input file has to stay last.
        one.insert(one.end() - 1, "--pick=40");
        reading_wall.push_back(run(one, "/dev/null").seconds);
        if (reported) {
          // A new file, as the CSV's runs to a file are: ext4 flushes a file
          // rewritten from empty when it is closed (3-4 ms for the page).
          std::filesystem::remove(dir + "/report.html");
          report_wall.push_back(
              run(kalvero(wod, "--report=" + dir + "/report.html"), "/dev/null").seconds);
        }
      }
      const double sw = median(summary_wall);
      const double rw = reported ? median(report_wall) : 0;
      std::printf(
          "    kalvero --summary -> /dev/null        %9.3f  (conversion / summary: %.2fx;"
          " goal 5x; peak %.1f MB)\n",
          sw, fn / sw, summary_peak / 1024.0);
      const double readw = median(reading_wall);
      std::printf(
          "    kalvero --summary --pick=40           %9.3f  (conversion / it: %.2fx; the floor:"
          " reading the file)\n",
          readw, fn / readw);
      if (reported) {
        std::printf(
            "    kalvero --report (a new file)         %9.3f  (report / summary: %.2fx;"
            " goal 1.5x)\n",
            rw, rw / sw);
      } else {
        std::printf("    kalvero --report: not run (no chart library: libjs-dygraphs)\n");
      }
      // Against the floor of reading the file on as many threads, paired
      // round by round: what does less than the rows takes no longer than
      // reading the file (the report a little more).
      std::vector<double> summary_floor, every_floor, report_floor, summary_rows;
      for (int round = 0; round < file_rounds; ++round) {
        // The floor goes through run like the others, so starting a process and its threads counts
        // on both sides of the ratio, and it is pinned to the same processors.
        const double floor =
            run({self, "--read-floor", wod, std::to_string(use)}, "/dev/null").seconds;
        // One summary time serves two ratios of its round, against the floor and against the rows,
        // which saves a run.
        const double summary = run(kalvero(wod, "--summary"), "/dev/null").seconds;
        summary_floor.push_back(summary / floor);
        every_floor.push_back(run(kalvero(wod, "--every=3600"), "/dev/null").seconds / floor);
        summary_rows.push_back(summary / run(kalvero(wod), "/dev/null").seconds);
        if (reported) {
          std::filesystem::remove(dir + "/report.html");
          report_floor.push_back(
              run(kalvero(wod, "--report=" + dir + "/report.html"), "/dev/null").seconds / floor);
        }
      }
      std::printf(
          "    / the read floor (%zu threads pread):    --summary %.2fx, --every=3600 %.2fx,"
          " --report %.2fx (goals 1.0x, 1.0x, 1.6x); --summary / rows %.2fx\n",
          use, median(summary_floor), median(every_floor), reported ? median(report_floor) : 0.0,
          median(summary_rows));
      if (use == 2) {
        // A sample a record, on one thread, against the rows on one.
        std::vector<double> every_one;
        for (int round = 0; round < 3; ++round) {
          const double rows = run(kalvero(wod, "--threads=1"), "/dev/null").seconds;
          std::vector<std::string> samples = kalvero(wod, "--every=1");
          samples.insert(samples.end() - 1, "--threads=1");
          every_one.push_back(run(samples, "/dev/null").seconds / rows);
        }
        std::printf("    --every=1 / rows, one thread each:         %.2fx (goal 1.5x)\n",
                    median(every_one));
      }
      // The limit check of every channel, beside the rows and the summary it
      // rides on: paired rounds, the median of each round's ratio.
      const std::string limits = dir + "/limits.txt";
      // The limits need this summary first, since its minima and maxima become the bounds. It is
      // made anew for each kind of counts, as their ranges differ.
      run(kalvero(wod, "--summary"), dir + "/summary.csv");
      write_limits_from_summary(dir + "/summary.csv", limits);
      const std::vector<std::string> checking = {"--limits=" + limits,
                                                 "--limits-report=" + dir + "/events.txt"};
      // Takes args by value, so the caller's command is left as it was, and puts the additions
      // before the input file in their given order.
      auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end() - 1, more.begin(), more.end());
        return args;
      };
      std::vector<double> rows_ratio, summary_ratio, alone_ratio;
      for (int round = 0; round < file_rounds; ++round) {
        const double rows = run(with(kalvero(wod), {"-o", "-"}), "/dev/null").seconds;
        // The events to a new file, as the report is written.
        std::filesystem::remove(dir + "/events.txt");
        const double rows_checked =
            run(with(kalvero(wod), {"-o", "-", checking[0], checking[1]}), "/dev/null").seconds;
        const double summary = run(kalvero(wod, "--summary"), "/dev/null").seconds;
        std::filesystem::remove(dir + "/events.txt");
        const double summary_checked =
            run(with(kalvero(wod, "--summary"), checking), "/dev/null").seconds;
        std::filesystem::remove(dir + "/events.txt");
        // The same command as the checked rows but without -o -, so this run is compared with the
        // summary instead of the rows.
        const double alone = run(with(kalvero(wod), checking), "/dev/null").seconds;
        rows_ratio.push_back(rows_checked / rows);
        summary_ratio.push_back(summary_checked / summary);
        alone_ratio.push_back(alone / summary);
      }
      std::size_t events = 0;
      {
        std::ifstream in(dir + "/events.txt");
        for (std::string line; std::getline(in, line);) {
          // Counts the lines that are neither empty nor start with '#'. The file is the one left
          // by the last round, so it must be read before anything removes it.
          events += line.empty() || line[0] == '#' ? 0 : 1;
        }
      }
      std::printf(
          "    --limits (%d channels, %zu events): riding on rows -> /dev/null %.2fx, on --summary"
          " %.2fx (goal 1.3x); alone / --summary alone %.2fx (goal 1.6x)\n",
          channel_count, events, median(rows_ratio), median(summary_ratio), median(alone_ratio));
      // Four stated channels beside the rows: a label column after each,
      // paired rounds, the median of each round's ratio.
      const std::string states = dir + "/states.txt";
      {
        std::FILE* file = std::fopen(states.c_str(), "w");
        // Four of the calibrated channels, 0x40 to 0x43. The five ranges cover 0 to 65535 without
        // a gap, so each count falls into exactly one state.
        for (int n = 0x40; n < 0x44; ++n) {
          std::fprintf(file,
                       "@%02X 0-9999=LOW 10000-19999=LOWER_MID 20000-39999=MID "
                       "40000-54999=HIGH:yellow 55000-65535=TOP:red\n",
                       n);
        }
        std::fclose(file);
      }
      std::vector<double> states_ratio;
      for (int round = 0; round < file_rounds; ++round) {
        const double rows = run(with(kalvero(wod), {"-o", "-"}), "/dev/null").seconds;
        const double stated =
            run(with(kalvero(wod), {"-o", "-", "--states=" + states}), "/dev/null").seconds;
        states_ratio.push_back(stated / rows);
      }
      std::printf("    --states (4 channels) beside the rows -> /dev/null: %.2fx (goal 1.1x)\n",
                  median(states_ratio));
      // The columnar and compressed files beside the CSV, each to a new file,
      // in turn round by round: wall time, size and peak memory.
      const char* const formats[] = {"csv", "nc", "csv.zst", "csv.gz"};
      std::vector<double> format_wall[4];
      long format_peak[4] = {};
      std::uintmax_t format_size[4] = {};
      for (int round = 0; round < file_rounds; ++round) {
        for (std::size_t f = 0; f < 4; ++f) {
          const std::string target = dir + "/columns." + formats[f];
          std::filesystem::remove(target);
          sync();
          const run_figures made = run(with(kalvero(wod), {"-o", target}), "/dev/null");
          format_wall[f].push_back(made.seconds);
          // The peak is the largest of the rounds, while the time is their median.
          format_peak[f] = std::max(format_peak[f], made.peak_kib);
          format_size[f] = std::filesystem::file_size(target);
        }
      }
      std::printf("    %-34s %9s %9s %9s %10s\n", "to a new file (median)", "wall s", "x CSV", "MB",
                  "peak MB");
      for (std::size_t f = 0; f < 4; ++f) {
        std::printf("    %-34s %9.3f %9.2f %9.1f %10.1f",
                    (std::string("-o columns.") + formats[f]).c_str(), median(format_wall[f]),
                    median(format_wall[f]) / median(format_wall[0]),
                    static_cast<double>(format_size[f]) / 1e6, format_peak[f] / 1024.0);
        if (f > 0) {
          std::printf("  (1/%.1f of the CSV, +%.1f MB)",
                      static_cast<double>(format_size[0]) / static_cast<double>(format_size[f]),
                      (format_peak[f] - format_peak[0]) / 1024.0);
        }
        std::printf("\n");
      }
      std::printf(
          "    goals: NetCDF 2x on 15 cores, 3x on 2, 1/5 the size (telemetry); .csv.zst"
          " 2x, 4x on 2, 1/3.5; .csv.gz 3x on 15; each +64 MB at most\n");
      // The reading back goes here because it needs columns.csv and columns.nc, which are removed
      // at the end of this pass.
      if (use == all_cpus.size()) {
        // Read back: the whole NetCDF file as a DataFrame, against the CSV's.
        // Each read in a fresh interpreter: the first, then the best of three
        // more (the frame let go before the next); the NetCDF file at the
        // default level and uncompressed.
        const std::string script =
            "import sys, time\n"
            "import pandas, xarray\n"
            "read = {'csv': lambda: pandas.read_csv(sys.argv[2], skiprows=5),\n"
            "        'nc': lambda: xarray.open_dataset(sys.argv[2]).to_dataframe()}[sys.argv[1]]\n"
            "times = []\n"
            "for _ in range(4):\n"
            "    start = time.perf_counter(); frame = read()\n"
            "    times.append(time.perf_counter() - start); rows = len(frame); del frame\n"
            "print('%.3f %.3f %d' % (times[0], min(times[1:]), rows))\n";
        // The temporary stream closes at the end of this statement, so the script is fully written
        // before Python is started.
        std::ofstream(dir + "/read_back.py") << script;
        run(with(kalvero(wod), {"--compress-level=0", "-o", dir + "/columns0.nc"}), "/dev/null");
        struct read_back {
          double first = 0, best = 0;
          long rows = 0;
        };
        auto read_whole = [&](const char* reader, const std::string& file) {
          read_back got;
          const std::string command =
              "/usr/bin/python3 " + dir + "/read_back.py " + reader + " " + file + " 2>/dev/null";
          FILE* reading = popen(command.c_str(), "r");
          if (reading != nullptr) {
            // The script prints its three numbers only after the last read. If an import or a read
            // fails there is nothing to parse, got goes back to zeros, and the zero row count
            // leads to the "not run" line below.
            if (std::fscanf(reading, "%lf %lf %ld", &got.first, &got.best, &got.rows) != 3) {
              got = {};
            }
            pclose(reading);
          }
          return got;
        };
        const read_back csv_back = read_whole("csv", dir + "/columns.csv");
        const read_back nc_back = read_whole("nc", dir + "/columns.nc");
        const read_back raw_back = read_whole("nc", dir + "/columns0.nc");
        // Equal row counts are required before speeds are compared, so that a reader which took in
        // only part of the data does not look fast.
        if (csv_back.rows > 0 && nc_back.rows == csv_back.rows && raw_back.rows == csv_back.rows) {
          std::printf(
              "    read back whole, first / best of 3 more: pandas.read_csv %.3f / %.3f s;"
              " xarray.open_dataset().to_dataframe() %.3f / %.3f s (%.1fx / %.1fx faster),"
              " of --compress-level=0 (%.1f MB) %.3f / %.3f s (%.1fx / %.1fx); goal 5x\n",
              csv_back.first, csv_back.best, nc_back.first, nc_back.best,
              csv_back.first / nc_back.first, csv_back.best / nc_back.best,
              static_cast<double>(std::filesystem::file_size(dir + "/columns0.nc")) / 1e6,
              raw_back.first, raw_back.best, csv_back.first / raw_back.first,
              csv_back.best / raw_back.best);
        } else {
          std::printf("    read back: not run (/usr/bin/python3 lacks pandas or xarray)\n");
        }
        std::filesystem::remove(dir + "/columns0.nc");
      }
      for (const char* format : formats) {
        std::filesystem::remove(dir + "/columns." + format);
      }
    }
    // Widened again so that the next kind of counts times its baseline without a narrowed mask.
    pin_to(all_cpus, all_cpus.size());
    std::printf("\n");
  }

  // The same records as dumps that overlap by 500 records, merged, against
  // the one file (written last: the telemetry-like workload).
  for (const std::size_t files : {std::size_t{100}, std::size_t{1000}}) {
    const std::string dumps_dir = dir + "/dumps" + std::to_string(files);
    std::filesystem::remove_all(dumps_dir);
    // The overlap has to stay below the records in a dump: 100 dumps have 10,000 each and repeat
    // 500, 1000 dumps have 1,000 each and repeat 50. The message below works out the same choice
    // again and must agree with it.
    const std::vector<std::string> dumps =
        split_into_dumps(wod, dumps_dir, files, files == 100 ? 500 : 50);
    // Built from the options alone, because the kalvero lambda takes a single input and here a
    // list of files follows --merge.
    std::vector<std::string> merge_args = kalvero_args;
    merge_args.push_back("--merge");
    merge_args.insert(merge_args.end(), dumps.begin(), dumps.end());
    run(merge_args, copy);
    run(kalvero(wod), csv);
    {
      // Freed before the timed runs: a child's peak counts this memory too.
      const std::string merged = read_all(copy), single = read_all(csv);
      // The first line of each output is left out; from the first newline on they must agree byte
      // for byte. An output with no newline at all makes substr throw.
      if (merged.substr(merged.find('\n')) != single.substr(single.find('\n'))) {
        std::fprintf(stderr, "the merge of %zu dumps differs from the one file\n", files);
        return 1;
      }
    }
    std::printf(
        "--merge of %zu dumps (overlapping by %d records) against the one file of the"
        " same records, to a new file (median of %d, paired):\n",
        files, files == 100 ? 500 : 50, file_rounds);
    for (const std::size_t use : {all_cpus.size(), std::size_t{2}}) {
      if (use > all_cpus.size()) continue;
      pin_to(all_cpus, use);
      std::vector<double> one, many, ratio;
      long many_peak = 0, one_peak = 0;
      for (int round = 0; round < file_rounds; ++round) {
        std::filesystem::remove(copy);
        const run_figures a = run(kalvero(wod), copy);
        std::filesystem::remove(copy);
        const run_figures b = run(merge_args, copy);
        one.push_back(a.seconds);
        many.push_back(b.seconds);
        ratio.push_back(b.seconds / a.seconds);
        one_peak = std::max(one_peak, a.peak_kib);
        many_peak = std::max(many_peak, b.peak_kib);
      }
      std::printf(
          "  on %zu processors: one file %.3f s (peak %.1f MB), merge %.3f s (peak %.1f MB):"
          " %.2fx (goal 1.1x)\n",
          use, median(one), one_peak / 1024.0, median(many), many_peak / 1024.0, median(ratio));
    }
    pin_to(all_cpus, all_cpus.size());
    std::filesystem::remove_all(dumps_dir);
  }
  std::printf("\n");

  // A flood of limit events: one channel that changes class at every record.
  {
    const std::size_t flood_records = 16000000;
    const std::string flood = dir + "/flood.wod", flood_limits = dir + "/flood_limits.txt";
    {
      std::FILE* file = std::fopen(flood.c_str(), "wb");
      unsigned char header[12] = {};
      const std::uint32_t start = start_time;
      const std::uint32_t end = start_time + static_cast<std::uint32_t>(flood_records);
      for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<unsigned char>(start >> (8 * i));
        header[4 + i] = static_cast<unsigned char>(end >> (8 * i));
      }
      header[8] = 1;
      header[10] = 1;
      header[11] = 0x60;  // uncalibrated: the counts are the values
      std::fwrite(header, 1, sizeof header, file);
      std::vector<unsigned char> counts(2 * 65536);
      // The low bytes alternate between 10 and 200 and the high bytes stay 0. The block holds an
      // even number of records, so it ends on 200 and the next begins with 10: the alternation
      // goes on across block edges.
      for (std::size_t r = 0; r < 65536; ++r) counts[2 * r] = r % 2 == 0 ? 10 : 200;
      for (std::size_t done = 0; done < flood_records; done += 65536) {
        std::fwrite(counts.data(), 1, counts.size(), file);
      }
      std::fclose(file);
      std::FILE* limits = std::fopen(flood_limits.c_str(), "w");
      // In the form write_limits_from_summary uses, four bounds and a persistence, with dashes in
      // place of the two lower bounds. 10 lies under both 50 and 100 and 200 over both, and a
      // persistence of 1 lets a single record count.
      std::fputs("60 - - 50 100 1\n", limits);
      std::fclose(limits);
    }
    std::printf("a flood of limit events (%zu records, an event each), to a new file:\n",
                flood_records);
    for (const std::size_t use : {all_cpus.size(), std::size_t{2}}) {
      if (use > all_cpus.size()) continue;
      pin_to(all_cpus, use);
      std::vector<double> seconds;
      long peak = 0;
      for (int round = 0; round < 3; ++round) {
        std::filesystem::remove(dir + "/flood_events.txt");
        const run_figures f =
            run({KALVERO_BINARY, "-c", cal, "-s", "BENCH", "--limits=" + flood_limits,
                 "--limits-report=" + dir + "/flood_events.txt", flood},
                "/dev/null");
        seconds.push_back(f.seconds);
        peak = std::max(peak, f.peak_kib);
      }
      const double s = median(seconds);
      std::printf("  on %zu processors: %.2f s, %.1f M events/s, peak %.1f MB (goal 64 MB)\n", use,
                  s, static_cast<double>(flood_records) / s / 1e6, peak / 1024.0);
    }
    pin_to(all_cpus, all_cpus.size());
    std::filesystem::remove(flood);
    std::filesystem::remove(dir + "/flood_events.txt");
    std::printf("\n");
  }

  std::vector<double> fast_tiny, base_tiny;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> ft, bt;
    // Runs this short vary a good deal, so each round takes the median of 200 alternating pairs,
    // and the figure printed is the median of the five round medians.
    for (int i = 0; i < 200; ++i) {
      ft.push_back(run(kalvero(tiny), "/dev/null").seconds);
      bt.push_back(run(baseline(tiny), "/dev/null").seconds);
    }
    fast_tiny.push_back(median(ft));
    base_tiny.push_back(median(bt));
  }
  const double ft = median(fast_tiny), bt = median(base_tiny);
  // The ratio is kalvero's time over the baseline's, so below 1.00x kalvero is the faster one; the
  // speed-ups printed earlier are the other way round.
  std::printf("one-record file: kalvero %.5f s, baseline %.5f s: %.2fx\n\n", ft, bt, ft / bt);

  std::printf("peak resident memory (telemetry-like counts):\n");
  for (const char* option :
       {"--threads=1", "--threads=2", "--threads=8", "--threads=15", "--threads=64"}) {
    std::printf("  %-13s %6.1f MB (1,000,000 records)\n", option,
                run(kalvero(wod, option), "/dev/null").peak_kib / 1024.0);
  }
  // 12.5 times the records of large.wod with the same kind of counts, so setting these peaks
  // beside those above shows whether memory grows with the length of the input.
  write_wod(huge, 12500000, 3, counts::telemetry);  // 1.0 GB
  for (const char* option : {"--threads=1", "--threads=64"}) {
    const run_figures h = run(kalvero(huge, option), "/dev/null");
    std::printf("  %-13s %6.1f MB (12,500,000 records, 1.0 GB, %.2f s)\n", option,
                h.peak_kib / 1024.0, h.seconds);
  }
  const run_figures h = run(kalvero(huge), "/dev/null");
  std::printf("  %-13s %6.1f MB (12,500,000 records, 1.0 GB, %.2f s)\n", "default",
              h.peak_kib / 1024.0, h.seconds);
  const run_figures hs = run(kalvero(huge, "--summary"), "/dev/null");
  std::printf("  %-13s %6.1f MB (12,500,000 records, 1.0 GB, %.2f s)\n", "--summary",
              hs.peak_kib / 1024.0, hs.seconds);
  // Removed before the last section, which writes shape files of up to about 100 MB into the same
  // directory.
  std::filesystem::remove(huge);
  std::printf("\n");
  // Last: a child's peak counts what it shares of this process's memory at fork.
  compare_thread_counts(dir, cal, all_cpus);
  return 0;
}
