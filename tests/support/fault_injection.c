// Preloaded into a run of kalvero by the resource-limit tests.
//
// Allocations: every
// allocation from the KALVERO_FAIL_ALLOCATION-th on (counted from 1) fails as
// an exhausted heap does. With KALVERO_COUNT_ALLOCATIONS naming a file, the
// number of allocations made is written there when the process ends. Counting
// starts when the command line is read: what the C++ runtime allocates before
// main (its reserve for throwing when memory is out) is not the program's.
//
// Reads: with KALVERO_FAIL_READ_AFTER=N, fread (which reads the records)
// delivers N bytes in all and then fails as a bad disk does, with EIO. With
// KALVERO_COUNT_READS naming a file, the bytes fread delivered in all are
// written there when the process ends.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <fcntl.h>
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

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  typedef size_t fread_function(void*, size_t, size_t, FILE*);
  static fread_function* real;
  static long long remaining = -2;  // -2: not read yet; -1: no limit
  if (real == NULL) {
    *(void**)(&real) = dlsym(RTLD_NEXT, "fread");
    const char* text = getenv("KALVERO_FAIL_READ_AFTER");
    remaining = text != NULL ? strtoll(text, NULL, 10) : -1;
  }
  if (remaining < 0 || size == 0) {
    const size_t got = real(buffer, size, count, stream);
    atomic_fetch_add(&bytes_read, (long long)(got * size));
    return got;
  }
  const size_t wanted = size * count;
  const size_t allowed = wanted < (size_t)remaining ? wanted : (size_t)remaining;
  const size_t got = real(buffer, 1, allowed, stream);
  remaining -= (long long)got;
  if (got == allowed && allowed < wanted) {
    stream->_flags |= _IO_ERR_SEEN;
    errno = EIO;
  }
  return got / size;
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

static void write_count(const char* variable, long long count) {
  const char* path = getenv(variable);
  if (path == NULL) {
    return;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return;
  }
  char text[32];
  const int length = snprintf(text, sizeof text, "%lld\n", count);
  if (length > 0 && write(fd, text, (size_t)length) < 0) {
    // nothing to be done: the test sees no count
  }
  close(fd);
}

__attribute__((destructor)) static void report_counts(void) {
  write_count("KALVERO_COUNT_ALLOCATIONS", atomic_load(&allocations));
  write_count("KALVERO_COUNT_READS", atomic_load(&bytes_read));
}
