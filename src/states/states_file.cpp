/*
 * Reads the text that gives the values of columns their labels, checking it on the way.
 * parse_states_text and load_states both split their input into lines, number them and pass them
 * to a states_reader, whose read_line cuts a line into words, resolves the first to a column and
 * adds the others as entries. The reader keeps the columns stated so far and the table being
 * built, and the first fault throws, so no partial table is returned. state_words works apart from
 * this, on a finished column.
 */
#include "states/states_file.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/failure.hpp"
#include "common/file_handle.hpp"
#include "plan/safe_names.hpp"

namespace kalvero {

namespace {

// A derived column's values are doubles: whole numbers beyond 2^53 are not
// all there.
constexpr std::int64_t largest_whole = std::int64_t{1} << 53;

run_failure line_fault(const std::string& file, long long line, const std::string& what) {
  return run_failure(format_message("%s:%lld: %s\n", file.c_str(), line, what.c_str()));
}

// A written word as a message may show it: control bytes as \xNN.
std::string shown(const std::string& word) {
  std::string text;
  for (const char c : word) {
    // Without the cast, bytes from 0x80 on would be negative where char is signed and count as
    // below 0x20; with it, UTF-8 text passes unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      text += format_message("\\x%02X", byte);
    } else {
      text.push_back(c);
    }
  }
  return text;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// A whole number in decimal, with an optional minus sign.
bool parse_whole(const std::string& word, std::int64_t& value) {
  std::size_t at = word.size() > 0 && word[0] == '-' ? 1 : 0;
  // An empty word or a lone minus has no digits and is refused.
  if (at == word.size()) {
    return false;
  }
  // Held at 2^53 + 1 at most, the next step reaches about 9 * 10^16, which still fits 64 bits. The
  // held value is past the limit add_entry tests, so a longer number is refused there and not
  // taken for a smaller one.
  std::int64_t magnitude = 0;
  for (; at < word.size(); ++at) {
    if (word[at] < '0' || word[at] > '9') {
      return false;
    }
    // Past 2^53 it is refused anyway: stop before it overflows.
    magnitude = std::min(magnitude * 10 + (word[at] - '0'), largest_whole + 1);
  }
  value = word[0] == '-' ? -magnitude : magnitude;
  return true;
}

// Rebuilds an entry from its range for the overlap message, as 5-9=LOW or 5=LOW; the class is left
// out.
std::string entry_text(const stated_column& column, const state_range& range) {
  const std::string& label = column.labels[range.label].text;
  if (range.low == range.high) {
    return format_message("%lld=%s", static_cast<long long>(range.low), label.c_str());
  }
  return format_message("%lld-%lld=%s", static_cast<long long>(range.low),
                        static_cast<long long>(range.high), label.c_str());
}

// Where a column stands, once named.
struct column_key {
  // Part of the key, so that channel 3 and the extra column at place 3 stay different columns.
  bool extra = false;
  std::size_t index = 0;  // the channel, or the extra column's place
  auto operator<=>(const column_key&) const = default;
};

// Refers to the caller's file name and extra columns without copying them, so both must outlive
// the reader. The table is moved out after the last line, which ends the reader's use.
struct states_reader {
  const std::string& file;
  std::map<std::string, std::uint8_t> channel_of;  // safe name -> channel
  std::vector<bool> channel_known;
  const std::vector<std::string>& extra_columns;
  std::map<column_key, long long> stated;  // -> its line
  states_table table;

  run_failure fault(long long line, const std::string& what) const {
    return line_fault(file, line, what);
  }

  // The known name closest to a mistyped one, or an empty string where none is near enough. The
  // distance may be a third of the name's length, and 2 for short names: for 12 bytes the bound
  // starts at 5, so 4 is still accepted. On a tie the first considered stays, channels in name
  // order before extra columns.
  std::string nearest(const std::string& name) const {
    std::string best;
    std::size_t best_distance = std::max<std::size_t>(2, name.size() / 3) + 1;
    auto consider = [&](const std::string& known) {
      const std::size_t distance = name_distance(name, known);
      if (distance < best_distance) {
        best_distance = distance;
        best = known;
      }
    };
    for (const auto& [known, channel] : channel_of) {
      consider(known);
    }
    for (const std::string& known : extra_columns) {
      consider(known);
    }
    return best;
  }

  // Sets the column's place and returns the key for it. A word that starts with @ is read as a
  // channel number only, and a channel's name wins over an equal extra column's. The word must not
  // be empty.
  column_key resolve(const std::string& word, long long line, stated_column& column) const {
    if (word[0] == '@') {
      const std::string digits = word.substr(1);
      // Two digits at most keep the number within a byte. The digits are checked first because
      // stoul would read 1G as 1 and throw its own exception for G.
      if (digits.empty() || digits.size() > 2 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw fault(line,
                    shown(word) + " is not a channel number (@ and one or two hexadecimal digits)");
      }
      const auto channel = static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16));
      if (!channel_known[channel]) {
        throw fault(line, format_message("unknown column %s: the input has no channel %02X",
                                         word.c_str(), channel));
      }
      column.channel = channel;
      return {false, channel};
    }
    if (const auto known = channel_of.find(word); known != channel_of.end()) {
      column.channel = known->second;
      return {false, known->second};
    }
    const auto extra = std::find(extra_columns.begin(), extra_columns.end(), word);
    if (extra != extra_columns.end()) {
      column.extra = true;
      column.extra_index = static_cast<std::size_t>(extra - extra_columns.begin());
      return {true, column.extra_index};
    }
    const std::string guess = nearest(word);
    throw fault(line, "unknown column " + shown(word) +
                          (guess.empty() ? "" : " (the nearest known is " + guess + ")"));
  }

