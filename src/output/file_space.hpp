#pragma once

#include <cstdint>
#include <initializer_list>

namespace kalvero {

// What reserving a file's space came to: the blocks allocated up to end, and
// error 0; or nothing more allocated (end where it began) and the errno of
// the last try.
struct space_reserved {
  std::uint64_t end = 0;
  int error = 0;
};

// Whether error says the file system had too little room (or quota) for what
// was asked, rather than that it reserves nothing ahead.
bool short_of_room(int error);

// Allocates fd's blocks from from up to the first of ends the file system
// grants, tried in order (each past from), without changing the file's size:
// the writes into them then cannot fail for want of room. A try short of room
// goes on to the next end; any other failure ends the tries at once.
space_reserved reserve_file_space(int fd, std::uint64_t from,
                                  std::initializer_list<std::uint64_t> ends);

}  // namespace kalvero
