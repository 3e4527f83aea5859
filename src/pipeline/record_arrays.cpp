/*
 * Reads fixed-size records of 16-bit samples into a time array and a row-major array of raw counts
 * or calibrated values. read_record_arrays has locate_window find the wanted records, then takes
 * one of two paths. The serial path streams blocks and tests each time stamp; it serves small
 * inputs, single-threaded runs and windows or lengths not known exactly. The parallel path sizes
 * the arrays first, and each thread fills its own range of rows through pread. Both store through
 * store_rows and cut the arrays down when fewer rows arrive than there is room for.
 */
#include "pipeline/record_arrays.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "calibration/channel_table.hpp"
#include "pipeline/record_conversion.hpp"

namespace kalvero {

namespace {

// The size of one read, and the least amount of data worth sharing among threads. With 8 channels
// a record is 16 bytes, so a block holds 65536 records.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

// Where each column's sample stands and what its polynomial is.
struct array_columns {
  std::vector<std::size_t> positions;
  std::vector<std::array<double, 6>> coefficients;
  bool raw = false;
};

array_columns columns_of(const column_plan& plan) {
  array_columns columns;
  for (const plan_column& column : plan.columns) {
    columns.positions.push_back(column.position);
    columns.coefficients.push_back(column.coefficients);
    // One flag serves all columns and the last column's value stands, so a plan's columns must
    // agree on it.
    columns.raw = column.raw_count;
  }
  return columns;
}

// Rows of records whole records into row (and on) of the arrays.
void store_rows(const array_columns& columns, const unsigned char* bytes, std::size_t records,
                std::size_t record_size, std::uint32_t time_stamp, std::uint16_t interval,
                record_arrays& arrays, std::size_t row) {
  const std::size_t width = columns.positions.size();
  for (std::size_t r = 0; r < records; ++r, ++row) {
    const unsigned char* record = bytes + r * record_size;
    // The stamp wraps modulo 2^32 and is stored as signed: 4294967295 becomes -1.
    arrays.time[row] = static_cast<std::int32_t>(time_stamp);
    time_stamp += interval;
    for (std::size_t c = 0; c < width; ++c) {
      const unsigned char* sample = record + 2 * columns.positions[c];
      // Samples are little-endian: position 3 is read from bytes 6 and 7, and the bytes 0x34 0x12
      // give 0x1234, or 4660.
      const auto raw = static_cast<std::uint16_t>(sample[0] | sample[1] << 8);
      if (columns.raw) {
        // Rows lie one after another: with 3 columns, row 2 and column 1 land at index 7. Calls
        // for separate rows therefore never write the same element.
        arrays.counts[row * width + c] = raw;
      } else {
        arrays.values[row * width + c] = evaluate_calibration(columns.coefficients[c], raw);
      }
    }
  }
}

// arrays.columns must be set before this is called. Only the array the plan uses is sized, counts
// or values.
void resize(record_arrays& arrays, std::size_t rows, bool raw) {
  arrays.time.resize(rows);
  if (raw) {
    arrays.counts.resize(rows * arrays.columns);
  } else {
    arrays.values.resize(rows * arrays.columns);
  }
}

// Streams the records, testing each time stamp against the window as printed.
bool cancelled(const pipeline_options& options) {
  // Relaxed order is enough, because the flag is only polled and no other data is read on the
  // strength of it.
  return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

// Returns how many records were read.
std::uint64_t read_serially(std::FILE* input, const wod_header& header,
                            const array_columns& columns, const time_window& window,
                            const record_span& span, const pipeline_options& options,
                            record_arrays& arrays) {
  const std::size_t record_size = 2 * std::size_t{header.channel_count};
  // At least one record, even where a single record is larger than block_bytes.
  const std::size_t block_records = std::max<std::size_t>(1, block_bytes / record_size);
  const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(block_records * record_size);
  std::uint32_t time_stamp = first_time_stamp(header, span.skip);
  std::uint64_t remaining = span.limit;
  std::size_t rows = 0;
  std::uint64_t read = 0;
  while (remaining > 0 && !cancelled(options)) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_records, remaining));
    const std::size_t records = read_record_block(input, record_size, wanted, bytes.get());
    remaining -= records;
    read += records;
    for (std::size_t r = 0; r < records; ++r) {
      const auto printed = static_cast<std::int32_t>(time_stamp);
      // A record past the window does not end the loop: after 2147483647 the printed stamp
      // continues at -2147483648, so later records may fall inside again.
      if (printed >= window.begin && printed <= window.end) {
        // Room grows from 1024 rows by doubling, so that copying stays in proportion to the rows
        // kept; the surplus is cut off after the loop.
        if (rows == arrays.time.size()) {
          resize(arrays, std::max<std::size_t>(1024, 2 * rows), columns.raw);
        }
        store_rows(columns, bytes.get() + r * record_size, 1, record_size, time_stamp,
                   header.interval, arrays, rows++);
      }
      // Advances for records outside the window too, since a stamp follows from the record's place
      // in the input.
      time_stamp += header.interval;
    }
    // A short block means the end of the input or a read error; the caller tells them apart with
    // ferror.
    if (records < wanted) {
      break;
    }
  }
  resize(arrays, rows, columns.raw);
  return read;
}

}  // namespace

