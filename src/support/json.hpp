#pragma once
// Strict JSON: a reader that keeps what typed reading needs (keys in body order with repeats,
// each number's lexical class, positions), value checks that produce the reader's error texts,
// and exact compact and pretty writers.
//
// Error texts follow one layout: "<dotted.path>: <message> at line L column C", the path and its
// ": " only when the error lies inside a field. Messages name the kind of misfit, e.g.
//   invalid type: floating point `1.5`, expected i32
//   invalid value: integer `70000`, expected u16
//   invalid length 1, expected struct variant CommandRequest::MouseClick with 2 elements
//   unknown variant `Mute`, expected one of `play_pause`, `next`, `previous`, ...
//   missing field `delta_x`
//   duplicate field `type`
// Positions are 1-based; a value's `end` is the line and column of its last character.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nudgelet::support::json {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class Type { Null, Bool, Number, String, Array, Object };
// Lexical class of a number: no sign, fraction or exponent; a leading minus and no fraction or
// exponent; or with a fraction or an exponent.
enum class NumberClass { Unsigned, Negative, Float };

struct Member;

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  NumberClass number_class = NumberClass::Unsigned;
  std::string text;               // a string's decoded UTF-8, or a number's lexeme
  std::vector<Value> items;       // array elements
  std::vector<Member> members;    // object members in body order, repeats kept
  Position start;                 // first character
  Position end;                   // last character

  bool is_null() const { return type == Type::Null; }
  // An unsigned integer that fits in 64 bits, else nothing.
  std::optional<std::uint64_t> as_u64() const;
  // A (possibly negative) integer that fits in 64 bits, else nothing.
  std::optional<std::int64_t> as_i64() const;
};

struct Member {
  std::string key;
  Value value;
};

enum class ErrorClass { Syntax, Shape };

struct ReadError {
  ErrorClass error_class = ErrorClass::Syntax;
  std::string path;     // dotted path of the field, empty at the top
  std::string message;  // the misfit, without path or position
  Position position;
  // "<path>: <message> at line L column C"
  std::string display() const;
  // The same error inside field `name` (prefixes the path).
  ReadError within(std::string_view name) const;
};

template <class T>
using Read = std::expected<T, ReadError>;

// What may follow the first complete value: nothing but JSON white space (files), or anything
// (request bodies, where the rest is ignored).
enum class Trailing { Reject, Ignore };

constexpr std::size_t max_depth = 128;

// Parses one JSON value: strict RFC 8259 (no BOM, comments, trailing commas, NaN; strings must be
// valid UTF-8 and escapes valid; lone surrogate escapes are refused). Nesting deeper than
// max_depth is a syntax error ("recursion limit exceeded").
Read<Value> parse(std::string_view text, Trailing trailing);

// Called while the top-level value is read, so that a misfit is refused where a reader taking the
// body piece by piece meets it, before any broken JSON further on. A hook that returns an error
// stops the parse with that error; an empty hook is not called.
using KeyHook = std::function<std::optional<ReadError>(std::string_view key, Position at)>;
using MemberHook = std::function<std::optional<ReadError>(const Member&)>;
using ElementHook = std::function<std::optional<ReadError>(std::size_t index, const Value&)>;
struct TopLevelHooks {
  KeyHook key;          // an object's key as soon as it is read, before its value; `at` is its closing quote
  MemberHook member;    // an object's member as soon as its value is complete
  ElementHook element;  // an array's element (counted from 0) as soon as it is complete
};
Read<Value> parse(std::string_view text, Trailing trailing, const TopLevelHooks& hooks);
Read<Value> parse(std::string_view text, Trailing trailing, const MemberHook& top_level_member);

// --- Error construction ---------------------------------------------------------------------
// How a value is described in an "invalid type" message: `null`, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
ReadError shape_error(std::string message, Position at);
// A syntax-class error found after parsing (e.g. "trailing characters" for an array element
// beyond a fixed-length record, which a streaming reader would report as malformed JSON).
ReadError syntax_error(std::string message, Position at);
ReadError invalid_type(const Value& v, std::string_view expected, Position at);
ReadError invalid_value(const Value& v, std::string_view expected, Position at);
ReadError invalid_length(std::size_t length, std::string_view expected, Position at);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names, Position at);
ReadError unknown_field(std::string_view name, std::span<const std::string_view> names, Position at);
ReadError missing_field(std::string_view name, Position at);
ReadError duplicate_field(std::string_view name, Position at);

// --- Value checks (errors located at the value's end) ----------------------------------------
Read<std::string> read_string(const Value& v);      // expected "a string"
Read<bool> read_bool(const Value& v);               // expected "a boolean"
Read<std::int32_t> read_i32(const Value& v);        // integer only; out of range: invalid value "i32"
Read<std::uint16_t> read_u16(const Value& v);       // integer only; out of range: invalid value "u16"
Read<std::uint32_t> read_u32(const Value& v);
Read<std::uint64_t> read_u64(const Value& v);
// An enumeration: "name", or {"name": null} / {"name": {}}; returns the index in `names`.
// Errors: "string or map" (wrong type), "map with a single key" (0 or 2+ keys), "unit" (value
// other than null/{}), unknown variant (name not in the list).
Read<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names);

// Matches an object's members to `fields` in body order: slot i holds the member value of
// fields[i] or nullptr. Unknown keys are skipped; a known key given twice is a duplicate-field
// error located at the object's end.
Read<std::vector<const Value*>> match_fields(const Value& object, std::span<const std::string_view> fields);

// --- Writers ---------------------------------------------------------------------------------
// Escaping: quotation mark and backslash with a backslash; \b \t \n \f \r; other controls below
// U+0020 as \u00XX with lower-case hex; everything else (U+007F, non-ASCII, solidus) unchanged.
void append_escaped(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Builds compact or pretty (two spaces, LF, no final line end, [] for an empty list) JSON text.
class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(Style style = Style::Compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& number(std::uint64_t value);
  Writer& number(std::int64_t value);
  // Any other integer type (int, std::uint16_t, ...), which would otherwise be ambiguous.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, std::uint64_t> && !std::same_as<T, std::int64_t>)
  Writer& number(T value) {
    if constexpr (std::signed_integral<T>) {
      return number(static_cast<std::int64_t>(value));
    } else {
      return number(static_cast<std::uint64_t>(value));
    }
  }
  Writer& null();
  // A value already written as JSON text (compact), copied as it is.
  Writer& raw(std::string_view json);

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();
  Style style_;
  std::string out_;
  struct Frame {
    bool array;
    bool empty = true;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

}  // namespace nudgelet::support::json
