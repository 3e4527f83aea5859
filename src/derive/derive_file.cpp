/*
 * Turns the text of a derive file into definitions of derived channels, each a name, units and an
 * expression held as nodes. load_derive_file reads the bytes and hands them to parse_derive_text,
 * which works in passes. First split_line cuts each line and its name is checked and recorded;
 * then expression_parser reads the expressions into one node list shared by them all; last, a walk
 * over the references refuses definitions that lead back to themselves. Because the names are
 * gathered before an expression is read, a line may use a channel defined further down. The first
 * fault ends the work with an exception, and faults in the text carry file, line and column.
 */
#include "derive/derive_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>

#include "common/failure.hpp"
#include "common/file_handle.hpp"
#include "plan/safe_names.hpp"

namespace kalvero {

namespace {

// Ties a function's name to its operation and the number of arguments parse_call accepts. Equal
// bounds mean a fixed number, and SIZE_MAX as the upper bound means no limit. The lower bound must
// stay at 1 or more, because parse_call reads the first argument once the bounds hold.
struct function_entry {
  const char* name;
  derive_operation operation;
  std::size_t least;  // arguments
  std::size_t most;
};

// min and max take two or more, folded from the left.
constexpr function_entry functions[] = {
    {"abs", derive_operation::abs, 1, 1},        {"sqrt", derive_operation::sqrt, 1, 1},
    {"exp", derive_operation::exp, 1, 1},        {"ln", derive_operation::ln, 1, 1},
    {"log10", derive_operation::log10, 1, 1},    {"sin", derive_operation::sin, 1, 1},
    {"cos", derive_operation::cos, 1, 1},        {"tan", derive_operation::tan, 1, 1},
    {"asin", derive_operation::asin, 1, 1},      {"acos", derive_operation::acos, 1, 1},
    {"atan", derive_operation::atan, 1, 1},      {"atan2", derive_operation::atan2, 2, 2},
    {"hypot", derive_operation::hypot, 2, 2},    {"pow", derive_operation::pow, 2, 2},
    {"min", derive_operation::min, 2, SIZE_MAX}, {"max", derive_operation::max, 2, SIZE_MAX},
    {"floor", derive_operation::floor, 1, 1},    {"ceil", derive_operation::ceil, 1, 1},
    {"round", derive_operation::round, 1, 1},    {"clamp", derive_operation::clamp, 3, 3},
    {"bits", derive_operation::bits, 3, 3},      {"prev", derive_operation::prev, 1, 1},
};

// Matches the whole name with its case, so "Sin" is not found. Besides serving calls, it lets
// parse_derive_text refuse a derived channel named like a function.
const function_entry* find_function(const std::string& name) {
  for (const function_entry& entry : functions) {
    if (name == entry.name) {
      return &entry;
    }
  }
  return nullptr;
}

// These tests compare with ASCII ranges, so the locale has no say and a byte of a multibyte
// character is neither letter nor digit.
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_name_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_';
}
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The carriage return counts as a blank, so lines ending in CR LF parse like those ending in LF. A
// line feed can't occur here, as the text is cut at them first.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string quoted(const std::string& text) {
  std::string shown(1, '\'');
  shown += text;
  shown.push_back('\'');
  return shown;
}

// A line's parts before its expression is read.
struct definition_line {
  // Kept until all lines are split, since expressions are parsed only when the names are complete.
  std::string name;
  std::size_t name_column = 0;
  std::string units;
  std::string expression;
  // Counts from 1 within the whole line. In "p kPa = a+b" the '=' is column 7, so the expression
  // starts at column 8 with its blank.
  std::size_t expression_column = 0;  // of the expression's first byte
  long long line = 0;
  std::string text;
};

struct where {
  long long line = 0;
  std::size_t column = 0;  // 1 for the line's first byte
};

// Builds the failure without throwing it, so the caller writes the throw and the compiler sees
// that control ends there.
run_failure fault_at(const std::string& file, const where& at, const std::string& what) {
  return run_failure(
      format_message("%s:%lld:%zu: %s\n", file.c_str(), at.line, at.column, what.c_str()));
}

