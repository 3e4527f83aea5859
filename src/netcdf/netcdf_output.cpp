#include "netcdf/netcdf_output.hpp"

#include <fcntl.h>
#include <hdf5.h>
#include <isa-l.h>
#include <libdeflate.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "calibration/channel_table.hpp"
#include "common/failure.hpp"
#include "common/version.hpp"
#include "format/time_text.hpp"

namespace kalvero {

namespace {

// The most records of a chunk: 32 KiB of a float64 variable, which deflate
// packs as well as larger ones and a reader inflates in cache.
constexpr std::size_t most_chunk_records = 4096;
// What one chunk of every variable may take, in a slot of the pass.
constexpr std::size_t chunk_row_budget = std::size_t{2} << 20;

run_failure netcdf_failure(const std::string& name, const std::string& reason) {
  run_failure failure(
      format_message("Error writing output file %s: %s\n", name.c_str(), reason.c_str()),
      failure_kind::input_output);
  failure.file = name;
  return failure;
}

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

struct variable {
  std::string name;
  nc_type type = NC_DOUBLE;
  std::size_t element = 8;  // bytes
  bool shuffle = false;     // whole numbers: shuffled before deflate
};

void put_text(int ncid, int varid, const char* key, const std::string& value,
              const std::string& name) {
  check(nc_put_att_text(ncid, varid, key, value.size(), value.c_str()), name);
}

std::string iso(std::int64_t t) {
  char text[32];
  return std::string(text, format_iso_time(text, t));
}

// The layout of the file: time, then each column's variable (or three).
std::vector<variable> variables_of(const netcdf_request& request) {
  std::vector<variable> all;
  for (const netcdf_variable& v : request.layout.variables) {
    const nc_type type = v.is_time ? NC_INT64 : v.counts ? NC_USHORT : NC_DOUBLE;
    all.push_back({v.name, type, v.counts ? std::size_t{2} : 8, v.shuffle});
  }
  return all;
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

// Creates the file with every dimension, variable and attribute, chunks of
// chunk records, for its chunks to be written straight. A failed write
// inside the library leaves it unable to close the file (and its exit
// handler crashing on it): the room for the definition is made sure of
// first, in the file system and within any file size limit. (The library's
// own files in memory lose the variables' order.)
void define_file(const netcdf_request& request, const std::vector<variable>& vars,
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

// Shuffles (where asked) and deflates one chunk's bytes, as the variables'
// filters read them back: zlib's format, which HDF5's deflate takes. Levels
// 1 to 3 by ISA-L's deflate, at twice libdeflate's speed for the same size
// on telemetry; the higher ones, and a chunk ISA-L cannot fit in the room
// given, by libdeflate.
struct chunk_encoder {
  int level = 1;
  libdeflate_compressor* compressor = nullptr;
  std::vector<unsigned char> shuffled;
  std::vector<unsigned char> fast_room;  // ISA-L's, for its level
  explicit chunk_encoder(int level) : level(level) {
    if (level > 0) {
      compressor = libdeflate_alloc_compressor(level);
      if (compressor == nullptr) {
        throw std::bad_alloc();
      }
    }
    static constexpr std::size_t rooms[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                            ISAL_DEF_LVL3_DEFAULT};
    if (level >= 1 && level <= ISAL_DEF_MAX_LEVEL) {
      fast_room.resize(rooms[level]);
    }
  }
  chunk_encoder(const chunk_encoder&) = delete;
  chunk_encoder& operator=(const chunk_encoder&) = delete;
  ~chunk_encoder() {
    if (compressor != nullptr) {
      libdeflate_free_compressor(compressor);
    }
  }
  // raw holds a whole chunk; out room for bound(raw size). Returns the size.
  std::size_t encode(const unsigned char* raw, std::size_t size, std::size_t element, bool shuffle,
                     unsigned char* out) {
    if (level == 0) {
      std::memcpy(out, raw, size);
      return size;
    }
    const unsigned char* from = raw;
    if (shuffle && element > 1) {
      shuffled.resize(size);
      const std::size_t n = size / element;
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t b = 0; b < element; ++b) {
          shuffled[b * n + i] = raw[i * element + b];
        }
      }
      from = shuffled.data();
    }
    if (!fast_room.empty()) {
      isal_zstream stream;
      isal_deflate_stateless_init(&stream);
      stream.gzip_flag = IGZIP_ZLIB;
      stream.level = static_cast<std::uint32_t>(level);
      stream.level_buf = fast_room.data();
      stream.level_buf_size = static_cast<std::uint32_t>(fast_room.size());
      stream.next_in = const_cast<unsigned char*>(from);
      stream.avail_in = static_cast<std::uint32_t>(size);
      stream.next_out = out;
      stream.avail_out = static_cast<std::uint32_t>(bound(size));
      stream.end_of_stream = 1;
      stream.flush = NO_FLUSH;
      if (isal_deflate_stateless(&stream) == COMP_OK) {
        return stream.total_out;
      }
    }
    return libdeflate_zlib_compress(compressor, from, size, out, bound(size));
  }
  std::size_t bound(std::size_t size) const {
    return level == 0 ? size : libdeflate_zlib_compress_bound(compressor, size);
  }
};

// The file's datasets, opened with HDF5 to take whole chunks as they are:
// one thread writes them, in any order.
struct chunk_file {
  hid_t file = H5I_INVALID_HID;
  std::vector<hid_t> datasets;
  std::vector<hsize_t> extents;  // of a time dimension without end
  bool growing = false;
  std::size_t chunk = 0;
  std::string name;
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
  bool close() {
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
};

void open_chunks(chunk_file& f, const std::string& path, const std::vector<variable>& vars,
                 std::size_t chunk, bool growing) {
  f.close();
  f.chunk = chunk;
  f.growing = growing;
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
  for (const variable& v : vars) {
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

// Makes sure bytes more can be written: throws where they cannot, before
// HDF5 tries.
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
  for (const off_t end : {std::min(needed + ahead, f.size_limit), needed}) {
    if (fallocate(f.fd, FALLOC_FL_KEEP_SIZE, f.reserved, end - f.reserved) == 0) {
      f.reserved = end;
      return;
    }
    if (errno != ENOSPC && errno != EDQUOT) {
      // A file system that reserves nothing: its writes are HDF5's to meet.
      f.can_reserve = false;
      return;
    }
  }
  throw netcdf_failure(f.name, std::strerror(errno));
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

// A chunk's records gathered in order, where blocks do not bring it whole.
struct chunk_assembly {
  std::vector<std::vector<unsigned char>> raw;  // per variable, a whole chunk's bytes
  std::uint64_t index = 0;
  std::size_t filled = 0;  // records
};

struct writer_state {
  netcdf_request request;
  std::string name;
  std::vector<variable> vars;
  std::size_t chunk = 0;
  chunk_file file;
  // The pass: each worker's encoder and room, each slot's chunks.
  std::vector<std::unique_ptr<chunk_encoder>> encoders;  // per worker, and the deliverer's last
  std::vector<std::vector<unsigned char>> scratch;       // per worker, a chunk's raw bytes
  struct slot_chunks {
    std::vector<std::vector<unsigned char>> bytes;  // per variable
    std::vector<std::size_t> sizes;
    bool whole = false;  // encoded whole chunks; otherwise the block's raw bytes
    std::uint64_t first = 0;
    std::size_t count = 0;
  };
  std::vector<slot_chunks> slots;
  std::vector<std::uint32_t> block_stamps;  // each slot's block's first
  chunk_assembly pending;
  std::vector<unsigned char> encoded;  // the deliverer's
  std::uint64_t rows = 0;
  bool any_time = false;
  std::int64_t first_time = 0;
  std::int64_t last_time = 0;
};

std::int64_t time_of(std::uint32_t stamp) {
  return static_cast<std::int32_t>(stamp);
}

// A block's counts by channel: each channel's counts in a row, rows
// count_row(count) apart, read from the records a few at a time (rows
// 4 KiB apart would share the cache's sets).
std::size_t count_row(std::size_t count) {
  return count + 32;
}

void counts_by_channel(const writer_state& s, const record_block& block,
                       std::vector<std::uint16_t>& counts) {
  const std::size_t channels = s.request.header->channel_count;
  const std::size_t size = record_size(*s.request.header);
  const std::size_t row = count_row(block.count);
  counts.resize(channels * row);
  constexpr std::size_t together = 32;
  for (std::size_t first = 0; first < block.count; first += together) {
    const std::size_t last = std::min(block.count, first + together);
    for (std::size_t c = 0; c < channels; ++c) {
      std::uint16_t* to = counts.data() + c * row;
      for (std::size_t r = first; r < last; ++r) {
        to[r] = sample_at(block.records + r * size, c);
      }
    }
  }
}

// The raw bytes of variable v over a block's records, into out, from the
// block's counts by channel.
void fill_block(const writer_state& s, std::size_t v, const record_block& block,
                const std::vector<std::uint16_t>& counts, unsigned char* out) {
  if (v == 0) {
    const std::uint16_t interval = s.request.header->interval;
    std::uint32_t stamp = block.stamp;
    for (std::size_t r = 0; r < block.count; ++r, stamp += interval) {
      const std::int64_t t = time_of(stamp);
      std::memcpy(out + 8 * r, &t, 8);
    }
    return;
  }
  const column_sources& sources = s.request.plan->sources;
  const std::uint16_t* column = counts.data() + sources.positions[v - 1] * count_row(block.count);
  if (sources.raw) {
    std::memcpy(out, column, 2 * block.count);
    return;
  }
  thread_local std::vector<double> values;
  values.resize(block.count);
  calibrate_counts(sources.coefficients[v - 1], column, block.count, values.data());
  std::memcpy(out, values.data(), 8 * block.count);
}

// The gathered chunk, encoded and written, and emptied (the rest of a last
// chunk stays as zeros).
void write_pending(writer_state& s) {
  if (s.pending.filled == 0) {
    return;
  }
  chunk_encoder& encoder = *s.encoders.back();
  for (std::size_t v = 0; v < s.vars.size(); ++v) {
    std::vector<unsigned char>& raw = s.pending.raw[v];
    s.encoded.resize(encoder.bound(raw.size()));
    const std::size_t size = encoder.encode(raw.data(), raw.size(), s.vars[v].element,
                                            s.vars[v].shuffle, s.encoded.data());
    write_chunk(s.file, v, s.pending.index, s.encoded.data(), size);
    std::fill(raw.begin(), raw.end(), 0);
  }
  s.pending.filled = 0;
}

// Records first..first+count, in order, gathered into their chunks: raw per
// variable.
void gather(writer_state& s, std::uint64_t first, std::size_t count,
            const std::vector<const unsigned char*>& raw) {
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t record = first + done;
    const std::uint64_t index = record / s.chunk;
    if (s.pending.filled > 0 && index != s.pending.index) {
      write_pending(s);
    }
    s.pending.index = index;
    const std::size_t at = static_cast<std::size_t>(record % s.chunk);
    const std::size_t take = std::min(count - done, s.chunk - at);
    for (std::size_t v = 0; v < s.vars.size(); ++v) {
      const std::size_t element = s.vars[v].element;
      std::memcpy(s.pending.raw[v].data() + at * element, raw[v] + done * element, take * element);
    }
    s.pending.filled = at + take;
    done += take;
    if (s.pending.filled == s.chunk) {
      write_pending(s);
    }
  }
}

// The first and last time written, for the file's coverage.
void note_times(writer_state& s, std::int64_t first, std::int64_t last) {
  if (!s.any_time) {
    s.first_time = first;
    s.any_time = true;
  }
  s.last_time = last;
}

void start_pending(writer_state& s) {
  s.pending = {};
  for (const variable& v : s.vars) {
    s.pending.raw.emplace_back(s.chunk * v.element, 0);
  }
}

}  // namespace

void prepare_netcdf_program() {
  H5dont_atexit();
}

void prepare_netcdf_module() {
  nc_initialize();
}

namespace {

// HDF5 reports its failures on standard error by itself, for each thread
// that calls it (any worker may deliver): the run reports them, once.
void quiet_hdf5_on_this_thread() {
  thread_local bool quiet = false;
  if (!quiet) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

}  // namespace

netcdf_writer make_netcdf_writer(const netcdf_request& request, const std::string& name) {
  quiet_hdf5_on_this_thread();
  auto state = std::make_shared<writer_state>();
  state->request = request;
  state->name = name;
  state->file.name = name;
  state->vars = variables_of(request);
  netcdf_writer writer;
  // A file of no record known has a time dimension without end, as a
  // stream's: a chunk may not be longer than a fixed dimension.
  const bool growing = request.rows <= 0;
  if (request.every > 0) {
    // The samples come one at a time: gathered a chunk at a time here.
    state->chunk = most_chunk_records;
    define_file(request, state->vars, state->chunk, name);
    open_chunks(state->file, request.path, state->vars, state->chunk, growing);
    state->encoders.push_back(std::make_unique<chunk_encoder>(request.level));
    start_pending(*state);
    writer.each_interval = [state](const interval_sample& sample) {
      writer_state& s = *state;
      std::vector<unsigned char> bytes(8 * s.vars.size());
      std::memcpy(bytes.data(), &sample.start, 8);
      for (std::size_t c = 0; c < sample.cells.size(); ++c) {
        const sample_cell& cell = sample.cells[c];
        const double values[] = {cell.min, cell_mean(cell, sample.records), cell.max};
        std::memcpy(bytes.data() + 8 * (1 + 3 * c), values, sizeof values);
      }
      std::vector<const unsigned char*> raw;
      for (std::size_t v = 0; v < s.vars.size(); ++v) {
        raw.push_back(bytes.data() + 8 * v);
      }
      gather(s, s.rows, 1, raw);
      note_times(s, sample.start, sample.start);
      ++s.rows;
      return true;
    };
  } else {
    block_consumer& rows = writer.rows;
    std::size_t per_record = 0;
    for (const variable& v : state->vars) {
      per_record += v.element;
    }
    // Blocks of whole chunks, each compressed on its worker: a chunk of every
    // variable within its budget in a slot.
    const std::size_t chunk_records = std::bit_floor(
        std::clamp<std::size_t>(chunk_row_budget / per_record, 1, most_chunk_records));
    rows.block_bytes = chunk_records * std::max<std::size_t>(record_size(*request.header), 1);
    rows.power_of_two_blocks = true;
    rows.parallel_bytes = std::uint64_t{1} << 20;
    rows.worker_bytes = std::uint64_t{1} << 20;
    // The chunk is the engine's block: defined once the pass has begun.
    rows.start = [state, growing](const engine_choice& choice, std::size_t slots) {
      writer_state& s = *state;
      s.chunk = choice.block_records;
      define_file(s.request, s.vars, s.chunk, s.name);
      open_chunks(s.file, s.request.path, s.vars, s.chunk, growing);
      s.encoders.clear();
      for (std::size_t w = 0; w <= choice.workers; ++w) {
        s.encoders.push_back(std::make_unique<chunk_encoder>(s.request.level));
      }
      s.scratch.assign(choice.workers, std::vector<unsigned char>(8 * s.chunk));
      s.slots.assign(slots, {});
      for (auto& slot : s.slots) {
        for (const variable& v : s.vars) {
          const std::size_t raw = s.chunk * v.element;
          slot.bytes.emplace_back(std::max(raw, s.encoders.front()->bound(raw)));
        }
        slot.sizes.assign(s.vars.size(), 0);
      }
      s.block_stamps.assign(slots, 0);
      s.rows = 0;
      start_pending(s);
    };
    rows.process = [state](const record_block& block, std::size_t slot, std::size_t worker) {
      writer_state& s = *state;
      auto& out = s.slots[slot];
      out.first = block.first;
      out.count = block.count;
      s.block_stamps[slot] = block.stamp;
      // A chunk is whole when it starts a chunk and fills it, or ends the
      // records of a fixed dimension (the rest of that last chunk zeros).
      const bool last_of_fixed = !s.file.growing && block.first + block.count ==
                                                        static_cast<std::uint64_t>(s.request.rows);
      out.whole = block.first % s.chunk == 0 && (block.count == s.chunk || last_of_fixed);
      thread_local std::vector<std::uint16_t> counts;
      counts_by_channel(s, block, counts);
      for (std::size_t v = 0; v < s.vars.size(); ++v) {
        const std::size_t element = s.vars[v].element;
        if (!out.whole) {
          fill_block(s, v, block, counts, out.bytes[v].data());
          out.sizes[v] = block.count * element;
          continue;
        }
        std::vector<unsigned char>& raw = s.scratch[worker];
        fill_block(s, v, block, counts, raw.data());
        std::fill(raw.begin() + static_cast<std::ptrdiff_t>(block.count * element),
                  raw.begin() + static_cast<std::ptrdiff_t>(s.chunk * element), 0);
        out.sizes[v] = s.encoders[worker]->encode(raw.data(), s.chunk * element, element,
                                                  s.vars[v].shuffle, out.bytes[v].data());
      }
    };
    rows.deliver = [state](std::size_t slot) {
      quiet_hdf5_on_this_thread();
      writer_state& s = *state;
      auto& in = s.slots[slot];
      if (in.whole) {
        for (std::size_t v = 0; v < s.vars.size(); ++v) {
          write_chunk(s.file, v, in.first / s.chunk, in.bytes[v].data(), in.sizes[v]);
        }
      } else {
        std::vector<const unsigned char*> raw;
        for (const auto& bytes : in.bytes) {
          raw.push_back(bytes.data());
        }
        gather(s, in.first, in.count, raw);
      }
      if (in.count > 0) {
        std::int64_t first = 0;
        std::int64_t last = 0;
        const std::vector<unsigned char>& times = in.bytes[0];
        if (in.whole) {
          // The stamps follow by the interval from the block's first.
          const std::uint16_t interval = s.request.header->interval;
          first = time_of(s.block_stamps[slot]);
          last =
              time_of(s.block_stamps[slot] + static_cast<std::uint32_t>(in.count - 1) * interval);
        } else {
          std::memcpy(&first, times.data(), 8);
          std::memcpy(&last, times.data() + 8 * (in.count - 1), 8);
        }
        note_times(s, first, last);
      }
      s.rows = std::max<std::uint64_t>(s.rows, in.first + in.count);
      return true;
    };
  }
  writer.finish = [state]() {
    quiet_hdf5_on_this_thread();
    writer_state& s = *state;
    if (s.chunk == 0) {
      // No pass was made (no record to read): the file, defined, holds none.
      s.chunk = 1;
      define_file(s.request, s.vars, s.chunk, s.name);
      return;
    }
    if (!s.file.growing && s.rows != static_cast<std::uint64_t>(s.request.rows)) {
      throw netcdf_failure(s.name, "the records read are fewer than the file was made for");
    }
    write_pending(s);
    reserve(s.file, 0);
    end_extents(s.file, s.rows);
    errno = 0;
    bool written = true;
    if (s.any_time) {
      written = put_root_text(s.file.file, "time_coverage_start", iso(s.first_time)) &&
                put_root_text(s.file.file, "time_coverage_end", iso(s.last_time));
    }
    // What HDF5 holds is written before the file is closed: a failure here
    // leaves a file that can still be given up.
    written = written && H5Fflush(s.file.file, H5F_SCOPE_LOCAL) >= 0;
    const bool reserved = s.file.reserved > 0;
    if (!written || !s.file.close()) {
      throw netcdf_failure(s.name, write_reason("its last blocks cannot be written"));
    }
    if (reserved) {
      give_back_reserved(s.request.path);
    }
  };
  return writer;
}

}  // namespace kalvero
