#include "cli/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kalvero {

void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open takes the lowest free number: the one just found closed, since the
    // ones below it are open by now.
    const int held = open("/dev/null", O_RDONLY);
    if (held != fd && held >= 0) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace kalvero
