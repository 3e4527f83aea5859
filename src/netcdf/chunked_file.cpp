#include "netcdf/chunked_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "output/file_space.hpp"

namespace kalvero {

run_failure netcdf_failure(const std::string& name, const std::string& reason) {
  run_failure failure(
      format_message("Error writing output file %s: %s\n", name.c_str(), reason.c_str()),
      failure_kind::input_output);
  failure.file = name;
  return failure;
}

namespace {

// The reason of a failed write, where errno holds one (HDF5 keeps it).
std::string write_reason(const char* otherwise) {
  const int error = errno;
  const bool of_write =
      error == ENOSPC || error == EFBIG || error == EDQUOT || error == EIO || error == EROFS;
  return of_write ? std::strerror(error) : otherwise;
}

// A netCDF call that must succeed.
void check(int status, const std::string& name) {
  if (status != NC_NOERR) {
    throw netcdf_failure(name, nc_strerror(status));
  }
}

void put_text(int ncid, int varid, const char* key, const std::string& value,
              const std::string& name) {
  check(nc_put_att_text(ncid, varid, key, value.size(), value.c_str()), name);
}

void put_attribute(int ncid, int varid, const netcdf_attribute& a, const std::string& name) {
  switch (a.type) {
    case netcdf_attribute::kind::text:
      put_text(ncid, varid, a.key.c_str(), a.text, name);
      return;
    case netcdf_attribute::kind::int32: {
      const int value = static_cast<int>(a.whole);
      check(nc_put_att_int(ncid, varid, a.key.c_str(), NC_INT, 1, &value), name);
      return;
    }
    case netcdf_attribute::kind::int64:
      check(nc_put_att_longlong(ncid, varid, a.key.c_str(), NC_INT64, 1, &a.whole), name);
      return;
    case netcdf_attribute::kind::float64:
      check(nc_put_att_double(ncid, varid, a.key.c_str(), NC_DOUBLE, a.numbers.size(),
                              a.numbers.data()),
            name);
      return;
  }
}

// The most bytes an attribute takes in the file: its message's header,
// name and type, and its value twice over.
std::uint64_t attribute_room(const netcdf_attribute& a) {
  const std::size_t value = a.type == netcdf_attribute::kind::text      ? a.text.size()
                            : a.type == netcdf_attribute::kind::float64 ? 8 * a.numbers.size()
                                                                        : 8;
  return 256 + 2 * (a.key.size() + value);
}

// The most bytes the definition takes: the superblock and root group, then
// each variable's header (its dimension's references, chunking, filters)
// and attributes. Files of 4 to 766 variables take a third of it or less.
std::uint64_t definition_room(const netcdf_layout& layout) {
  std::uint64_t room = std::uint64_t{64} << 10;
  for (const netcdf_variable& v : layout.variables) {
    room += std::uint64_t{2} << 10;
    for (const netcdf_attribute& a : v.attributes) {
      room += attribute_room(a);
    }
  }
  for (const netcdf_attribute& a : layout.globals) {
    room += attribute_room(a);
  }
  return room;
}

// A text attribute of the root group as the library writes one (a fixed
// string of its length, in a scalar): added once the chunks are written.
bool put_root_text(hid_t file, const char* key, const std::string& value) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  const hid_t space = H5Screate(H5S_SCALAR);
  bool written = type >= 0 && space >= 0 &&
                 H5Tset_size(type, std::max<std::size_t>(value.size(), 1)) >= 0 &&
                 H5Tset_strpad(type, H5T_STR_NULLTERM) >= 0;
  hid_t attribute = H5I_INVALID_HID;
  if (written) {
    attribute = H5Acreate2(file, key, type, space, H5P_DEFAULT, H5P_DEFAULT);
    written = attribute >= 0 && H5Awrite(attribute, type, value.c_str()) >= 0;
  }
  if (attribute >= 0) {
    written = H5Aclose(attribute) >= 0 && written;
  }
  if (space >= 0) {
    H5Sclose(space);
  }
  if (type >= 0) {
    H5Tclose(type);
  }
  return written;
}

// The blocks reserved past the file's end, given back: a file cut shorter
// loses them, so it is made a byte longer first.
void give_back_reserved(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat status {};
  if (fd >= 0 && fstat(fd, &status) == 0 && ftruncate(fd, status.st_size + 1) == 0) {
    [[maybe_unused]] const int cut = ftruncate(fd, status.st_size);
  }
  if (fd >= 0) {
    close(fd);
  }
}

// The most HDF5 may add to the file besides the chunks, at one chunk's
// write or at the end (the chunks' index, the headers' new lengths, the
// coverage): a chunk's write adds up to 4 KiB, the end up to 120 bytes a
// variable.
off_t metadata_room(std::size_t variables) {
  return (off_t{64} << 10) + static_cast<off_t>(variables) * (off_t{1} << 10);
}

// How far past what is needed the space is taken, so that a long file is
// reserved in a few calls: as much again as the file holds, up to 16 MiB.
constexpr off_t most_reserved_ahead = off_t{16} << 20;

// The last extent of every variable of a time dimension without end.
void end_extents(chunk_file& f, std::uint64_t rows) {
  if (!f.growing) {
    return;
  }
  for (std::size_t v = 0; v < f.datasets.size(); ++v) {
    hsize_t size = rows;
    if (H5Dset_extent(f.datasets[v], &size) < 0) {
      throw netcdf_failure(f.name, "cannot set the length of its time dimension");
    }
  }
}

}  // namespace