// The tree's nodes and, beside them, where each was written.
struct tree {
  // Nodes refer to their arguments by index, not by pointer, so the vector may grow while an
  // expression is being read. The two vectors must stay the same length, which holds as long as
  // nodes are appended only through add.
  std::vector<derive_node> nodes;
  std::vector<where> places;
  // Returns the new node's index. Arguments are added before the operation that takes them, so an
  // argument's index is lower than its parent's.
  std::size_t add(derive_node node, const where& at) {
    nodes.push_back(std::move(node));
    places.push_back(at);
    return nodes.size() - 1;
  }
};

// What an identifier can stand for. The channels are complete before the first line is read, the
// derived names before the first expression is parsed.
struct known_names {
  std::map<std::string, std::size_t> channels;   // the column of each name
  // Filled with emplace, which leaves an existing entry alone, so when several columns share a
  // number, @ and that number mean the first of them.
  std::map<std::uint8_t, std::size_t> numbered;  // the first column of each number
  std::vector<std::uint8_t> numbers;             // of each column
  // The place counts definitions from 0, not lines of the file, so it also indexes the finished
  // list of channels.
  std::map<std::string, std::size_t> derived;    // by name, its place in the file
};

// A recursive descent over one expression, straight into the tree.
struct expression_parser {
  // References, not copies: the definition and the names must outlive the parser and not move
  // while it runs. The list of lines no longer grows by then.
  const std::string& file;
  const known_names& names;
  const definition_line& definition;
  tree& out;
  // Never goes beyond the expression's size; next_is depends on that, because compare throws for a
  // start past the end.
  std::size_t at = 0;  // in definition.expression
  std::size_t depth = 0;

  const std::string& text() const { return definition.expression; }
  where place(std::size_t offset) const {
    // Both terms count so that offset 0 gives the expression's own first column. In "p kPa = a+b"
    // the expression starts at column 8 and '+' has offset 2, giving column 10.
    return {definition.line, definition.expression_column + offset};
  }
  [[noreturn]] void fail(std::size_t offset, const std::string& what) const {
    throw fault_at(file, place(offset), what);
  }
  void skip_blanks() {
    while (at < text().size() && is_space(text()[at])) {
      ++at;
    }
  }
  // Moves over blanks even when the token is not there, so after a failed take the position is
  // already at the next visible byte and can be reported as it is. It compares a prefix only: "<"
  // also matches the start of "<=", so callers must try the longer token first.
  bool next_is(const char* token) {
    skip_blanks();
    return text().compare(at, std::char_traits<char>::length(token), token) == 0;
  }
  bool take(const char* token) {
    if (!next_is(token)) {
      return false;
    }
    at += std::char_traits<char>::length(token);
    return true;
  }
  // Names what stands next for an error message: a whole run of name characters, or a single byte
  // when the next one is something else. For "a $b" it shows '$' after the a.
  std::string shown_next() {
    skip_blanks();
    if (at >= text().size()) {
      return "the end of the expression";
    }
    std::size_t end = at + 1;
    while (end < text().size() && is_name_char(text()[at]) && is_name_char(text()[end])) {
      ++end;
    }
    return quoted(text().substr(at, end - at));
  }
  void expect(const char* token, const char* what) {
    if (!take(token)) {
      fail(at, format_message("expected %s, found %s", what, shown_next().c_str()));
    }
  }
  // Every level of the grammar passes here, so that no input runs the stack out.
  struct nesting {
    // Counts the recursion while it lives and gives the level back on leaving the scope. Chains
    // such as a+b+c are read by loops and take no level here, though their tree grows deeper with
    // each operator.
    expression_parser& parser;
    nesting(expression_parser& p, std::size_t offset) : parser(p) {
      if (++parser.depth > derive_nesting_limit) {
        parser.fail(offset, format_message("the expression nests deeper than %zu levels",
                                           derive_nesting_limit));
      }
    }
    ~nesting() { --parser.depth; }
  };

  // Adds an operation over nodes already in the tree. The offset is where later messages will
  // point: the operator for binary operations, the name for a call.
  std::size_t operation(derive_operation op, std::vector<std::size_t> arguments,
                        std::size_t offset) {
    derive_node node;
    node.kind = derive_node_kind::operation;
    node.operation = op;
    node.arguments = std::move(arguments);
    return out.add(std::move(node), place(offset));
  }

