#pragma once

#include <cstddef>
#include <vector>

struct libdeflate_compressor;

namespace kalvero {

// Shuffles (where asked) and deflates one chunk's bytes, as the variables'
// filters read them back: zlib's format, which HDF5's deflate takes. Levels
// 1 to 3 by ISA-L's deflate, at twice libdeflate's speed for the same size
// on telemetry; the higher ones, and a chunk ISA-L cannot fit in the room
// given, by libdeflate. Level 0 copies the bytes as they are. One encoder a
// thread: it keeps its own room.
struct chunk_encoder {
  int level = 1;
  libdeflate_compressor* compressor = nullptr;
  std::vector<unsigned char> shuffled;
  std::vector<unsigned char> fast_room;  // ISA-L's, for its level
  explicit chunk_encoder(int level);
  chunk_encoder(const chunk_encoder&) = delete;
  chunk_encoder& operator=(const chunk_encoder&) = delete;
  ~chunk_encoder();
  // raw holds a whole chunk of size bytes, of elements of element bytes; out
  // has room for bound(size). Returns the encoded size.
  std::size_t encode(const unsigned char* raw, std::size_t size, std::size_t element, bool shuffle,
                     unsigned char* out);
  // The most bytes a chunk of size bytes may take encoded.
  std::size_t bound(std::size_t size) const;
};

}  // namespace kalvero
