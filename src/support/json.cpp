/*
 * Reads JSON text into a tree of Value nodes that keep positions, key order and each number's
 * lexical class, then checks tree values against typed fields with uniform error texts, and writes
 * JSON text back out. Each parse overload builds a Parser over the text and calls run, which reads
 * one value. parse_value dispatches on the first character, and containers recurse into it, one
 * level of depth per container. The first failure stores its error in error_ and returns false,
 * and every caller passes that false straight up to run. The read_* checks and match_fields report
 * misfits through the error constructors, positioned at the value's end. Writer keeps a stack of
 * open containers and an after-key flag, so callers must pair each begin with its end and write a
 * key before each object value.
 */
#include "support/json.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "support/text.hpp"

namespace nudgelet::support::json {

namespace {

// Syntax messages, worded as the reader reports them.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_not_string = "key must be a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

// Returns the digit's value 0 to 15 for either letter case, or -1, which parse_hex4 reports as an
// invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text, one recursion level per container; containers deeper than max_depth
// are refused before descending, so the stack stays bounded whatever the input.
class Parser {
 public:
  // hooks may be null, which is what the two-argument parse passes, and then no hook runs; the
  // text and hooks are borrowed and must outlive the Parser.
  Parser(std::string_view text, const TopLevelHooks* hooks) : text_(text), hooks_(hooks) {}

  // With Trailing::Ignore nothing after the first value is examined, so "1 x" gives 1; with Reject
  // only white space may follow, and "1 x" fails at the x.
  Read<Value> run(Trailing trailing) {
    Value value;
    if (!parse_value(value, 0)) return std::unexpected(std::move(error_));
    if (trailing == Trailing::Reject) {
      skip_white_space();
      if (at_ < text_.size()) {
        fail(at_, trailing_characters);
        return std::unexpected(std::move(error_));
      }
    }
    return value;
  }

 private:
  // Line and column of the character at `index`; valid for any index on the current line.
  Position here(std::size_t index) const {
    // Uses the tracked line_start_, so it is cheap, unlike fail, which rescans from the start. For
    // example, with line_start_ 10, index 12 is column 3.
    return Position{line_, static_cast<std::uint32_t>(index + 1 - line_start_)};
  }