  // The entry for one expression, returning its root. Leftover text is a fault: in "a b"
  // parse_choice stops after a, and without the second check the b would be dropped silently.
  std::size_t parse_whole() {
    skip_blanks();
    if (at >= text().size()) {
      fail(at, "no expression after '='");
    }
    const std::size_t root = parse_choice();
    skip_blanks();
    if (at < text().size()) {
      fail(at, format_message("expected an operator, found %s", shown_next().c_str()));
    }
    return root;
  }

  // The lowest precedence. Both branches come back here, so a ? b : c ? d : e groups as a ? b : (c
  // ? d : e). The arguments are stored as condition, value if true, value if false.
  std::size_t parse_choice() {
    skip_blanks();
    const std::size_t start = at;
    const std::size_t condition = parse_or();
    if (!take("?")) {
      return condition;
    }
    // Taken only after a '?' is seen, so plain expressions use no level, while a long row of
    // choices, which recurses through its last branch, is bounded.
    const nesting guard(*this, start);
    const std::size_t yes = parse_choice();
    expect(":", "':' of '?'");
    const std::size_t no = parse_choice();
    return operation(derive_operation::choose, {condition, yes, no}, start);
  }

  // From here to parse_product each level reads its operands from the next tighter one and folds
  // them to the left: a || b && c becomes a || (b && c), since parse_and has taken b && c before
  // this loop looks again.
  std::size_t parse_or() {
    std::size_t left = parse_and();
    for (;;) {
      skip_blanks();
      // Recorded after the blanks and before the operator is taken, so the node's place is the
      // operator itself.
      const std::size_t offset = at;
      if (!take("||")) {
        return left;
      }
      left = operation(derive_operation::logical_or, {left, parse_and()}, offset);
    }
  }

  std::size_t parse_and() {
    std::size_t left = parse_equality();
    for (;;) {
      skip_blanks();
      const std::size_t offset = at;
      if (!take("&&")) {
        return left;
      }
      left = operation(derive_operation::logical_and, {left, parse_equality()}, offset);
    }
  }

  // Looser than the relations, so a == b < c groups as a == (b < c).
  std::size_t parse_equality() {
    std::size_t left = parse_relation();
    for (;;) {
      skip_blanks();
      const std::size_t offset = at;
      derive_operation op;
      if (take("==")) {
        op = derive_operation::equal;
      } else if (take("!=")) {
        op = derive_operation::not_equal;
      } else {
        return left;
      }
      left = operation(op, {left, parse_relation()}, offset);
    }
  }

  std::size_t parse_relation() {
    std::size_t left = parse_sum();
    for (;;) {
      skip_blanks();
      const std::size_t offset = at;
      derive_operation op;
      // The two-byte operators come first: testing "<" first would take it from "<=" and leave "="
      // where an operand must stand.
      if (take("<=")) {
        op = derive_operation::less_equal;
      } else if (take(">=")) {
        op = derive_operation::greater_equal;
      } else if (take("<")) {
        op = derive_operation::less;
      } else if (take(">")) {
        op = derive_operation::greater;
      } else {
        return left;
      }
      left = operation(op, {left, parse_sum()}, offset);
    }
  }

  // Folding to the left matters for subtraction: 10-4-3 becomes (10-4)-3, which is 3, where
  // grouping to the right would give 9.
  std::size_t parse_sum() {
    std::size_t left = parse_product();
    for (;;) {
      skip_blanks();
      const std::size_t offset = at;
      derive_operation op;
      if (take("+")) {
        op = derive_operation::add;
      } else if (take("-")) {
        op = derive_operation::subtract;
      } else {
        return left;
      }
      left = operation(op, {left, parse_product()}, offset);
    }
  }

  // As in parse_sum, equal operators group to the left: 8/4/2 is (8/4)/2, which is 1. The operands
  // are unaries, so a*-b needs no parentheses.
  std::size_t parse_product() {
    std::size_t left = parse_unary();
    for (;;) {
      skip_blanks();
      const std::size_t offset = at;
      derive_operation op;
      if (take("*")) {
        op = derive_operation::multiply;
      } else if (take("/")) {
        op = derive_operation::divide;
      } else {
        return left;
      }
      left = operation(op, {left, parse_unary()}, offset);
    }
  }

  // Unary operators bind below ^: -2^2 is -(2^2).
  std::size_t parse_unary() {
    skip_blanks();
    const std::size_t offset = at;
    // A '!' that begins "!=" is not a negation. In "a + != b" it falls through to parse_primary,
    // which reports that a value was expected.
    if (next_is("-") || next_is("+") || (next_is("!") && !next_is("!="))) {
      const nesting guard(*this, offset);
      return parse_unary_operator(offset);
    }
    return parse_power();
  }

