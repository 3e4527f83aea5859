#pragma once

namespace kalvero {

// Holds each closed descriptor 0, 1 and 2 on /dev/null opened read-only, so that
// no file opened later takes its number (the CSV landing where warnings go, say)
// while a write to a closed standard output still fails as it would have.
void hold_closed_standard_descriptors();

}  // namespace kalvero
