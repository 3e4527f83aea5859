#include "format/value_formatter.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "calibration/channel_table.hpp"
#include "format/fixed_format.hpp"

namespace kalvero {

namespace {

// One table of 65536 slots (1 MiB) for each distinct polynomial, the raw
// counts' first, up to this many; the polynomials beyond are formatted every time.
constexpr std::size_t max_cached_tables = 21;
constexpr std::size_t slots_per_table = 65536;
constexpr long long rows_for_tables_filled_as_met = 2048;
constexpr long long rows_for_tables_filled_in_advance = 65536;

bool is_identity(const std::array<double, 6>& c) {
  return c[0] == 0.0 && c[1] == 1.0 && c[2] == 0.0 && c[3] == 0.0 && c[4] == 0.0 && c[5] == 0.0;
}

// Bit for bit: -0.0 and 0.0 print differently in places.
bool same_polynomial(const std::array<double, 6>& a, const std::array<double, 6>& b) {
  for (std::size_t k = 0; k < 6; ++k) {
    if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) {
      return false;
    }
  }
  return true;
}

cache_memory map_cache(std::size_t tables) {
  // Whole huge pages on a huge page's boundary, so that every table can be on them.
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  const std::size_t size =
      (tables * slots_per_table * sizeof(cached_text) + huge_page - 1) / huge_page * huge_page;
  const std::size_t reserved = size + huge_page;
  void* memory =
      mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return cache_memory(nullptr, cache_unmapper{0});  // every value is formatted every time
  }
  char* const start = static_cast<char*>(memory);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + ((huge_page - address % huge_page) % huge_page);
  if (aligned > start) {
    munmap(start, static_cast<std::size_t>(aligned - start));
  }
  munmap(aligned + size, static_cast<std::size_t>(start + reserved - (aligned + size)));
  // Uniform counts read the tables at random; where transparent huge pages are
  // enabled for advised memory, this spares TLB misses. Elsewhere it does nothing.
  madvise(aligned, size, MADV_HUGEPAGE);
  return cache_memory(reinterpret_cast<cached_text*>(aligned), cache_unmapper{size});
}

void store_text(cached_text& slot, const char* text, std::size_t length) {
  if (length > sizeof slot.text) {
    slot.length = too_long_for_slot;
    return;
  }
  std::memcpy(slot.text, text, sizeof slot.text);  // one fixed-size copy
  slot.length = static_cast<unsigned char>(length);
}

}  // namespace

void fill_slot(cached_text& slot, const channel_format& format, std::uint16_t raw) {
  char text[max_fixed6_length];
  store_text(slot, text, static_cast<std::size_t>(format_directly(format, text, raw) - text));
}

char* format_directly(const channel_format& format, char* out, std::uint16_t raw) {
  if (format.count_text) {
    return format_decimal(out, std::uint64_t{raw});
  }
  return format_fixed6(out, evaluate_calibration(format.coefficients, raw));
}

void cache_unmapper::operator()(cached_text* texts) const {
  munmap(texts, size);
}

bool text_tables_pay(long long rows, bool filled_in_advance) {
  return rows >=
         (filled_in_advance ? rows_for_tables_filled_in_advance : rows_for_tables_filled_as_met);
}

value_formatter make_value_formatter(const std::vector<column_value>& columns) {
  value_formatter formatter;
  for (const column_value& column : columns) {
    std::size_t f = 0;
    // Raw counts print alike whatever the coefficients.
    while (f < formatter.formats.size() &&
           (formatter.formats[f].count_text != column.count_text ||
            (!column.count_text &&
             !same_polynomial(formatter.formats[f].coefficients, column.coefficients)))) {
      ++f;
    }
    if (f == formatter.formats.size()) {
      formatter.formats.push_back({column.coefficients, column.count_text, nullptr});
    }
    formatter.columns.push_back(f);
  }
  return formatter;
}

void attach_text_tables(value_formatter& formatter) {
  const std::size_t tables = std::min(formatter.formats.size(), max_cached_tables);
  formatter.cache = map_cache(tables);
  if (!formatter.cache) {
    return;
  }
  cached_text* next_table = formatter.cache.get();
  std::size_t given = 0;
  // The raw counts first: they are the commonest.
  for (channel_format& format : formatter.formats) {
    if (is_identity(format.coefficients) || format.count_text) {
      format.texts = next_table;
      next_table += slots_per_table;
      ++given;
    }
  }
  for (channel_format& format : formatter.formats) {
    if (given < tables && format.texts == nullptr) {
      format.texts = next_table;
      next_table += slots_per_table;
      ++given;
    }
  }
}

void fill_text_tables(value_formatter& formatter, std::size_t part, std::size_t parts) {
  for (channel_format& format : formatter.formats) {
    if (format.texts == nullptr) {
      continue;
    }
    const std::size_t slots = std::size_t{format.fill_last} - format.fill_first + 1;
    const std::size_t first = format.fill_first + slots * part / parts;
    const std::size_t last = format.fill_first + slots * (part + 1) / parts;
    std::size_t raw = first;
    if (!format.count_text) {
      // Eight values at a time: Horner's rule is a chain of dependent steps,
      // and eight chains keep the multipliers busy. The same steps, the same values.
      constexpr std::size_t batch = 8;
      for (; raw + batch <= last; raw += batch) {
        double values[batch];
        for (std::size_t j = 0; j < batch; ++j) {
          values[j] =
              evaluate_calibration(format.coefficients, static_cast<std::uint16_t>(raw + j));
        }
        for (std::size_t j = 0; j < batch; ++j) {
          char text[max_fixed6_length];
          store_text(format.texts[raw + j], text,
                     static_cast<std::size_t>(format_fixed6(text, values[j]) - text));
        }
      }
    }
    for (; raw < last; ++raw) {
      fill_slot(format.texts[raw], format, static_cast<std::uint16_t>(raw));
    }
  }
}

std::size_t value_length_bound(const value_formatter& formatter, std::size_t column) {
  const channel_format& format = formatter.formats[formatter.columns[column]];
  if (format.count_text) {
    return sizeof(cached_text);  // at most 65535
  }
  // With a margin for rounding.
  const double bound = polynomial_bound(format.coefficients) * (1.0 + 1e-9);
  if (!(bound < 1e300)) {
    return max_fixed6_length;  // or not finite: the plain bound
  }
  std::size_t digits = 1;
  for (double limit = 10.0; limit <= bound; limit *= 10.0) {
    ++digits;
  }
  // Sign, digits and one more for luck, point, decimals; a slot is copied whole.
  return std::max<std::size_t>(1 + digits + 1 + 1 + 6, sizeof(cached_text));
}

}  // namespace kalvero
