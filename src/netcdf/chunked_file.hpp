#pragma once

#include <hdf5.h>
#include <netcdf.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "netcdf/netcdf_output.hpp"

// The NetCDF file on disk, for the writer: defined with netCDF, then its
// datasets opened with HDF5 to take whole chunks as they are, the space they
// take reserved ahead. Only the writer's library includes this (netCDF's and
// HDF5's headers are its own).

namespace kalvero {

// "Error writing output file NAME: REASON".
run_failure netcdf_failure(const std::string& name, const std::string& reason);

// One variable of the file as it is stored.
struct stored_variable {
  std::string name;
  nc_type type = NC_DOUBLE;
  std::size_t element = 8;  // bytes
  bool shuffle = false;     // whole numbers: shuffled before deflate
};

// The layout of the file: time, then each column's variable (or three).
std::vector<stored_variable> variables_of(const netcdf_request& request);

// Creates the file with every dimension, variable and attribute, chunks of
// chunk records, for its chunks to be written straight, and closes it. The
// room for the definition is made sure of first.
void define_file(const netcdf_request& request, const std::vector<stored_variable>& vars,
                 std::size_t chunk, const std::string& name);

// The file's datasets, opened with HDF5 to take whole chunks as they are:
// one thread writes them, in any order.
struct chunk_file {
  hid_t file = H5I_INVALID_HID;
  std::vector<hid_t> datasets;
  std::vector<hsize_t> extents;  // of a time dimension without end
  bool growing = false;
  std::size_t chunk = 0;
  std::string name;  // the target's, for messages
  std::string path;  // where it is written
  // The space the file's blocks take is reserved ahead of HDF5's writes:
  // HDF5 cannot close a file whose writes failed (and its exit handler
  // crashes on it), so a disk that fills, or a file size limit, is met here
  // first, and the file closed whole before it is removed.
  int fd = -1;
  off_t reserved = 0;
  bool can_reserve = true;
  off_t size_limit = std::numeric_limits<off_t>::max();
  ~chunk_file() { close(); }
  // False where what HDF5 still held could not be written.
  bool close();
};

// Opens the datasets of the file defined at path, chunks of chunk records;
// growing: its time dimension has no end.
void open_chunks(chunk_file& f, const std::string& path, const std::vector<stored_variable>& vars,
                 std::size_t chunk, bool growing);

// Makes sure bytes more can be written: throws where they cannot, before
// HDF5 tries.
void reserve(chunk_file& f, std::size_t bytes);

// Chunk index of variable var, encoded, written whole.
void write_chunk(chunk_file& f, std::size_t var, std::uint64_t index, const unsigned char* bytes,
                 std::size_t size);

// Completes the file of rows records: its time dimension's length, the root
// group's text attributes (key, value) added, everything written and the
// file closed, the space reserved past its end given back.
void finish_chunks(chunk_file& f, std::uint64_t rows,
                   const std::vector<std::pair<const char*, std::string>>& root_texts);

// HDF5 reports its failures on standard error by itself, for each thread
// that calls it (any worker may deliver): the run reports them, once.
void quiet_hdf5_on_this_thread();

}  // namespace kalvero