  // Runs once the class is cut off, so 5=:red arrives here with an empty label.
  void check_label(const std::string& label, const std::string& entry, long long line) const {
    if (label.empty()) {
      throw fault(line, "entry " + shown(entry) + " has no label");
    }
    for (const char c : label) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        throw fault(line, format_message("the label of entry %s has a control character (0x%02X)",
                                         shown(entry).c_str(), byte));
      }
      // The rows' CSV holds labels unquoted.
      if (c == ',' || c == '"') {
        throw fault(line, "the label of entry " + shown(entry) +
                              " has a comma or a double quote, which the CSV rows cannot hold");
      }
    }
    // A written UNKNOWN would have a label number of its own beside labels.size(), and the two
    // could not be told apart by text.
    if (label == unknown_state) {
      throw fault(line, "entry " + shown(entry) + ": " + unknown_state +
                            " is the label of the values no entry names");
    }
  }

  // Splits the entry at its first equals sign, then checks label, values and overlap in turn. A
  // fault may come after the label was added, but the column is read_line's own and is dropped
  // with it.
  void add_entry(stated_column& column, const std::string& entry, long long line) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      throw fault(line,
                  shown(entry) + " is not VALUE=LABEL or LOW-HIGH=LABEL (a label holds no blank)");
    }
    const std::string key = entry.substr(0, equals);
    std::string label = entry.substr(equals + 1);
    state_class kind = state_class::normal;
    // The first colon ends the label, so a label cannot hold one: 5=A:B:red asks for class B:red
    // and is refused.
    if (const std::size_t colon = label.find(':'); colon != std::string::npos) {
      const std::string name = label.substr(colon + 1);
      if (name == "red") {
        kind = state_class::red;
      } else if (name == "yellow") {
        kind = state_class::yellow;
      } else {
        throw fault(line,
                    "entry " + shown(entry) + ": class " + shown(name) + " is not red or yellow");
      }
      label.erase(colon);
    }
    check_label(label, entry, line);
    // A minus after the first character parts a range.
    const std::size_t dash = key.find('-', 1);
    std::int64_t low = 0;
    std::int64_t high = 0;
    // For -5--1 the minus at place 2 parts the key into -5 and -1. For -5 none is found, and
    // substr with npos takes the whole key as both ends.
    const std::string low_text = key.substr(0, dash);
    const std::string high_text = dash == std::string::npos ? low_text : key.substr(dash + 1);
    for (const auto& [text, value] : {std::pair{&low_text, &low}, std::pair{&high_text, &high}}) {
      if (!parse_whole(*text, *value)) {
        throw fault(line, "entry " + shown(entry) + ": " + shown(*text) + " is not a whole number");
      }
      if (!column.extra && (*value < 0 || *value > 65535)) {
        throw fault(
            line, "entry " + entry + ": " + *text + " is outside 0-65535, the counts of a channel");
      }
      if (*value > largest_whole || *value < -largest_whole) {
        throw fault(line, "entry " + entry + ": " + *text +
                              " is beyond the whole numbers a value holds exactly (2^53)");
      }
    }
    if (low > high) {
      throw fault(line, "entry " + entry + ": the range runs downwards");
    }
    // Entries with the same label text share one number: 1=LOW 5=HIGH 7=LOW gives 0, 1 and 0. The
    // limit on entries per line keeps the number well within 16 bits.
    std::uint16_t number = 0;
    while (number < column.labels.size() && column.labels[number].text != label) {
      ++number;
    }
    if (number == column.labels.size()) {
      column.labels.push_back({label, kind});
    } else if (column.labels[number].kind != kind) {
      // The class is stored with the label and not with the range, so 1=LOW:red 2=LOW cannot be
      // kept as written.
      throw fault(line, "entry " + entry + " gives label " + label +
                            " another class than its entry before");
    }
    const state_range range{low, high, number};
    auto after =
        std::upper_bound(column.ranges.begin(), column.ranges.end(), range,
                         [](const state_range& a, const state_range& b) { return a.low < b.low; });
    // The stored ranges are ascending and apart, so only the neighbours of the new one need a
    // look. With 0-9 and 20-29 stored, 5-12 goes before 20-29 and meets 0-9, as 0 <= 12 and 5 <=
    // 9. With no range before it, after is just tested twice.
    for (auto near : {after, after == column.ranges.begin() ? after : after - 1}) {
      if (near != column.ranges.end() && near->low <= high && low <= near->high) {
        throw fault(line, "entry " + entry + " overlaps entry " + entry_text(column, *near));
      }
    }
    // Inserting here keeps the order that the next entry's search and make_state_lookup depend on.
    column.ranges.insert(after, range);
  }

  void read_line(std::string text, long long line) {
    // Tested before the comment is cut off, so a NUL inside a comment is refused too.
    if (text.find('\0') != std::string::npos) {
      throw fault(line, "a NUL byte: the file is not text");
    }
    // Without a # find gives npos, and erase would throw for a place past the end, hence the min.
    // The cut also falls inside a word: 5=A#1 leaves 5=A.
    text.erase(std::min(text.find('#'), text.size()));
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
      if (is_blank(text[at])) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < text.size() && !is_blank(text[end])) {
        ++end;
      }
      words.push_back(text.substr(at, end - at));
      at = end;
    }
    if (words.empty()) {
      return;
    }
    stated_column column;
    column.written = words[0];
    column.line = line;
    const column_key key = resolve(words[0], line, column);
    // The key is the resolved column and not the written word, so a channel stated once as @NN and
    // once by name is found as a repeat.
    if (const auto before = stated.find(key); before != stated.end()) {
      throw fault(line, format_message("column %s is stated at line %lld already",
                                       shown(words[0]).c_str(), before->second));
    }
    if (words.size() == 1) {
      throw fault(line, "give the column's states as VALUE=LABEL or LOW-HIGH=LABEL");
    }
    if (words.size() - 1 > states_entry_limit) {
      throw fault(line, format_message("more than %zu entries", states_entry_limit));
    }
    for (std::size_t w = 1; w < words.size(); ++w) {
      add_entry(column, words[w], line);
    }
    // Reached only when all entries have passed, so a stated column in the table is complete.
    stated.emplace(key, line);
    table.columns.push_back(std::move(column));
  }
};

