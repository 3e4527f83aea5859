/*
 * Fills a caller's buffer with the records of one piece: pread_piece loops over positioned reads,
 * which neither use nor move the descriptor's own position, and read_piece turns its byte count
 * and errno into an exception.
 */
#include "wod/record_pieces.hpp"

#include <unistd.h>

#include <cerrno>

#include "wod/wod_input.hpp"

namespace kalvero {

std::size_t pread_piece(const record_piece& piece, std::size_t record_size, unsigned char* bytes,
                        int& error) {
  error = 0;
  const int fd = piece_descriptor(piece);
  const std::size_t wanted = static_cast<std::size_t>(piece.count) * record_size;
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t n = pread(fd, bytes + got, wanted - got,
                            static_cast<off_t>(piece.offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // At the end of the file n is 0: error stays 0 and the short count alone tells it.
    if (n <= 0) {
      error = n < 0 ? (errno != 0 ? errno : EIO) : 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void read_piece(const record_piece& piece, std::size_t record_size, unsigned char* bytes) {
  int error = 0;
  if (pread_piece(piece, record_size, bytes, error) <
      static_cast<std::size_t>(piece.count) * record_size) {
    // A file that ends first is a read error too.
    throw input_read_failure(*piece.file, error != 0 ? error : EIO);
  }
}

}  // namespace kalvero