  std::size_t parse_unary_operator(std::size_t offset) {
    if (take("-")) {
      return operation(derive_operation::negate, {parse_unary()}, offset);
    }
    // A leading plus leaves no node: +a gives the same tree as a.
    if (take("+")) {
      return parse_unary();
    }
    if (!next_is("!=") && take("!")) {
      return operation(derive_operation::logical_not, {parse_unary()}, offset);
    }
    return parse_power();
  }

  // Right-associative, its exponent a unary: 2^-1 and 2^3^2 (2^9).
  std::size_t parse_power() {
    const std::size_t base = parse_primary();
    skip_blanks();
    const std::size_t offset = at;
    if (!take("^")) {
      return base;
    }
    const nesting guard(*this, offset);
    // The exponent is read and added first. For 2^3^2 parse_unary returns the node for 3^2, and
    // the outer power then takes 2 and that node.
    return operation(derive_operation::power, {base, parse_unary()}, offset);
  }

  // Picks the known channel or derived name with the smallest name_distance, for a hint in a
  // message. On a tie the earlier one stays, channels before derived names and each in map order.
  // Empty when there are no names to compare.
  std::string nearest(const std::string& name) const {
    std::string best;
    std::size_t best_distance = SIZE_MAX;
    auto consider = [&](const std::string& known) {
      const std::size_t distance = name_distance(name, known);
      if (distance < best_distance) {
        best_distance = distance;
        best = known;
      }
    };
    for (const auto& [known, channel] : names.channels) {
      consider(known);
    }
    for (const auto& [known, index] : names.derived) {
      consider(known);
    }
    return best;
  }

  // A reading of a column, either its value or, for raw(), its count. The node carries both the
  // column and that column's channel number.
  std::size_t channel_operand(std::size_t offset, bool count, std::size_t column) {
    derive_node node;
    node.kind = count ? derive_node_kind::channel_count : derive_node_kind::channel_value;
    node.column = column;
    node.channel = names.numbers[column];
    return out.add(std::move(node), place(offset));
  }

