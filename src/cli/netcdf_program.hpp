#pragma once

namespace kalvero {

// Runs kalvero-netcdf in place of this program, with the same arguments: the
// program beside this one's file (a build tree), else the one installed in
// its folder for helpers (../libexec/kalvero from /usr/bin). Returns only by
// a run_failure where neither can be run.
[[noreturn]] void run_netcdf_program(char** argv);

}  // namespace kalvero
