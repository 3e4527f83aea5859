// Preloaded into a run of kalvero by the resource-limit tests.
//
// Allocations: every
// allocation from the KALVERO_FAIL_ALLOCATION-th on (counted from 1) fails as
// an exhausted heap does. With KALVERO_COUNT_ALLOCATIONS naming a file, the
// number of allocations made is written there when the process ends. Counting
// starts when the command line is read: what the C++ runtime allocates before
// main (its reserve for throwing when memory is out) is not the program's.
//
// A file cut short: with KALVERO_SHRINK_TO=N, the first pread cuts the file it
// reads to N bytes first, as another program would while the run reads it.
//
// Reads: with KALVERO_FAIL_READ_AT=N, an fread or pread (which read the
// records) that reaches byte N of its file delivers the bytes before it and
// then fails as a bad disk does, with EIO. With KALVERO_COUNT_READS naming a
// file, "BYTES LOWEST END" is written there when the process ends: the bytes
// fread and pread delivered in all, the lowest offset read, and the end of
// the highest read.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_long allocations;
static atomic_llong bytes_read;
static atomic_llong lowest_read = LLONG_MAX;
static atomic_llong highest_read = -1;
static atomic_int armed;
static long fail_from = -1;  // -1: not read yet; 0: never

int getopt_long(int argc, char* const argv[], const char* short_options,
                const struct option* long_options, int* index) {
  typedef int getopt_long_function(int, char* const[], const char*, const struct option*, int*);
  static getopt_long_function* real;
  if (real == NULL) {
    *(void**)(&real) = dlsym(RTLD_NEXT, "getopt_long");
  }
  atomic_store(&armed, 1);
  return real(argc, argv, short_options, long_options, index);
}

static long long fail_at = -2;  // -2: not read yet; -1: never

static long long failing_offset(void) {
  if (fail_at == -2) {
    const char* text = getenv("KALVERO_FAIL_READ_AT");
    fail_at = text != NULL ? strtoll(text, NULL, 10) : -1;
  }
  return fail_at;
}

// The span [offset, offset + got) was read: counted, and its ends kept.
static void note_read(long long offset, long long got) {
  if (got <= 0) {
    return;
  }
  atomic_fetch_add(&bytes_read, got);
  long long low = atomic_load(&lowest_read);
  while (offset < low && !atomic_compare_exchange_weak(&lowest_read, &low, offset)) {
  }
  long long high = atomic_load(&highest_read);
  while (offset + got > high && !atomic_compare_exchange_weak(&highest_read, &high, offset + got)) {
  }
}

// How many of wanted bytes from offset may be read before the bad byte.
static size_t allowed_from(long long offset, size_t wanted, int* fails) {
  const long long bad = failing_offset();
  *fails = bad >= 0 && offset >= 0 && offset + (long long)wanted > bad;
  if (!*fails) {
    return wanted;
  }
  return offset >= bad ? 0 : (size_t)(bad - offset);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  typedef size_t fread_function(void*, size_t, size_t, FILE*);
  static fread_function* real;
  if (real == NULL) {
    *(void**)(&real) = dlsym(RTLD_NEXT, "fread");
  }
  if (size == 0) {
    return real(buffer, size, count, stream);
  }
  const long long offset = ftello(stream);
  int fails = 0;
  const size_t wanted = size * count;
  const size_t allowed = allowed_from(offset, wanted, &fails);
  const size_t got = real(buffer, 1, allowed, stream);
  note_read(offset, (long long)got);
  if (fails && got == allowed) {
    stream->_flags |= _IO_ERR_SEEN;
    errno = EIO;
  }
  return got / size;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  typedef ssize_t pread_function(int, void*, size_t, off_t);
  static pread_function* real;
  if (real == NULL) {
    *(void**)(&real) = dlsym(RTLD_NEXT, "pread");
  }
  static atomic_int shrunk;
  const char* shrink = getenv("KALVERO_SHRINK_TO");
  if (shrink != NULL && atomic_exchange(&shrunk, 1) == 0) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (truncate(path, strtoll(shrink, NULL, 10)) != 0) {
      abort();
    }
  }
  int fails = 0;
  const size_t allowed = allowed_from((long long)offset, count, &fails);
  if (fails && allowed == 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = real(fd, buffer, allowed, offset);
  note_read((long long)offset, (long long)got);
  return got;
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return pread(fd, buffer, count, offset);
}

static int must_fail(void) {
  if (!atomic_load(&armed)) {
    return 0;
  }
  if (fail_from < 0) {
    // getenv allocates nothing.
    const char* text = getenv("KALVERO_FAIL_ALLOCATION");
    fail_from = text != NULL ? strtol(text, NULL, 10) : 0;
  }
  const long number = atomic_fetch_add(&allocations, 1) + 1;
  if (fail_from > 0 && number >= fail_from) {
    errno = ENOMEM;
    return 1;
  }
  return 0;
}

void* malloc(size_t size) {
  return must_fail() ? NULL : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  return must_fail() ? NULL : __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  return must_fail() ? NULL : __libc_realloc(pointer, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return must_fail() ? NULL : __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  return must_fail() ? NULL : __libc_memalign(alignment, size);
}

int posix_memalign(void** pointer, size_t alignment, size_t size) {
  if (must_fail()) {
    return ENOMEM;
  }
  *pointer = __libc_memalign(alignment, size);
  return *pointer != NULL ? 0 : ENOMEM;
}

static void write_counts(const char* variable, long long count, long long low, long long high) {
  const char* path = getenv(variable);
  if (path == NULL) {
    return;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return;
  }
  char text[80];
  const int length = low < 0 ? snprintf(text, sizeof text, "%lld\n", count)
                             : snprintf(text, sizeof text, "%lld %lld %lld\n", count, low, high);
  if (length > 0 && write(fd, text, (size_t)length) < 0) {
    // nothing to be done: the test sees no count
  }
  close(fd);
}

__attribute__((destructor)) static void report_counts(void) {
  write_counts("KALVERO_COUNT_ALLOCATIONS", atomic_load(&allocations), -1, -1);
  const long long low = atomic_load(&lowest_read);
  write_counts("KALVERO_COUNT_READS", atomic_load(&bytes_read), low == LLONG_MAX ? 0 : low,
               atomic_load(&highest_read));
}