std::vector<stored_variable> variables_of(const netcdf_request& request) {
  std::vector<stored_variable> all;
  for (const netcdf_variable& v : request.layout.variables) {
    const nc_type type = v.is_time ? NC_INT64 : v.counts ? NC_USHORT : NC_DOUBLE;
    all.push_back({v.name, type, v.counts ? std::size_t{2} : 8, v.shuffle});
  }
  return all;
}

// A failed write inside the library leaves it unable to close the file (and
// its exit handler crashing on it): the room for the definition is made sure
// of first, in the file system and within any file size limit. (The
// library's own files in memory lose the variables' order.)
void define_file(const netcdf_request& request, const std::vector<stored_variable>& vars,
                 std::size_t chunk, const std::string& name) {
  const std::uint64_t needed = definition_room(request.layout);
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < needed) {
    throw netcdf_failure(name, std::strerror(EFBIG));
  }
  const std::size_t slash = request.path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : request.path.substr(0, slash + 1);
  struct statvfs space {};
  if (statvfs(folder.c_str(), &space) == 0 && space.f_bsize > 0 &&
      static_cast<std::uint64_t>(space.f_bavail) < needed / space.f_bsize + 1) {
    throw netcdf_failure(name, std::strerror(ENOSPC));
  }
  int ncid = -1;
  check(nc_create(request.path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), name);
  struct closer {
    int id;
    ~closer() {
      if (id >= 0) {
        nc_abort(id);
      }
    }
  } closing{ncid};
  int dim = -1;
  check(nc_def_dim(ncid, "time",
                   request.rows < 0 ? NC_UNLIMITED : static_cast<std::size_t>(request.rows), &dim),
        name);
  for (std::size_t v = 0; v < vars.size(); ++v) {
    int varid = -1;
    check(nc_def_var(ncid, vars[v].name.c_str(), vars[v].type, 1, &dim, &varid), name);
    check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, &chunk), name);
    if (request.level > 0) {
      check(nc_def_var_deflate(ncid, varid, vars[v].shuffle ? 1 : 0, 1, request.level), name);
    }
    // No value is a fill value: a count of 65535 is a count.
    check(nc_def_var_fill(ncid, varid, NC_NOFILL, nullptr), name);
    for (const netcdf_attribute& attribute : request.layout.variables[v].attributes) {
      put_attribute(ncid, varid, attribute, name);
    }
  }
  for (const netcdf_attribute& attribute : request.layout.globals) {
    put_attribute(ncid, NC_GLOBAL, attribute, name);
  }
  check(nc_enddef(ncid), name);
  closing.id = -1;
  check(nc_close(ncid), name);
}

bool chunk_file::close() {
  bool closed = true;
  for (const hid_t d : datasets) {
    closed = H5Dclose(d) >= 0 && closed;
  }
  datasets.clear();
  if (file != H5I_INVALID_HID) {
    closed = H5Fclose(file) >= 0 && closed;
    file = H5I_INVALID_HID;
  }
  return closed;
}