states_reader make_reader(const std::string& file, const std::vector<safe_channel_name>& channels,
                          const std::vector<std::string>& extra_columns) {
  // The values follow the order in which states_reader declares its members. The 256 flags cover
  // each value of a byte, so resolve can index them with any number it has parsed.
  states_reader reader{file, {}, std::vector<bool>(256, false), extra_columns, {}, {}};
  reader.table.file = file;
  for (const safe_channel_name& channel : channels) {
    // Where two channels have the same name, emplace keeps the first.
    reader.channel_of.emplace(channel.name, channel.channel);
    reader.channel_known[channel.channel] = true;
  }
  return reader;
}

std::string overlong() {
  return format_message("the line is longer than %zu bytes", states_line_limit);
}

}  // namespace

states_table parse_states_text(const std::string& text, const std::string& file,
                               const std::vector<safe_channel_name>& channels,
                               const std::vector<std::string>& extra_columns) {
  states_reader reader = make_reader(file, channels, extra_columns);
  long long number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    ++number;
    if (end - start > states_line_limit) {
      throw reader.fault(number, overlong());
    }
    reader.read_line(text.substr(start, end - start), number);
    // After a final newline start equals the size and the loop ends, so that newline adds no empty
    // line.
    start = end + 1;
  }
  return std::move(reader.table);
}

states_table load_states(const std::string& file, const std::vector<safe_channel_name>& channels,
                         const std::vector<std::string>& extra_columns) {
  file_handle in(std::fopen(file.c_str(), "r"));
  if (!in) {
    throw file_failure(file, "Error opening states file %s: ", file.c_str());
  }
  states_reader reader = make_reader(file, channels, extra_columns);
  std::string text;
  long long number = 0;
  // An int, so that EOF stays distinct from the byte 0xFF.
  for (int c = 0;;) {
    text.clear();
    while ((c = std::fgetc(in.get())) != EOF && c != '\n') {
      // Never more of a line than the limit in memory (a device of endless bytes).
      if (text.size() == states_line_limit) {
        // number still counts the lines before this one, hence the + 1.
        throw reader.fault(number + 1, overlong());
      }
      text.push_back(static_cast<char>(c));
    }
    // fgetc returns EOF for an error as for the end, so the error is ruled out before the bytes
    // gathered are taken for a last line.
    if (c == EOF && std::ferror(in.get())) {
      throw file_failure(file, "Error reading states file %s: ", file.c_str());
    }
    // A last line without a newline comes with EOF and some text: it is read below, and the next
    // round ends the loop here.
    if (c == EOF && text.empty()) {
      break;
    }
    reader.read_line(text, ++number);
  }
  return std::move(reader.table);
}

std::vector<std::string> state_words(const stated_column& column) {
  std::vector<std::string> words;
  for (const state_label& label : column.labels) {
    std::string word;
    for (const char c : label.text) {
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '+' ||
                        c == '@';
      word.push_back(kept ? c : '_');
    }
    std::string unique = word;
    // The labels A/B and A_B both become A_B, so the second is given A_B_2. Each try is compared
    // with the words already given out, which covers a label written as A_B_2 itself.
    for (int n = 2; std::find(words.begin(), words.end(), unique) != words.end(); ++n) {
      unique = word + "_" + std::to_string(n);
    }
    words.push_back(unique);
  }
  return words;
}

}  // namespace kalvero