  // Errors point just past the offending character (at the end of the text for an EOF), counted
  // from the start of its line: the first character of a line is column 1.
  bool fail(std::size_t offending, std::string_view message) {
    // EOF errors pass at_ == size, and end stays at the size, so the column is the length of the
    // last line; otherwise end is one past the offending character.
    std::size_t end = offending < text_.size() ? offending + 1 : text_.size();
    Position position;
    std::size_t line_start = 0;
    // The position is rebuilt by rescanning, because some failures (inside strings or numbers) are
    // found without skip_white_space having updated line_.
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++position.line;
        line_start = i + 1;
      }
    }
    position.column = static_cast<std::uint32_t>(end - line_start);
    error_ = ReadError{ErrorClass::Syntax, {}, std::string(message), position};
    return false;
  }

  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }

  // Only space, tab, CR and LF count as white space; LF alone advances the line count, so CRLF
  // ends count as one line each.
  void skip_white_space() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '\n') {
        ++line_;
        line_start_ = at_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++at_;
    }
  }

  // Value.start is set before dispatch and end after, from the index of the last consumed
  // character. Because tokens never contain raw newlines and containers update the line while
  // skipping white space, here() stays on the right line.
  bool parse_value(Value& out, std::size_t depth) {
    skip_white_space();
    if (at_end()) return fail(at_, eof_value);
    out.start = here(at_);
    bool ok = false;
    switch (peek()) {
      case 'n':
        out.type = Type::Null;
        ok = parse_literal("null");
        break;
      case 't':
        out.type = Type::Bool;
        out.boolean = true;
        ok = parse_literal("true");
        break;
      case 'f':
        out.type = Type::Bool;
        out.boolean = false;
        ok = parse_literal("false");
        break;
      case '"':
        out.type = Type::String;
        ok = parse_string(out.text);
        break;
      case '[':
        // The top-level value is at depth 0 and its container is read at depth 1, so at most
        // max_depth containers may nest; the next opening bracket is refused before any recursion.
        if (depth >= max_depth) return fail(at_, recursion_limit);
        out.type = Type::Array;
        ok = parse_array(out, depth + 1);
        break;
      case '{':
        if (depth >= max_depth) return fail(at_, recursion_limit);
        out.type = Type::Object;
        ok = parse_object(out, depth + 1);
        break;
      default:
        if (peek() == '-' || is_digit(peek())) {
          out.type = Type::Number;
          ok = parse_number(out);
        } else {
          return fail(at_, expected_value);
        }
    }
    if (!ok) return false;
    // Every successful branch has consumed at least one character, so at_ - 1 is the value's last
    // character.
    out.end = here(at_ - 1);
    return true;
  }

  // Nothing after the word is checked here: "nullx" fails later as trailing characters or as a
  // missing comma. "nul" at the end of the text is an EOF error; "nulx" fails at the x with
  // expected ident.
  bool parse_literal(std::string_view word) {
    ++at_;  // the first letter chose the literal
    for (std::size_t k = 1; k < word.size(); ++k, ++at_) {
      if (at_end()) return fail(at_, eof_value);
      if (peek() != word[k]) return fail(at_, expected_ident);
    }
    return true;
  }

  // Follows the JSON number grammar: "01" fails at the 1, "1." and "1e+" at the end of the text
  // fail as EOF, "1.e5" fails at the e. The lexeme is kept as text; the digits are converted only
  // when as_u64 or as_i64 asks for them.
  bool parse_number(Value& out) {
    std::size_t begin = at_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++at_;
      if (at_end()) return fail(at_, invalid_number);
    }
    if (peek() == '0') {
      ++at_;
      if (!at_end() && is_digit(peek())) return fail(at_, invalid_number);
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++at_;
    } else {
      return fail(at_, invalid_number);
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++at_;
      if (at_end()) return fail(at_, eof_value);
      if (!is_digit(peek())) return fail(at_, invalid_number);
      while (!at_end() && is_digit(peek())) ++at_;
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++at_;
      if (at_end()) return fail(at_, eof_value);
      if (!is_digit(peek())) return fail(at_, invalid_number);
      while (!at_end() && is_digit(peek())) ++at_;
      is_float = true;
    }
    // A fraction or an exponent makes it Float even when negative: "-5" is Negative, "-5.0" and
    // "1e2" are Float.
    out.number_class = is_float    ? NumberClass::Float
                       : negative ? NumberClass::Negative
                                  : NumberClass::Unsigned;
    out.text.assign(text_.substr(begin, at_ - begin));
    return true;
  }

  bool parse_hex4(std::uint32_t& out) {
    // When fewer than four characters remain, the cursor jumps to the end so that the error
    // reports an EOF at the end of the text.
    if (text_.size() - at_ < 4) {
      at_ = text_.size();
      return fail(at_, eof_string);
    }
    out = 0;
    for (int k = 0; k < 4; ++k, ++at_) {
      int v = hex_value(peek());
      if (v < 0) return fail(at_, invalid_escape);
      out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // After "\u": one escape, or a surrogate pair of two.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t first = 0;
    if (!parse_hex4(first)) return false;
    // A low surrogate first is refused at its last hex digit. Values outside D800 to DFFF are
    // ordinary code points and are appended at once.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(at_ - 1, lone_surrogate);
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, static_cast<char32_t>(first));
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail(at_, eof_string);
      if (peek() != expected) return fail(at_, end_of_hex_escape);
      ++at_;
    }
    std::uint32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(at_ - 1, lone_surrogate);
    append_utf8(out, static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)));
    return true;
  }

  // At the opening quote. Raw bytes are copied in runs between escapes; the decoded text is
  // checked for valid UTF-8 once the closing quote is reached (escapes only ever add whole
  // sequences, so checking the result is the same as checking each run).
  bool parse_string(std::string& out) {
    // Skips the opening quote; out is cleared because the caller may pass a reused string. run
    // marks the start of the raw bytes not yet copied.
    ++at_;
    out.clear();
    std::size_t run = at_;
    while (true) {
      if (at_end()) return fail(at_, eof_string);
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(text_.substr(run, at_ - run));
        ++at_;
        // Reported at the closing quote, since the UTF-8 check runs on the whole decoded text once
        // the string is complete.
        if (!is_valid_utf8(out)) return fail(at_ - 1, invalid_code_point);
        return true;
      }
      if (c == '\\') {
        // The raw run before the backslash is flushed first, so the decoded characters stay in
        // order.
        out.append(text_.substr(run, at_ - run));
        ++at_;
        if (at_end()) return fail(at_, eof_string);
        char escape = peek();
        ++at_;
        switch (escape) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u':
            if (!parse_unicode_escape(out)) return false;
            break;
          default:
            return fail(at_ - 1, invalid_escape);
        }
        run = at_;
        continue;
      }
      if (c < 0x20) return fail(at_, control_character);
      ++at_;
    }
  }

  // first makes the comma required only between elements. Example: "[1,]" fails as a trailing
  // comma, "[1 2]" as expected `,` or `]`, and "[,1]" as expected value.
  bool parse_array(Value& out, std::size_t depth) {
    ++at_;
    bool first = true;
    while (true) {
      skip_white_space();
      if (at_end()) return fail(at_, eof_list);
      if (peek() == ']') {
        ++at_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail(at_, expected_list_comma);
        ++at_;
        skip_white_space();
        if (at_end()) return fail(at_, eof_value);
        if (peek() == ']') return fail(at_, trailing_comma);
      }
      first = false;
      out.items.emplace_back();
      if (!parse_value(out.items.back(), depth)) return false;
      // depth is 1 only for the top-level array, so nested arrays never call the hook. The index
      // is the element's position counting from 0.
      if (depth == 1 && hooks_ != nullptr && hooks_->element) {
        if (!pass(hooks_->element(out.items.size() - 1, out.items.back()))) return false;
      }
    }
  }

  // Members are appended in body order and repeated keys are kept; duplicates are judged later by
  // match_fields, not here.
  bool parse_object(Value& out, std::size_t depth) {
    ++at_;
    bool first = true;
    while (true) {
      skip_white_space();
      if (at_end()) return fail(at_, eof_object);
      if (peek() == '}') {
        ++at_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail(at_, expected_object_comma);
        ++at_;
        skip_white_space();
        if (at_end()) return fail(at_, eof_value);
        if (peek() == '}') return fail(at_, trailing_comma);
      }
      first = false;
      if (peek() != '"') return fail(at_, key_not_string);
      out.members.emplace_back();
      Member& member = out.members.back();
      if (!parse_string(member.key)) return false;
      // Runs before the colon and value are read, so a hook can refuse a key even if the text
      // after it is malformed.
      if (depth == 1 && hooks_ != nullptr && hooks_->key) {
        if (!pass(hooks_->key(member.key, here(at_ - 1)))) return false;
      }
      skip_white_space();
      if (at_end()) return fail(at_, eof_object);
      if (peek() != ':') return fail(at_, expected_colon);
      ++at_;
      // The value is parsed at the same depth as this object's level; parse_value adds one more
      // only if the value is itself a container.
      if (!parse_value(member.value, depth)) return false;
      if (depth == 1 && hooks_ != nullptr && hooks_->member) {
        if (!pass(hooks_->member(member))) return false;
      }
    }
  }

  // A hook's verdict: no error goes on, an error stops the parse with it.
  bool pass(std::optional<ReadError> refused) {
    if (!refused) return true;
    error_ = std::move(*refused);
    return false;
  }

  // The text is borrowed. at_ is the cursor, line_ and line_start_ describe the cursor's line for
  // here(), and error_ holds the first failure for run to return.
  std::string_view text_;
  const TopLevelHooks* hooks_;
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  ReadError error_;
};