void open_chunks(chunk_file& f, const std::string& path, const std::vector<stored_variable>& vars,
                 std::size_t chunk, bool growing) {
  f.close();
  f.chunk = chunk;
  f.growing = growing;
  f.path = path;
  // HDF5's cache of the file's own structures (the chunks' index grows
  // with the file) held to a few MB: memory stays bounded whatever the
  // length, and the index is written at its end, where the next chunk goes.
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  H5AC_cache_config_t cache{};
  cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
  if (access >= 0 && H5Pget_mdc_config(access, &cache) >= 0) {
    cache.set_initial_size = true;
    cache.initial_size = std::size_t{1} << 20;
    cache.min_size = std::size_t{1} << 20;
    cache.max_size = std::size_t{4} << 20;
    H5Pset_mdc_config(access, &cache);
  }
  f.file = H5Fopen(path.c_str(), H5F_ACC_RDWR, access >= 0 ? access : H5P_DEFAULT);
  if (access >= 0) {
    H5Pclose(access);
  }
  if (f.file == H5I_INVALID_HID) {
    throw netcdf_failure(f.name, "cannot open its datasets");
  }
  for (const stored_variable& v : vars) {
    const hid_t d = H5Dopen2(f.file, v.name.c_str(), H5P_DEFAULT);
    if (d == H5I_INVALID_HID) {
      throw netcdf_failure(f.name, "cannot open the variable " + v.name);
    }
    f.datasets.push_back(d);
  }
  f.extents.assign(vars.size(), 0);
  void* handle = nullptr;
  if (H5Fget_vfd_handle(f.file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    throw netcdf_failure(f.name, "cannot open its datasets");
  }
  f.fd = *static_cast<int*>(handle);
  f.reserved = 0;
  f.can_reserve = true;
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f.size_limit =
        static_cast<off_t>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<off_t>::max()));
  }
}

void reserve(chunk_file& f, std::size_t bytes) {
  hsize_t size = 0;
  if (H5Fget_filesize(f.file, &size) < 0) {
    throw netcdf_failure(f.name, "cannot learn its size");
  }
  const off_t needed = static_cast<off_t>(size + bytes) + metadata_room(f.datasets.size());
  if (needed > f.size_limit) {
    throw netcdf_failure(f.name, std::strerror(EFBIG));
  }
  if (!f.can_reserve || needed <= f.reserved) {
    return;
  }
  const off_t ahead = std::min(static_cast<off_t>(size), most_reserved_ahead);
  const space_reserved taken =
      reserve_file_space(f.fd, static_cast<std::uint64_t>(f.reserved),
                         {static_cast<std::uint64_t>(std::min(needed + ahead, f.size_limit)),
                          static_cast<std::uint64_t>(needed)});
  if (taken.error == 0) {
    f.reserved = static_cast<off_t>(taken.end);
    return;
  }
  if (!short_of_room(taken.error)) {
    // A file system that reserves nothing: its writes are HDF5's to meet.
    f.can_reserve = false;
    return;
  }
  throw netcdf_failure(f.name, std::strerror(taken.error));
}

void write_chunk(chunk_file& f, std::size_t var, std::uint64_t index, const unsigned char* bytes,
                 std::size_t size) {
  const hsize_t offset = index * f.chunk;
  reserve(f, size);
  if (f.growing && offset + f.chunk > f.extents[var]) {
    f.extents[var] = offset + f.chunk;
    if (H5Dset_extent(f.datasets[var], &f.extents[var]) < 0) {
      throw netcdf_failure(f.name, "cannot extend its time dimension");
    }
  }
  errno = 0;
  if (H5Dwrite_chunk(f.datasets[var], H5P_DEFAULT, 0, &offset, size, bytes) < 0) {
    throw netcdf_failure(f.name, write_reason("a chunk cannot be written"));
  }
}

void finish_chunks(chunk_file& f, std::uint64_t rows,
                   const std::vector<std::pair<const char*, std::string>>& root_texts) {
  reserve(f, 0);
  end_extents(f, rows);
  errno = 0;
  bool written = true;
  for (const auto& [key, value] : root_texts) {
    written = written && put_root_text(f.file, key, value);
  }
  // What HDF5 holds is written before the file is closed: a failure here
  // leaves a file that can still be given up.
  written = written && H5Fflush(f.file, H5F_SCOPE_LOCAL) >= 0;
  const bool reserved = f.reserved > 0;
  if (!written || !f.close()) {
    throw netcdf_failure(f.name, write_reason("its last blocks cannot be written"));
  }
  if (reserved) {
    give_back_reserved(f.path);
  }
}

void quiet_hdf5_on_this_thread() {
  thread_local bool quiet = false;
  if (!quiet) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

void prepare_netcdf_program() {
  H5dont_atexit();
}

void prepare_netcdf_module() {
  nc_initialize();
}

}  // namespace kalvero
