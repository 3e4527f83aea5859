#pragma once

namespace kalvero {

// Always printed with "%1.2f".
inline constexpr double program_version = 0.03;

}  // namespace kalvero
