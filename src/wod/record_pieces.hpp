#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kalvero {

// A run of whole records of one open file whose stamps follow by the
// header's interval: what a series of many files is read as, piece by piece.
struct record_piece {
  int fd = -1;                        // read with pread; kept open by keep
  std::int64_t offset = 0;            // of its first record
  std::uint64_t count = 0;            // records
  std::uint32_t stamp = 0;            // of its first record
  const std::string* file = nullptr;  // its name, for a read failure
  std::shared_ptr<const void> keep;   // the file stays open while a piece holds it
};

// The next piece, in time order; false after the last.
using piece_source = std::function<bool(record_piece&)>;

// Records read from pieces rather than from one input: each read starts a
// fresh source, and the stamp of each row (counted from 0 in the order read)
// is known without reading.
struct pieced_records {
  std::function<piece_source()> pieces;
  std::function<std::uint32_t(std::uint64_t row)> stamp_of_row;
};

}  // namespace kalvero
