/*
 * Builds the messages of failed runs from printf-style formats. The two functions for system
 * errors save errno on entry, format the caller's prefix, and append the system's error text and a
 * newline through with_system_text.
 */
#include "common/failure.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kalvero {

namespace {

std::string vformat_message(const char* format, va_list args) {
  va_list measure;
  // vsnprintf uses up its argument list, so measuring works on a copy and the original remains for
  // the writing call.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A formatting error gives a negative length and so an empty text.
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The extra byte is for the terminating null, which lands on the one the string already keeps
  // behind its characters.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

std::string format_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat_message(format, args);
  va_end(args);
  return text;
}

namespace {

run_failure with_system_text(int error, const std::string& prefix) {
  run_failure failure(prefix + std::strerror(error) + "\n", failure_kind::input_output);
  failure.error_number = error;
  return failure;
}

}  // namespace

run_failure system_failure(const char* format, ...) {
  // Saved before anything else, since formatting may change errno.
  const int error = errno;
  va_list args;
  va_start(args, format);
  const std::string text = vformat_message(format, args);
  va_end(args);
  return with_system_text(error, text);
}

// Repeats the steps of system_failure because a variable argument list cannot be passed on to
// another variadic function.
run_failure file_failure(const std::string& file, const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  const std::string text = vformat_message(format, args);
  va_end(args);
  run_failure failure = with_system_text(error, text);
  failure.file = file;
  return failure;
}

}  // namespace kalvero