  // A channel by its number, @ and one or two hexadecimal digits: its column.
  std::size_t numbered_channel(std::size_t offset) {
    // Takes the whole run of name characters before judging it, so @1AB is refused as a whole
    // instead of being read as @1A followed by B.
    std::size_t end = at;
    while (end < text().size() && is_name_char(text()[end])) {
      ++end;
    }
    const std::string digits = text().substr(at, end - at);
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
      fail(offset, "@ takes a channel number of one or two hexadecimal digits, as @1A");
    }
    at = end;
    // The digits are checked by now, so stoul can't throw, and two of them give at most 255, which
    // fits the byte: @1A is 26.
    const auto channel = static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16));
    const auto found = names.numbered.find(channel);
    if (found == names.numbered.end()) {
      fail(offset, format_message("channel @%02X is not among the file's channels", channel));
    }
    return found->second;
  }

  std::size_t parse_primary() {
    skip_blanks();
    const std::size_t offset = at;
    if (at >= text().size()) {
      fail(at, "expected a value, found the end of the expression");
    }
    const char c = text()[at];
    if (c == '(') {
      const nesting guard(*this, offset);
      ++at;
      const std::size_t inner = parse_choice();
      expect(")", "')'");
      return inner;
    }
    if (c == '@') {
      ++at;
      // No blanks are skipped after '@', so "@ 1A" is refused.
      return channel_operand(offset, false, numbered_channel(offset));
    }
    if (is_digit(c) || c == '.') {
      // Gathers digits and points loosely and leaves the judgement to from_chars. "1.2.3" is taken
      // whole, from_chars stops after "1.2", and the mismatch with the end makes it a fault.
      std::size_t end = at;
      while (end < text().size() && (is_digit(text()[end]) || text()[end] == '.')) {
        ++end;
      }
      if (end < text().size() && (text()[end] == 'e' || text()[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < text().size() && (text()[exponent] == '+' || text()[exponent] == '-')) {
          ++exponent;
        }
        // The exponent belongs to the number only if a digit follows the 'e' and its optional
        // sign. In "2e+x" the number ends after the 2, and the check on the next byte below then
        // refuses the 'e'.
        if (exponent < text().size() && is_digit(text()[exponent])) {
          end = exponent;
          while (end < text().size() && is_digit(text()[end])) {
            ++end;
          }
        }
      }
      derive_node node;
      const char* first = text().data() + at;
      const char* last = text().data() + end;
      // Locale-independent, so the decimal separator is a point everywhere. The node keeps its
      // default kind, unlike the other operands, which set theirs.
      const auto [stop, error] = std::from_chars(first, last, node.number);
      if (stop != last || (error != std::errc() && error != std::errc::result_out_of_range)) {
        fail(offset, quoted(text().substr(at, end - at)) + " is not a number");
      }
      if (error == std::errc::result_out_of_range) {
        fail(offset, quoted(text().substr(at, end - at)) + " is out of the range of numbers");
      }
      // A number running straight into a name is refused, mostly for the sake of channel numbers
      // written without '@': 1A stops after the 1 and gets a message that shows the right form.
      if (end < text().size() && is_name_char(text()[end])) {
        fail(offset, quoted(text().substr(at, end - at + 1) + "...") +
                         " is not a number (a channel number is written @1A)");
      }
      at = end;
      return out.add(std::move(node), place(offset));
    }
    if (!is_letter(c) && c != '_') {
      fail(at, format_message("expected a value, found %s", shown_next().c_str()));
    }
    std::size_t end = at;
    while (end < text().size() && is_name_char(text()[end])) {
      ++end;
    }
    const std::string name = text().substr(at, end - at);
    at = end;
    // Tested before any name is looked up, so a name followed by '(' is a call even if a channel
    // has the same name. Blanks may stand between the two.
    if (next_is("(")) {
      return parse_call(name, offset);
    }
    // The constants are tried before the channels, so a channel named pi or dt is not found by its
    // name here, but its number after '@' still reaches it.
    if (name == "pi") {
      derive_node node;
      node.number = std::numbers::pi;
      return out.add(std::move(node), place(offset));
    }
    if (name == "dt") {
      derive_node node;
      node.kind = derive_node_kind::seconds_since;
      return out.add(std::move(node), place(offset));
    }
    if (const auto channel = names.channels.find(name); channel != names.channels.end()) {
      return channel_operand(offset, false, channel->second);
    }
    // The node stores the place of the other definition, not its root, which may not be parsed yet
    // when that definition stands further down.
    if (const auto derived = names.derived.find(name); derived != names.derived.end()) {
      derive_node node;
      node.kind = derive_node_kind::derived;
      node.derived = derived->second;
      return out.add(std::move(node), place(offset));
    }
    // Comes after the lookups, so it is reached only when no channel has the function's name.
    if (find_function(name) != nullptr || name == "raw") {
      fail(offset, name + " is a function: give its arguments in parentheses");
    }
    const std::string guess = nearest(name);
    fail(offset, guess.empty() ? "unknown name " + name
                               : "unknown name " + name + " (the nearest known is " + guess + ")");
  }

  std::size_t parse_call(const std::string& name, std::size_t offset) {
    const nesting guard(*this, offset);
    expect("(", "'('");
    // Handled apart from the table because its argument is not an expression: it must be exactly
    // one channel, by name or number, whose count is then read instead of its value.
    if (name == "raw") {
      skip_blanks();
      const std::size_t argument = at;
      std::size_t channel = 0;
      if (at < text().size() && text()[at] == '@') {
        ++at;
        channel = numbered_channel(argument);
      } else {
        std::size_t end = at;
        while (end < text().size() && is_name_char(text()[end])) {
          ++end;
        }
        const std::string operand = text().substr(at, end - at);
        // Looked up before the general checks so that a derived name gets its own explanation and
        // not "unknown name".
        if (names.derived.count(operand) != 0) {
          fail(argument, "raw() takes a channel's count: " + operand +
                             " is a derived channel, which has none");
        }
        // Refuses raw(a+b) and raw(1A) here, before the lookup, so the message speaks of the form
        // of the argument and not of an unknown name.
        if (operand.empty() || !is_letter(operand[0]) || next_is_not_closing(end)) {
          fail(argument, "raw() takes one channel, by its name or as @1A");
        }
        const auto known = names.channels.find(operand);
        if (known == names.channels.end()) {
          const std::string guess = nearest(operand);
          fail(argument, "unknown name " + operand +
                             (guess.empty() ? "" : " (the nearest known is " + guess + ")"));
        }
        at = end;
        channel = known->second;
      }
      if (!next_is(")")) {
        fail(at, "raw() takes one channel, by its name or as @1A");
      }
      expect(")", "')'");
      return channel_operand(offset, true, channel);
    }
    const function_entry* function = find_function(name);
    if (function == nullptr) {
      fail(offset, "unknown function " + name);
    }
    std::vector<std::size_t> arguments;
    // An empty list such as sin() is let through to the count below, which then says how many
    // arguments were wanted.
    if (!next_is(")")) {
      do {
        arguments.push_back(parse_choice());
      } while (take(","));
    }
    expect(")", "',' or ')'");
    // Must stay before the first argument is read: the table asks for at least one, so past this
    // point the list is not empty.
    if (arguments.size() < function->least || arguments.size() > function->most) {
      const std::string wanted =
          function->least == function->most
              ? format_message("%zu argument%s", function->least, function->least == 1 ? "" : "s")
              : format_message("%zu or more arguments", function->least);
      fail(offset, format_message("%s() takes %s, not %zu", name.c_str(), wanted.c_str(),
                                  arguments.size()));
    }
    std::size_t result = operation(function->operation, {arguments[0]}, offset);
    if (function->operation == derive_operation::min ||
        function->operation == derive_operation::max) {
      result = operation(function->operation, {arguments[0], arguments[1]}, offset);
      // min(a, b, c) becomes min(min(a, b), c), so these operations have two arguments in the
      // finished expression however many were written.
      for (std::size_t k = 2; k < arguments.size(); ++k) {
        result = operation(function->operation, {result, arguments[k]}, offset);
      }
      return result;
    }
    // The node is already in the tree; it receives the full list here, so atan2(y, x) holds both
    // arguments in the order written.
    out.nodes[result].arguments = std::move(arguments);
    return result;
  }

  // Whether something other than blanks and ')' follows a name ending at end.
  bool next_is_not_closing(std::size_t end) const {
    // Looks ahead on its own index and leaves the parser's position alone. The end of the
    // expression counts as not closing.
    std::size_t k = end;
    while (k < text().size() && is_space(text()[k])) {
      ++k;
    }
    return k >= text().size() || text()[k] != ')';
  }
};

