#pragma once

#include <cstdio>
#include <memory>

namespace kalvero {

// A stream closed when its owner goes; the output, whose close is checked, is
// released from it and closed by hand.
struct file_closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

}  // namespace kalvero