int read_record_arrays(std::FILE* input, const wod_header& header, const column_plan& plan,
                       const time_window& window, const pipeline_options& options,
                       record_arrays& arrays) {
  const array_columns columns = columns_of(plan);
  arrays.columns = plan.columns.size();
  const std::size_t record_size = 2 * std::size_t{header.channel_count};
  const records_ahead ahead = locate_window(input, header, window);
  // Where the stamps wrap, each record is tested as printed, in turn.
  const bool exact = ahead.records >= 0 && (!window.limited() || ahead.span.limit != UINT64_MAX);
  std::size_t threads = worker_count(options.threads);
  const auto rows = static_cast<std::uint64_t>(std::max(ahead.to_read, 0LL));
  if (!exact || threads <= 1 || rows * record_size < block_bytes) {
    const std::uint64_t read =
        read_serially(input, header, columns, window, ahead.span, options, arrays);
    // Where the length was not known ahead, the count is the records skipped plus those read,
    // inside the window or not.
    arrays.input_records =
        ahead.records >= 0 ? static_cast<std::uint64_t>(ahead.records) : ahead.span.skip + read;
    return std::ferror(input) ? (errno != 0 ? errno : EIO) : 0;
  }
  arrays.input_records = static_cast<std::uint64_t>(ahead.records);
  // Known rows: each thread reads its own part with pread, straight into place.
  resize(arrays, static_cast<std::size_t>(rows), columns.raw);
  const off_t first_byte = ftello(input);  // past the records before the window
  const std::uint32_t first_time = first_time_stamp(header, ahead.span.skip);
  const int fd = fileno(input);
  std::atomic<std::uint64_t> rows_read_short{UINT64_MAX};  // the first row not read, if any
  std::atomic<int> read_error{0};
  const std::size_t block_records = std::max<std::size_t>(1, block_bytes / record_size);
  auto read_part = [&](std::uint64_t begin, std::uint64_t end, unsigned char* bytes) {
    for (std::uint64_t row = begin; row < end;) {
      if (cancelled(options)) {
        return;
      }
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(block_records, end - row));
      const std::size_t wanted = count * record_size;
      std::size_t got = 0;
      while (got < wanted) {
        // pread may return less than asked, so the loop goes on from the bytes already there. It
        // takes its offset as an argument and leaves the descriptor's position alone, which is
        // what lets the threads share fd.
        const ssize_t n = pread(fd, bytes + got, wanted - got,
                                first_byte + static_cast<off_t>(row * record_size + got));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        // Zero is the end of the file, reached early if the file has shrunk; it shortens the
        // result but is not reported as an error.
        if (n <= 0) {
          if (n < 0) {
            read_error = errno;
          }
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      // A record cut off at the end is dropped: 40 bytes of 16-byte records give 2 whole ones.
      const std::size_t whole = got / record_size;
      store_rows(columns, bytes, whole, record_size,
                 first_time + static_cast<std::uint32_t>(row) * header.interval, header.interval,
                 arrays, static_cast<std::size_t>(row));
      if (whole < count) {
        // Keeps the smallest row at which any thread stopped. A failed exchange reloads expected,
        // and the loop ends once an earlier row is recorded: of stops at 900 and 500, 500 stays.
        std::uint64_t expected = rows_read_short.load();
        while (row + whole < expected &&
               !rows_read_short.compare_exchange_weak(expected, row + whole)) {
        }
        return;
      }
      row += count;
    }
  };
  // Each thread at least a block's worth.
  threads = static_cast<std::size_t>(std::min<std::uint64_t>(threads, rows / block_records + 1));
  // Every buffer is taken before any thread starts: nothing a thread does can throw.
  std::vector<std::unique_ptr<unsigned char[]>> part_buffers;
  for (std::size_t i = 0; i < threads; ++i) {
    part_buffers.push_back(
        std::make_unique_for_overwrite<unsigned char[]>(block_records * record_size));
  }
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  std::size_t part = 1;
  for (; part < threads; ++part) {
    // Neighbouring parts share their boundary, so no row is missed or read twice: 10 rows over 3
    // threads give 0-3, 3-6 and 6-10, each end excluded.
    const std::uint64_t begin = rows * part / threads;
    const std::uint64_t end = rows * (part + 1) / threads;
    unsigned char* const bytes = part_buffers[part].get();
    if (!try_start_thread(workers, options,
                          [&read_part, begin, end, bytes] { read_part(begin, end, bytes); })) {
      break;
    }
  }
  // What no thread took, this thread reads: the first part, and any left.
  read_part(0, rows * 1 / threads, part_buffers[0].get());
  // part is the first one without a thread, so nothing runs here when all of them started. The
  // parts go one after another and can reuse the first buffer.
  for (std::size_t left = part; left < threads; ++left) {
    read_part(rows * left / threads, rows * (left + 1) / threads, part_buffers[0].get());
  }
  // Destroying the jthreads joins them. This must come before the results are read and the arrays
  // resized, as the workers write into both.
  workers.clear();
  if (rows_read_short.load() != UINT64_MAX) {
    // Rows after the first gap are dropped even if another thread read them, so the rows kept are
    // contiguous.
    resize(arrays, static_cast<std::size_t>(rows_read_short.load()), columns.raw);
  }
  return read_error.load();
}

}  // namespace kalvero