// Splits a line into its name, units and expression; false for a blank line.
bool split_line(const std::string& file, const std::string& text, long long number,
                definition_line& line) {
  // Clears what an earlier call may have left, so a line that returns false leaves only its number
  // and text.
  line = {};
  line.line = number;
  line.text = text;
  std::size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && is_space(text[at])) {
      ++at;
    }
  };
  auto fail = [&](std::size_t offset, const std::string& what) {
    throw fault_at(file, {number, offset + 1}, what);
  };
  skip();
  if (at >= text.size() || text[at] == '#') {
    return false;
  }
  line.name_column = at + 1;
  const std::size_t name_start = at;
  // Stops only at a blank, '=' or '#', so a bad name is taken whole: "a-b" is quoted in full in
  // the message and not cut at the dash.
  while (at < text.size() && !is_space(text[at]) && text[at] != '=' && text[at] != '#') {
    ++at;
  }
  line.name = text.substr(name_start, at - name_start);
  if (line.name.empty()) {
    fail(name_start, "expected a name before '='");
  }
  if (!is_letter(line.name[0]) ||
      !std::all_of(line.name.begin(), line.name.end(), [](char c) { return is_name_char(c); })) {
    fail(name_start, quoted(line.name) + " is not a name: a letter, then letters, digits and _");
  }
  skip();
  const std::size_t units_start = at;
  // Quotes allow units with blanks, '=' or '#'. Inside them a dash is plain text and an empty pair
  // means no units; the meaning of "-" as none applies only to the unquoted form.
  if (at < text.size() && text[at] == '"') {
    const std::size_t close = text.find('"', at + 1);
    if (close == std::string::npos) {
      fail(at, "units opened with '\"' are not closed");
    }
    line.units = text.substr(at + 1, close - at - 1);
    at = close + 1;
  } else {
    while (at < text.size() && !is_space(text[at]) && text[at] != '=' && text[at] != '#') {
      ++at;
    }
    line.units = text.substr(units_start, at - units_start);
    // Reached by "x = a", where the '=' stands in the place of the units: leaving them out is a
    // fault, not a default.
    if (line.units.empty()) {
      fail(units_start, "expected units (- for none) after the name");
    }
    if (line.units == "-") {
      line.units.clear();
    }
  }
  skip();
  if (at >= text.size() || text[at] != '=') {
    fail(at, "expected '=' after the name and units");
  }
  ++at;
  // Searched from after the '=', so a '#' inside quoted units doesn't cut the line. Without one,
  // find gives npos and min turns it into the line's length.
  const std::size_t comment = text.find('#', at);
  line.expression = text.substr(at, std::min(comment, text.size()) - at);
  // The expression keeps its leading blanks, so offsets into it and columns of the line differ by
  // this constant alone.
  line.expression_column = at + 1;
  return true;
}

}  // namespace

