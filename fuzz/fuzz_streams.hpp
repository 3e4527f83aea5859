#pragma once

// In-memory streams for the fuzz targets: no temporary files per input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kalvero::fuzzing {

// A stream over the bytes with a real descriptor (memfd), so fstat works.
inline std::FILE* memory_file(const unsigned char* data, std::size_t size) {
  const int fd = memfd_create("fuzz-input", 0);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  return fdopen(fd, "rb");
}

// A write-only stream that appends everything to text.
inline std::FILE* string_output(std::string& text) {
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* buffer, std::size_t size) -> ssize_t {
    static_cast<std::string*>(cookie)->append(buffer, size);
    return static_cast<ssize_t>(size);
  };
  return fopencookie(&text, "w", functions);
}

}  // namespace kalvero::fuzzing
