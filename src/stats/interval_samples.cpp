/*
 * Turns the text of an interval into seconds, or throws a usage failure.
 */
#include "stats/interval_samples.hpp"

#include "common/failure.hpp"

namespace kalvero {

std::int64_t parse_every(const std::string& text) {
  std::int64_t seconds = 0;
  std::size_t i = 0;
  // Stopping once past INT32_MAX keeps the product within 64 bits; digits left over then fail the
  // i != text.size() test.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && seconds <= INT32_MAX; ++i) {
    seconds = seconds * 10 + (text[i] - '0');
  }
  if (i == 0 || i != text.size() || seconds < 1 || seconds > INT32_MAX) {
    throw run_failure(
        format_message("Invalid interval %s: give a whole number of seconds from 1 on.\n",
                       text.c_str()),
        failure_kind::usage);
  }
  return seconds;
}

}  // namespace kalvero