// A float as the messages show it: shortest round-trip digits, never an exponent, always with a
// decimal point ("1e2" shows as 100.0). A value beyond double's range shows as written.
std::string float_display(const std::string& lexeme) {
  // from_chars fails on a lexeme beyond double's range, such as "1e400", and that lexeme is shown
  // unchanged.
  double value = 0;
  auto parsed = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (parsed.ec != std::errc()) return lexeme;
  char buffer[512];
  auto printed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (printed.ec != std::errc()) return lexeme;
  std::string out(buffer, printed.ptr);
  // Fixed format drops the point for whole values: "1e2" prints as "100" and becomes "100.0";
  // "1.50" prints as "1.5".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// A string as the messages quote it: in double quotes, with quote, backslash and control
// characters escaped so the message stays on one line.
std::string debug_quote(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += digits[c >> 4];
          out += digits[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// One name gives `a`, two give `a` or `b`, and three or more give one of `a`, `b`, `c`.
std::string names_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

template <class T>
std::optional<T> parse_integer(const std::string& lexeme) {
  T value{};
  auto parsed = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  // The whole lexeme must be consumed and fit in T. Overflow gives nothing, and so does "-0" read
  // as unsigned, since from_chars takes no sign for unsigned types.
  if (parsed.ec != std::errc() || parsed.ptr != lexeme.data() + lexeme.size()) return std::nullopt;
  return value;
}

bool is_integer(const Value& v) {
  return v.type == Type::Number && v.number_class != NumberClass::Float;
}

// An integer field of `expected` ("i32", "u16", ...) in [low, high].
template <class T>
Read<T> read_integer(const Value& v, std::string_view expected) {
  // Floats are a type misfit ("1.5" for i32 is invalid type), while integers that are out of range
  // or unparseable are value misfits ("70000" for u16 is invalid value).
  if (!is_integer(v)) return std::unexpected(invalid_type(v, expected, v.end));
  if constexpr (std::numeric_limits<T>::is_signed) {
    auto value = v.as_i64();
    if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid_value(v, expected, v.end));
    }
    return static_cast<T>(*value);
  } else {
    // Unsigned fields take no minus sign, "-0" included.
    auto value = v.number_class == NumberClass::Unsigned ? v.as_u64() : std::nullopt;
    if (!value || *value > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid_value(v, expected, v.end));
    }
    return static_cast<T>(*value);
  }
}

