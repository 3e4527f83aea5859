/*
 * Replaces the running process with the helper program that writes NetCDF files. The helper is
 * looked for relative to this executable's own path, not the working directory or PATH, and
 * control comes back only as a thrown run_failure.
 */
#include "cli/netcdf_program.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/failure.hpp"

namespace kalvero {

namespace {

constexpr const char* program_name = "kalvero-netcdf";

// The folder of this program's own file.
std::string own_folder() {
  char path[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
  if (size <= 0) {
    return {};
  }
  // readlink writes no terminating null, so the returned size sets the length.
  const std::string file(path, static_cast<std::size_t>(size));
  const std::size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

}  // namespace

void run_netcdf_program(char** argv) {
  const std::string folder = own_folder();
  const std::string beside = folder + "/" + program_name;
  const std::string installed = folder + "/" KALVERO_HELPER_DIR "/" + program_name;
  // Reported when neither path passes the access test and execv is therefore never tried.
  int error = ENOENT;
  for (const std::string& path : {beside, installed}) {
    if (access(path.c_str(), X_OK) == 0) {
      execv(path.c_str(), argv);
      // execv returns only on failure; the loop then goes on to the next path.
      error = errno;
    }
  }
  throw run_failure(
      format_message("NetCDF files are written by %s, which cannot be run from %s "
                     "or %s: %s\n",
                     program_name, beside.c_str(), installed.c_str(), std::strerror(error)));
}

}  // namespace kalvero
