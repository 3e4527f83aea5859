/*
 * Reserves file blocks through fallocate, moving on to the next offered end only while room or
 * quota is what runs short.
 */
#include "output/file_space.hpp"

#include <fcntl.h>
#include <linux/falloc.h>

#include <cerrno>

namespace kalvero {

bool short_of_room(int error) {
  return error == ENOSPC || error == EDQUOT;
}

space_reserved reserve_file_space(int fd, std::uint64_t from,
                                  std::initializer_list<std::uint64_t> ends) {
  space_reserved reserved{from, 0};
  for (const std::uint64_t end : ends) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(end - from)) == 0) {
      return {end, 0};
    }
    // Error 0 stands for a granted end, so a failed try must never leave it there.
    reserved.error = errno != 0 ? errno : EIO;
    if (!short_of_room(reserved.error)) {
      break;
    }
  }
  return reserved;
}

}  // namespace kalvero