// A unit is either null or an object with no members; read_enum uses it to check the payload of a
// single-key map.
bool is_unit(const Value& v) { return v.is_null() || (v.type == Type::Object && v.members.empty()); }

}  // namespace

// --- Value -----------------------------------------------------------------------------------

std::optional<std::uint64_t> Value::as_u64() const {
  // Only the Unsigned class qualifies, so "-0" gives nothing; "18446744073709551616" gives nothing
  // on overflow.
  if (type != Type::Number || number_class != NumberClass::Unsigned) return std::nullopt;
  return parse_integer<std::uint64_t>(text);
}

// Accepts both Unsigned and Negative lexemes, so "5" and "-5" both convert; values beyond int64
// range give nothing.
std::optional<std::int64_t> Value::as_i64() const {
  if (type != Type::Number || number_class == NumberClass::Float) return std::nullopt;
  return parse_integer<std::int64_t>(text);
}

// --- ReadError -------------------------------------------------------------------------------

std::string ReadError::display() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  out += " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
  return out;
}

ReadError ReadError::within(std::string_view name) const {
  ReadError out = *this;
  // Prefixes outward as the error is passed up through enclosing fields: "x" within "cmd" becomes
  // "cmd.x".
  out.path = path.empty() ? std::string(name) : std::string(name) + "." + path;
  return out;
}

// --- Parsing ---------------------------------------------------------------------------------

Read<Value> parse(std::string_view text, Trailing trailing) {
  return Parser(text, nullptr).run(trailing);
}

Read<Value> parse(std::string_view text, Trailing trailing, const TopLevelHooks& hooks) {
  return Parser(text, &hooks).run(trailing);
}

// Wraps a single member hook, leaving the key and element hooks empty so they are never called.
Read<Value> parse(std::string_view text, Trailing trailing, const MemberHook& top_level_member) {
  TopLevelHooks hooks;
  hooks.member = top_level_member;
  return parse(text, trailing, hooks);
}

// --- Error construction ----------------------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.type) {
    case Type::Null: return "null";
    case Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      // Floats are shown through float_display, while integers show their lexeme as written, so
      // "007" cannot reach here but "-0" shows as -0.
      if (v.number_class == NumberClass::Float) return "floating point `" + float_display(v.text) + "`";
      return "integer `" + v.text + "`";
    case Type::String: return "string " + debug_quote(v.text);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

ReadError shape_error(std::string message, Position at) {
  return ReadError{ErrorClass::Shape, {}, std::move(message), at};
}

ReadError syntax_error(std::string message, Position at) {
  return ReadError{ErrorClass::Syntax, {}, std::move(message), at};
}

ReadError invalid_type(const Value& v, std::string_view expected, Position at) {
  return shape_error("invalid type: " + describe(v) + ", expected " + std::string(expected), at);
}

ReadError invalid_value(const Value& v, std::string_view expected, Position at) {
  return shape_error("invalid value: " + describe(v) + ", expected " + std::string(expected), at);
}

ReadError invalid_length(std::size_t length, std::string_view expected, Position at) {
  return shape_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names, Position at) {
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  message += names.empty() ? "there are no variants" : "expected " + names_list(names);
  return shape_error(std::move(message), at);
}

ReadError unknown_field(std::string_view name, std::span<const std::string_view> names, Position at) {
  std::string message = "unknown field `" + std::string(name) + "`, ";
  message += names.empty() ? "there are no fields" : "expected " + names_list(names);
  return shape_error(std::move(message), at);
}

ReadError missing_field(std::string_view name, Position at) {
  return shape_error("missing field `" + std::string(name) + "`", at);
}

ReadError duplicate_field(std::string_view name, Position at) {
  return shape_error("duplicate field `" + std::string(name) + "`", at);
}

