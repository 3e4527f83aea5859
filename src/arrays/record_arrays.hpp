#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "pipeline/block_operators.hpp"
#include "pipeline/record_pipeline.hpp"
#include "plan/column_plan.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// Leaves new elements uninitialised: every one is written once, by the thread
// that reads its record, so zeroing them first would only cost time. Large
// arrays are mapped with huge pages where the system allows: a page fault
// for every 4 KiB of hundreds of megabytes would cost more than filling them.
template <typename element>
struct uninitialised_allocator : std::allocator<element> {
  static constexpr std::size_t mapped_bytes = std::size_t{4} << 20;
  template <typename to>
  struct rebind {
    using other = uninitialised_allocator<to>;
  };
  uninitialised_allocator() = default;
  template <typename from>
  uninitialised_allocator(const uninitialised_allocator<from>&) {}
  element* allocate(std::size_t count) {
    if (count * sizeof(element) < mapped_bytes) {
      return std::allocator<element>::allocate(count);
    }
    void* memory = mmap(nullptr, count * sizeof(element), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      throw std::bad_alloc();
    }
    madvise(memory, count * sizeof(element), MADV_HUGEPAGE);
    return static_cast<element*>(memory);
  }
  void deallocate(element* memory, std::size_t count) {
    if (count * sizeof(element) < mapped_bytes) {
      std::allocator<element>::deallocate(memory, count);
    } else {
      munmap(memory, count * sizeof(element));
    }
  }
  template <typename value>
  void construct(value* place) {
    ::new (static_cast<void*>(place)) value;
  }
  template <typename value, typename... arguments>
  void construct(value* place, arguments&&... values) {
    ::new (static_cast<void*>(place)) value(std::forward<arguments>(values)...);
  }
};

template <typename element>
using array_of = std::vector<element, uninitialised_allocator<element>>;

// The records as numbers instead of text: what the CSV's rows print, each
// value the same double that the CSV formats.
struct record_arrays {
  array_of<std::int64_t> time;     // the first column, as printed
  array_of<double> values;         // records x columns, row by row
  array_of<std::uint16_t> counts;  // the same, as raw counts, when the plan asks for them
  std::size_t columns = 0;
};

// The consumer that stores the records into arrays: where the rows are
// known ahead each worker stores its blocks straight into their place;
// otherwise (a stream) they are stored as they are delivered. The values are
// the operator stage's where there is one (it goes before the consumer),
// else calibrated here; the counts the records' under --raw. arrays and stage
// must outlive the reading.
block_consumer make_array_consumer(const column_plan& plan, const wod_header& header,
                                   long long known_rows, record_arrays& arrays,
                                   const operator_stage* stage);

// Cuts the arrays to the rows delivered (a read error or a cancel may have
// ended them early).
void finish_arrays(record_arrays& arrays, std::uint64_t rows);

}  // namespace kalvero
