#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netcdf/netcdf_layout.hpp"
#include "pipeline/block_operators.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "stats/interval_samples.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// One file: a time dimension and coordinate variable (64-bit seconds, CF
// units), and per output column a variable of the values (float64, or the
// 16-bit counts of a raw plan), or with every > 0 three (NAME_min, NAME_mean,
// NAME_max) a sample; chunked along time (a power of two records, at most
// 4096), each chunk deflated: shuffled first where the variable holds whole
// numbers (the time, counts), whose high bytes then run alike; calibrated
// values are deflated as they are, a value met again within a chunk being
// the same eight bytes again, which shuffling would split.
struct netcdf_request {
  std::string path;  // where the file is made (beside its target)
  const column_plan* plan = nullptr;
  const wod_header* header = nullptr;
  long long rows = -1;     // the records it will hold; -1: unknown (a stream, the samples)
  std::int64_t every = 0;  // samples of every seconds; 0: the records
  int level = 1;           // deflate's; 0: none
  netcdf_layout layout;    // its variables and attributes (make_netcdf_layout)
  // The values of each block, made by the operator stage that goes before the
  // writer (where operators after the calibration add columns); none: from
  // the records' counts, calibrated here unless raw.
  const operator_stage* values = nullptr;
};

// The writer of one file, for the run plan: the rows as a consumer of the
// pass (each chunk compressed on its worker and written by the delivering
// thread), or the samples one at a time; finish completes the file, its
// coverage (the first and last time written) among its attributes. Throws
// run_failure ("Error writing output file NAME: ...") where the file
// cannot be written.
struct netcdf_writer {
  block_consumer rows;
  std::function<bool(const interval_sample& sample)> each_interval;
  std::function<void()> finish;
};

// Creates the file at request.path and defines what it holds (the rows' file
// once the pass has begun); name is the target's, for messages.
using netcdf_maker = netcdf_writer (*)(const netcdf_request& request, const std::string& name);
netcdf_writer make_netcdf_writer(const netcdf_request& request, const std::string& name);

// For a program of its own, not a module in another's process: HDF5 runs
// nothing as the process exits. Every file it wrote is closed by then; one
// whose writes failed where no space could be reserved ahead (a file system
// without fallocate) cannot be, and HDF5's exit handler would crash on it.
void prepare_netcdf_program();

// For a module in another's process (Python's): the library made ready on
// the importing thread as a reader of NetCDF files there would find it (its
// errors not printed by HDF5 itself), though the files are written on
// another.
void prepare_netcdf_module();

}  // namespace kalvero