// --- Value checks ----------------------------------------------------------------------------

Read<std::string> read_string(const Value& v) {
  if (v.type != Type::String) return std::unexpected(invalid_type(v, "a string", v.end));
  return v.text;
}

Read<bool> read_bool(const Value& v) {
  if (v.type != Type::Bool) return std::unexpected(invalid_type(v, "a boolean", v.end));
  return v.boolean;
}

Read<std::int32_t> read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }
Read<std::uint16_t> read_u16(const Value& v) { return read_integer<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }

Read<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  const Value* payload = nullptr;
  if (v.type == Type::String) {
    name = &v.text;
  } else if (v.type == Type::Object) {
    // A map with zero or two or more keys fails before any name is looked up.
    if (v.members.size() != 1) return std::unexpected(invalid_value(v, "map with a single key", v.end));
    name = &v.members[0].key;
    payload = &v.members[0].value;
  } else {
    return std::unexpected(invalid_type(v, "string or map", v.end));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != *name) continue;
    // The payload is checked only once the name matches. So {"next": 1} reports invalid type:
    // integer `1`, expected unit, while an unknown name reports an unknown variant whatever its
    // payload.
    if (payload != nullptr && !is_unit(*payload)) {
      return std::unexpected(invalid_type(*payload, "unit", v.end));
    }
    return i;
  }
  return std::unexpected(unknown_variant(*name, names, v.end));
}

// Runs in fields.size() times members.size() steps. A key repeated that is not in fields is
// skipped without error, and a missing field leaves its slot null for the caller to report.
Read<std::vector<const Value*>> match_fields(const Value& object, std::span<const std::string_view> fields) {
  if (object.type != Type::Object) return std::unexpected(invalid_type(object, "a map", object.end));
  std::vector<const Value*> slots(fields.size(), nullptr);
  for (const Member& member : object.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != member.key) continue;
      // The second occurrence of a known key fails at once, even if other errors would follow
      // later in the body.
      if (slots[i] != nullptr) return std::unexpected(duplicate_field(fields[i], object.end));
      slots[i] = &member.value;
      break;
    }
  }
  return slots;
}

// --- Writers ---------------------------------------------------------------------------------

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  // Bytes from 0x80 up count as plain because the test is on the unsigned value, so UTF-8 text
  // passes through byte for byte.
  const auto plain = [](char ch) { return static_cast<unsigned char>(ch) >= 0x20 && ch != '"' && ch != '\\'; };
  // Most texts need no escape at all: each run of plain characters is appended in one piece.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && plain(text[end])) ++end;
    out.append(text, i, end - i);
    // Return when the last run reaches the end of the text; otherwise text[end] is the one byte
    // that needs an escape.
    if (end == text.size()) return;
    const char ch = text[end];
    i = end + 1;
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const auto c = static_cast<unsigned char>(ch);
        out += "\\u00";
        out += digits[c >> 4];
        out += digits[c & 0xF];
      }
    }
  }
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text);
  out += '"';
  return out;
}

Writer::Writer(Style style) : style_(style) {}

// Emits what goes before any value or key: nothing after a key or at the top level; otherwise a
// comma unless it is the container's first entry, then in Pretty style a line break and two spaces
// per open container.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level, successive values are written with no separator between them.
  if (stack_.empty()) return;
  Frame& frame = stack_.back();
  if (!frame.empty) out_ += ',';
  frame.empty = false;
  if (style_ == Style::Pretty) {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
}

// The following value call sees after_key_ and adds no comma or indent, so each key must be
// followed by exactly one value.
Writer& Writer::key(std::string_view name) {
  before_value();
  out_ += '"';
  append_escaped(out_, name);
  out_ += style_ == Style::Pretty ? "\": " : "\":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Frame's first field is the array flag; empty starts true so the first entry gets no comma.
  stack_.push_back(Frame{false});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Frame{true});
  return *this;
}

Writer& Writer::end_object() {
  // An unbalanced end with no open frame still writes the bracket; indentation uses the depth
  // after the pop. Example in Pretty style: begin_object, key("a"), number(1), end_object gives {,
  // newline, two spaces, "a": 1, newline, }.
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (style_ == Style::Pretty && !empty) {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
  out_ += '}';
  return *this;
}

Writer& Writer::end_array() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  // An empty container closes on the same line, so an empty array is written as [].
  if (style_ == Style::Pretty && !empty) {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
  out_ += ']';
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  out_ += '"';
  append_escaped(out_, text);
  out_ += '"';
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace nudgelet::support::json