// The channels must come in column order, as their index here becomes the column in the nodes.
derive_definitions parse_derive_text(const std::string& text, const std::string& file,
                                     const std::vector<safe_channel_name>& channels) {
  known_names names;
  for (std::size_t k = 0; k < channels.size(); ++k) {
    names.channels.emplace(channels[k].name, k);
    names.numbered.emplace(channels[k].channel, k);
    names.numbers.push_back(channels[k].channel);
  }
  std::vector<definition_line> lines;
  long long number = 0;
  // A final line feed starts no further line, and a last line without one is still read. Blank and
  // comment lines count too, so the numbers in messages match an editor's.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line_text = text.substr(start, end - start);
    ++number;
    start = end + 1;
    if (const std::size_t nul = line_text.find('\0'); nul != std::string::npos) {
      throw fault_at(file, {number, nul + 1}, "a NUL byte: the file is not text");
    }
    // Also bounds the loops of the parser, which take no nesting level: a chain can't have more
    // operators than the line has bytes.
    if (line_text.size() > derive_line_limit) {
      throw fault_at(file, {number, derive_line_limit + 1},
                     format_message("the line is longer than %zu bytes", derive_line_limit));
    }
    definition_line line;
    if (!split_line(file, line_text, number, line)) {
      continue;
    }
    const where name_at{number, line.name_column};
    if (names.channels.count(line.name) != 0) {
      throw fault_at(file, name_at, line.name + " is already a channel's name");
    }
    if (const auto earlier = names.derived.find(line.name); earlier != names.derived.end()) {
      throw fault_at(file, name_at,
                     format_message("%s is defined at line %lld already", line.name.c_str(),
                                    lines[earlier->second].line));
    }
    // Refuses names such as "FACE" or "d" whatever their length or case, though '@' takes at most
    // two digits.
    if (std::all_of(line.name.begin(), line.name.end(), is_hex_digit)) {
      throw fault_at(file, name_at,
                     line.name +
                         " reads as a hexadecimal channel number: it would be ambiguous "
                         "beside channel numbers");
    }
    if (find_function(line.name) != nullptr || line.name == "raw" || line.name == "pi" ||
        line.name == "dt" || line.name == "time") {
      throw fault_at(file, name_at, line.name + " is a name the expressions keep for themselves");
    }
    if (lines.size() == derive_channel_limit) {
      throw fault_at(file, name_at,
                     format_message("more than %zu derived channels", derive_channel_limit));
    }
    // Uses the size before the push, which is the index the line is about to get, and must come
    // before the move that empties the name.
    names.derived.emplace(line.name, lines.size());
    lines.push_back(std::move(line));
  }

  tree nodes;
  derive_definitions definitions;
  definitions.file = file;
  for (const definition_line& line : lines) {
    // A new parser for each line, so position and depth start from 0, while the nodes of all lines
    // go on into the same tree.
    expression_parser parser{file, names, line, nodes};
    derived_channel channel;
    channel.name = line.name;
    channel.units = line.units;
    channel.expression = line.expression;
    const std::size_t first = channel.expression.find_first_not_of(" \t\r");
    const std::size_t last = channel.expression.find_last_not_of(" \t\r");
    // Only the stored copy is trimmed. The parser works on the untrimmed text, whose offsets give
    // the right columns; for an empty expression it throws just below.
    channel.expression =
        first == std::string::npos ? "" : channel.expression.substr(first, last - first + 1);
    channel.line = line.line;
    channel.root = parser.parse_whole();
    definitions.channels.push_back(std::move(channel));
  }

  // A derived channel defined through itself, however far, has no value.
  const std::size_t count = definitions.channels.size();
  std::vector<std::vector<std::size_t>> uses(count);  // the nodes naming another
  std::vector<std::size_t> owner(nodes.nodes.size(), SIZE_MAX);
  for (std::size_t k = 0; k < count; ++k) {
    // Walks the channel's nodes with a stack of its own rather than by recursion, since a long
    // chain of operators makes a tree as deep as it has operators.
    std::vector<std::size_t> stack{definitions.channels[k].root};
    while (!stack.empty()) {
      const std::size_t node = stack.back();
      stack.pop_back();
      owner[node] = k;
      if (nodes.nodes[node].kind == derive_node_kind::derived) {
        uses[k].push_back(node);
      }
      for (const std::size_t argument : nodes.nodes[node].arguments) {
        stack.push_back(argument);
      }
    }
    // The walk meets the last argument first. Indices grow in the order of parsing, so sorting
    // puts the references back in the order written and fixes which loop is reported first.
    std::sort(uses[k].begin(), uses[k].end());
  }
  // Reaching a channel in state 1 means the path has come back to itself. State 2 keeps a channel
  // used by several others from being searched again.
  std::vector<int> state(count, 0);  // 0 unseen, 1 on the path, 2 done
  std::vector<std::size_t> path;
  std::vector<std::size_t> through;  // the node by which each on the path names the next
  // Depth first, handed itself as an argument because a lambda has no name to call itself by. Only
  // unseen channels are entered, so it nests no deeper than there are derived channels.
  auto visit = [&](auto&& self, std::size_t k) -> void {
    state[k] = 1;
    path.push_back(k);
    for (const std::size_t node : uses[k]) {
      const std::size_t next = nodes.nodes[node].derived;
      through.push_back(node);
      if (state[next] == 1) {
        // Cuts off the part of the path that merely leads to the loop. With A using B, B using C
        // and C using B, the path is A, B, C and the index is 1, so the message reads B -> C -> B.
        const auto from = std::find(path.begin(), path.end(), next) - path.begin();
        std::string members;
        for (std::size_t m = static_cast<std::size_t>(from); m < path.size(); ++m) {
          members += definitions.channels[path[m]].name + " -> ";
        }
        members += definitions.channels[next].name;
        // The reference inside the first member of the loop, so the message points into the
        // definition it names: in that example, where B uses C.
        const std::size_t at = through[static_cast<std::size_t>(from)];
        throw fault_at(file, nodes.places[at],
                       definitions.channels[next].name + " is defined through itself: " + members);
      }
      if (state[next] == 0) {
        self(self, next);
      }
      through.pop_back();
    }
    path.pop_back();
    state[k] = 2;
  };
  // Starts from each channel not yet seen, since one start reaches only what that channel uses.
  for (std::size_t k = 0; k < count; ++k) {
    if (state[k] == 0) {
      visit(visit, k);
    }
  }
  // Only now, as the search above still reads the nodes. Their places served the messages and are
  // not handed on.
  definitions.nodes = std::move(nodes.nodes);
  return definitions;
}

derive_definitions load_derive_file(const std::string& file,
                                    const std::vector<safe_channel_name>& channels) {
  // Binary mode hands over the bytes as they are, so columns count the file's own bytes.
  file_handle in(std::fopen(file.c_str(), "rb"));
  if (!in) {
    throw file_failure(file, "Error opening derive file %s: ", file.c_str());
  }
  // A derive file is a few lines: one far larger is not one.
  constexpr std::size_t most_bytes = 1 << 20;
  std::string text;
  char buffer[8192];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) {
    text.append(buffer, got);
    // Tested after each block, so an oversized or endless input stops soon after the limit and is
    // not read to its end. Exactly 1048576 bytes still pass.
    if (text.size() > most_bytes) {
      throw run_failure(
          format_message("%s: a derive file holds at most %zu bytes\n", file.c_str(), most_bytes));
    }
  }
  // fread returns 0 both at the end and on an error; without this test a file read in part would
  // be parsed as if it were whole.
  if (std::ferror(in.get())) {
    throw file_failure(file, "Error reading derive file %s: ", file.c_str());
  }
  return parse_derive_text(text, file, channels);
}

}  // namespace kalvero
