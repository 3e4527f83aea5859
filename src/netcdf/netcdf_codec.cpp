/*
 * Turns a chunk's raw bytes into their stored form. The constructor settles the route by level,
 * and encode follows it: a plain copy at 0, ISA-L where fast_room was sized, libdeflate otherwise.
 * Callers size out with bound, which both compressors are held to.
 */
#include "netcdf/netcdf_codec.hpp"

#include <isa-l.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace kalvero {

chunk_encoder::chunk_encoder(int level) : level(level) {
  if (level > 0) {
    // Needed at ISA-L's levels too: bound and the fallback in encode use it.
    compressor = libdeflate_alloc_compressor(level);
    if (compressor == nullptr) {
      throw std::bad_alloc();
    }
  }
  static constexpr std::size_t rooms[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                          ISAL_DEF_LVL3_DEFAULT};
  // At higher levels fast_room stays empty, which sends encode straight to libdeflate.
  if (level >= 1 && level <= ISAL_DEF_MAX_LEVEL) {
    fast_room.resize(rooms[level]);
  }
}

chunk_encoder::~chunk_encoder() {
  if (compressor != nullptr) {
    libdeflate_free_compressor(compressor);
  }
}

std::size_t chunk_encoder::encode(const unsigned char* raw, std::size_t size, std::size_t element,
                                  bool shuffle, unsigned char* out) {
  if (level == 0) {
    std::memcpy(out, raw, size);
    return size;
  }
  const unsigned char* from = raw;
  if (shuffle && element > 1) {
    shuffled.resize(size);
    const std::size_t n = size / element;
    // Groups byte b of each element: with size 8 and element 2, n is 4 and raw[5] goes to
    // shuffled[6]. size must be a multiple of element.
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t b = 0; b < element; ++b) {
        shuffled[b * n + i] = raw[i * element + b];
      }
    }
    from = shuffled.data();
  }
  if (!fast_room.empty()) {
    // Cleared whole: the library reads fields that its init leaves as they were.
    isal_zstream stream{};
    isal_deflate_stateless_init(&stream);
    stream.gzip_flag = IGZIP_ZLIB;
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = fast_room.data();
    stream.level_buf_size = static_cast<std::uint32_t>(fast_room.size());
    stream.next_in = const_cast<unsigned char*>(from);
    stream.avail_in = static_cast<std::uint32_t>(size);
    stream.next_out = out;
    stream.avail_out = static_cast<std::uint32_t>(bound(size));
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    if (isal_deflate_stateless(&stream) == COMP_OK) {
      return stream.total_out;
    }
  }
  // Writes from the start of out again, over anything ISA-L left; bound is libdeflate's own worst
  // case.
  return libdeflate_zlib_compress(compressor, from, size, out, bound(size));
}

std::size_t chunk_encoder::bound(std::size_t size) const {
  return level == 0 ? size : libdeflate_zlib_compress_bound(compressor, size);
}

}  // namespace kalvero
