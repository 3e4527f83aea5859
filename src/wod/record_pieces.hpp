#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kalvero {

// A run of whole records of one open file whose stamps follow by the
// header's interval: what a series of many files is read as, piece by piece.
struct record_piece {
  int fd = -1;  // read with pread; kept open by keep
  // Set: the descriptor is descriptor(keep.get()), which opens the file the
  // first time it is asked (outside the lock under which pieces are taken).
  int (*descriptor)(const void* keep) = nullptr;
  std::int64_t offset = 0;            // of its first record
  std::uint64_t count = 0;            // records
  std::uint32_t stamp = 0;            // of its first record
  const std::string* file = nullptr;  // its name, for a read failure
  std::shared_ptr<const void> keep;   // the file stays open while a piece holds it
};

inline int piece_descriptor(const record_piece& piece) {
  return piece.descriptor != nullptr ? piece.descriptor(piece.keep.get()) : piece.fd;
}

// Reads a piece's records into bytes (count x record_size) with pread from
// its offset, going on after a short or interrupted read, until all are read
// or the file ends first; returns the bytes read, and sets error to the errno
// of a read that failed (0 where none did).
std::size_t pread_piece(const record_piece& piece, std::size_t record_size, unsigned char* bytes,
                        int& error);

// Reads a piece's records whole into bytes (count x record_size): a file
// that gives less than the piece holds is "Error reading input file NAME.".
void read_piece(const record_piece& piece, std::size_t record_size, unsigned char* bytes);

// The next piece, in time order; false after the last.
using piece_source = std::function<bool(record_piece&)>;

}  // namespace kalvero
