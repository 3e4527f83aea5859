/*
 * Makes variable names of ASCII letters, digits and underscores from a plan's column names, each
 * distinct within the result, and measures how far apart two names are. Cleaning a single name can
 * make two columns alike, so uniqueness is settled afterwards, across the whole plan in column
 * order.
 */
#include "plan/safe_names.hpp"

#include <algorithm>
#include <set>

#include "common/failure.hpp"

namespace kalvero {

std::string netcdf_safe_name(const std::string& name, std::uint8_t channel) {
  std::string base;
  for (const char c : name) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    base.push_back(safe ? c : '_');
  }
  // Also true of an empty name, so the branches below can read base[0].
  if (base.find_first_not_of('_') == std::string::npos) {
    base = format_message("channel_%02X", channel);
  } else if (base[0] >= '0' && base[0] <= '9') {
    base = "c_" + base;
  } else if (base[0] == '_') {
    base = "c" + base;
  }
  return base;
}

std::vector<std::string> netcdf_variable_names(const column_plan& plan, std::int64_t every) {
  // Reserved from the start: a column called time becomes time_2.
  std::set<std::string> taken{"time"};
  std::vector<std::string> names;
  for (const plan_column& column : plan.columns) {
    const std::string base = netcdf_safe_name(column.name, column.channel);
    std::string unique = base;
    // The first column keeps the plain name, and later ones of the same name get _2, _3 and so on.
    // With statistics all three suffixed names must be free, so that one number serves the whole
    // trio.
    for (int n = 2; taken.count(unique) != 0 || (every > 0 && (taken.count(unique + "_min") != 0 ||
                                                               taken.count(unique + "_mean") != 0 ||
                                                               taken.count(unique + "_max") != 0));
         ++n) {
      unique = base + "_" + std::to_string(n);
    }
    if (every > 0) {
      for (const char* statistic : {"_min", "_mean", "_max"}) {
        taken.insert(unique + statistic);
        names.push_back(unique + statistic);
      }
    } else {
      taken.insert(unique);
      names.push_back(unique);
    }
  }
  return names;
}

std::vector<safe_channel_name> safe_channel_names(const column_plan& every_channel) {
  const std::vector<std::string> safe = netcdf_variable_names(every_channel, 0);
  std::vector<safe_channel_name> names;
  // Passing 0 above gives one name per column, which lets k index both lists.
  for (std::size_t k = 0; k < safe.size(); ++k) {
    names.push_back({safe[k], every_channel.columns[k].channel});
  }
  return names;
}

std::size_t name_distance(const std::string& a, const std::string& b) {
  // Edit distance in a single row: after pass i, row[j] is the cost of turning the first i
  // characters of a into the first j of b. For volt and bolt it ends at 1. Case counts as a
  // difference.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before being overwritten, since the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace kalvero
