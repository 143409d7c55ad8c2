#include "support/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace nudgelet::support::json {
namespace {

using namespace std::string_literals;

Value parsed(std::string_view text) {
  auto v = parse(text, Trailing::Reject);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : Value{};
}

std::string syntax_failure(std::string_view text, Trailing trailing = Trailing::Reject) {
  auto v = parse(text, trailing);
  if (v) return "parsed";
  EXPECT_EQ(v.error().error_class, ErrorClass::Syntax) << text;
  return v.error().display();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, RefusesMalformedTextWithMessageAndPosition) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"type":"wake")", "EOF while parsing an object at line 1 column 14"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"([1,2)", "EOF while parsing a list at line 1 column 4"},
      {R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"([1,])", "trailing comma at line 1 column 4"},
      {"{} // note", "trailing characters at line 1 column 4"},
      {R"({"a":1} {"b":2})", "trailing characters at line 1 column 9"},
      {"/* note */ {}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\"a\":\n  tru", "EOF while parsing a value at line 2 column 5"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"([01])", "invalid number at line 1 column 3"},
      {R"([-x])", "invalid number at line 1 column 3"},
      {R"([1.e5])", "invalid number at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"a\0b\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntax_failure(c.text), c.error) << c.text;
}

TEST(JsonParse, TrailingTextIsIgnoredOnlyWhenAsked) {
  for (std::string text : {R"({"a":1} {"b":2})"s, "{\"a\":1}garbage \xff"s, "{}}"s}) {
    auto v = parse(text, Trailing::Ignore);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->type, Type::Object);
    EXPECT_FALSE(parse(text, Trailing::Reject).has_value()) << text;
  }
  EXPECT_EQ(parse("12x", Trailing::Ignore)->text, "12");
  // What precedes the end of the first value is still checked.
  EXPECT_EQ(syntax_failure(R"({"a":1,})", Trailing::Ignore), "trailing comma at line 1 column 8");
  // Surrounding JSON white space is fine for files.
  EXPECT_TRUE(parse(" \t\r\n{}\r\n ", Trailing::Reject).has_value());
}

TEST(JsonParse, NestingLimitIs128WithoutDeepRecursion) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128), Trailing::Reject).has_value());
  EXPECT_EQ(syntax_failure(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(syntax_failure(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(syntax_failure(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonParse, KeepsNumberLexemesAndClasses) {
  struct Case {
    std::string text;
    NumberClass number_class;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  const std::vector<Case> cases = {
      {"5", NumberClass::Unsigned, 5, 5},
      {"-5", NumberClass::Negative, std::nullopt, -5},
      {"-0", NumberClass::Negative, std::nullopt, 0},
      {"1.5", NumberClass::Float, std::nullopt, std::nullopt},
      {"1e2", NumberClass::Float, std::nullopt, std::nullopt},
      {"-2.5E-3", NumberClass::Float, std::nullopt, std::nullopt},
      {"18446744073709551615", NumberClass::Unsigned, 18446744073709551615u, std::nullopt},
      {"-9223372036854775808", NumberClass::Negative, std::nullopt, INT64_MIN},
      {"123456789012345678901234567890", NumberClass::Unsigned, std::nullopt, std::nullopt},
      {"1e99999", NumberClass::Float, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = parsed(c.text);
    EXPECT_EQ(v.type, Type::Number) << c.text;
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.number_class, c.number_class) << c.text;
    EXPECT_EQ(v.as_u64(), c.u64) << c.text;
    EXPECT_EQ(v.as_i64(), c.i64) << c.text;
  }
}

TEST(JsonParse, KeepsMembersInBodyOrderWithRepeatsAndPositions) {
  Value v = parsed("{\"b\":1,\"a\":2,\"b\":[true,null]\n,\"s\": \"x\\u00e9\\ud83d\\ude00\\n\\/\"}");
  ASSERT_EQ(v.type, Type::Object);
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[1].key, "a");
  EXPECT_EQ(v.members[2].key, "b");
  EXPECT_EQ(v.members[0].value.text, "1");
  ASSERT_EQ(v.members[2].value.items.size(), 2u);
  EXPECT_TRUE(v.members[2].value.items[0].boolean);
  EXPECT_TRUE(v.members[2].value.items[1].is_null());
  EXPECT_EQ(v.members[3].value.text, "x\xc3\xa9\xf0\x9f\x98\x80\n/");

  EXPECT_EQ(v.start, (Position{1, 1}));
  EXPECT_EQ(v.end, (Position{2, 32}));
  EXPECT_EQ(v.members[2].value.start, (Position{1, 18}));
  EXPECT_EQ(v.members[2].value.end, (Position{1, 28}));
  EXPECT_EQ(v.members[2].value.items[1].start, (Position{1, 24}));
  EXPECT_EQ(v.members[3].value.start, (Position{2, 7}));
}

TEST(JsonParse, TopLevelMemberHookSeesMembersAsTheyCompleteAndCanStop) {
  std::vector<std::string> seen;
  MemberHook record = [&](const Member& m) -> std::optional<ReadError> {
    seen.push_back(m.key);
    return std::nullopt;
  };
  ASSERT_TRUE(parse(R"({"a":{"b":1},"c":[{"d":2}]})", Trailing::Reject, record).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));

  // A refused tag wins over the syntax error that follows it.
  MemberHook tag_must_be_string = [](const Member& m) -> std::optional<ReadError> {
    if (m.key == "type" && m.value.type != Type::String) {
      return invalid_type(m.value, "variant identifier", m.value.end);
    }
    return std::nullopt;
  };
  auto refused = parse(R"({"type":5,"x":)", Trailing::Ignore, tag_must_be_string);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_class, ErrorClass::Shape);
  EXPECT_EQ(refused.error().display(), "invalid type: integer `5`, expected variant identifier at line 1 column 9");

  auto malformed = parse(R"({"type":"wake","x":)", Trailing::Ignore, tag_must_be_string);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().error_class, ErrorClass::Syntax);
}

TEST(JsonParse, TopLevelKeyAndElementHooksRunAsTheBodyIsRead) {
  std::vector<std::string> seen;
  TopLevelHooks hooks;
  hooks.key = [&](std::string_view key, Position at) -> std::optional<ReadError> {
    seen.push_back("key " + std::string(key) + "@" + std::to_string(at.column));
    if (key == "stop") return shape_error("stopped", at);
    return std::nullopt;
  };
  hooks.member = [&](const Member& m) -> std::optional<ReadError> {
    seen.push_back("member " + m.key);
    return std::nullopt;
  };
  hooks.element = [&](std::size_t index, const Value& v) -> std::optional<ReadError> {
    seen.push_back("element " + std::to_string(index));
    if (v.type == Type::Bool) return shape_error("no flags", v.end);
    return std::nullopt;
  };
  ASSERT_TRUE(parse(R"({"a":{"b":1},"c":[2]})", Trailing::Reject, hooks).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"key a@4", "member a", "key c@16", "member c"}));

  // A key is seen before its colon and value, so a refusal outranks the broken rest.
  seen.clear();
  auto stopped = parse(R"({"a":1, "stop")", Trailing::Ignore, hooks);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(), "stopped at line 1 column 14");

  seen.clear();
  auto flagged = parse(R"([[1],{"x":2},true,)", Trailing::Ignore, hooks);
  ASSERT_FALSE(flagged.has_value());
  EXPECT_EQ(flagged.error().display(), "no flags at line 1 column 17");
  EXPECT_EQ(seen, (std::vector<std::string>{"element 0", "element 1", "element 2"}));
}

// --- Value checks ---

template <class F>
std::string check(std::string_view text, F reader) {
  auto r = reader(parsed(text));
  if (r) return "ok " + std::to_string(*r);
  EXPECT_EQ(r.error().error_class, ErrorClass::Shape);
  return r.error().display();
}

TEST(JsonValueChecks, IntegersAreExactAndInRange) {
  struct Case {
    std::string text;
    std::string i32;
    std::string u16;
  };
  const std::vector<Case> cases = {
      {"2147483647", "ok 2147483647", "invalid value: integer `2147483647`, expected u16 at line 1 column 10"},
      {"-2147483648", "ok -2147483648", "invalid value: integer `-2147483648`, expected u16 at line 1 column 11"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10",
       "invalid value: integer `2147483648`, expected u16 at line 1 column 10"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11",
       "invalid value: integer `-2147483649`, expected u16 at line 1 column 11"},
      {"99999999999999999999", "invalid value: integer `99999999999999999999`, expected i32 at line 1 column 20",
       "invalid value: integer `99999999999999999999`, expected u16 at line 1 column 20"},
      {"65535", "ok 65535", "ok 65535"},
      {"65536", "ok 65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"0", "ok 0", "ok 0"},
      {"-0", "ok 0", "invalid value: integer `-0`, expected u16 at line 1 column 2"},
      {"-1", "ok -1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected i32 at line 1 column 3",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected i32 at line 1 column 3",
       "invalid type: floating point `100.0`, expected u16 at line 1 column 3"},
      {"7778.0", "invalid type: floating point `7778.0`, expected i32 at line 1 column 6",
       "invalid type: floating point `7778.0`, expected u16 at line 1 column 6"},
      {R"("5")", "invalid type: string \"5\", expected i32 at line 1 column 3",
       "invalid type: string \"5\", expected u16 at line 1 column 3"},
      {"null", "invalid type: null, expected i32 at line 1 column 4",
       "invalid type: null, expected u16 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected i32 at line 1 column 4",
       "invalid type: boolean `true`, expected u16 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.text, read_i32), c.i32) << c.text;
    EXPECT_EQ(check(c.text, read_u16), c.u16) << c.text;
  }
  EXPECT_EQ(check("4294967295", read_u32), "ok 4294967295");
  EXPECT_EQ(check("4294967296", read_u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(check("18446744073709551615", read_u64), "ok 18446744073709551615");
}

TEST(JsonValueChecks, StringsAndBooleansNameWhatTheyGot) {
  EXPECT_EQ(read_string(parsed(R"("a\"b")")).value(), "a\"b");
  EXPECT_EQ(read_string(parsed("null")).error().display(), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(read_string(parsed(" [1]")).error().display(), "invalid type: sequence, expected a string at line 1 column 4");
  EXPECT_EQ(read_bool(parsed("false")).value(), false);
  EXPECT_EQ(read_bool(parsed("{}")).error().display(), "invalid type: map, expected a boolean at line 1 column 2");
  // Quoted values stay on one line.
  EXPECT_EQ(read_bool(parsed(R"("a\n\"\\")")).error().message, R"(invalid type: string "a\n\"\\", expected a boolean)");
}

TEST(JsonValueChecks, EnumerationsInTheirForms) {
  constexpr std::array<std::string_view, 6> media = {"play_pause", "next", "previous", "mute", "volume_up", "volume_down"};
  constexpr std::array<std::string_view, 2> directions = {"down", "up"};
  auto read = [](std::string_view text, std::span<const std::string_view> names) -> std::string {
    auto r = read_enum(parsed(text), names);
    return r ? "ok " + std::to_string(*r) : r.error().message;
  };
  EXPECT_EQ(read(R"("mute")", media), "ok 3");
  EXPECT_EQ(read(R"({"mute":null})", media), "ok 3");
  EXPECT_EQ(read(R"({"mute":{}})", media), "ok 3");
  EXPECT_EQ(read(R"({"mute":1})", media), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read(R"({"mute":[]})", media), "invalid type: sequence, expected unit");
  EXPECT_EQ(read(R"({})", media), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(R"({"mute":null,"next":null})", media), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read("null", media), "invalid type: null, expected string or map");
  EXPECT_EQ(read("3", media), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(read(R"("Mute")", media),
            "unknown variant `Mute`, expected one of `play_pause`, `next`, `previous`, `mute`, `volume_up`, "
            "`volume_down`");
  EXPECT_EQ(read(R"({"Mute":null})", media).substr(0, 23), "unknown variant `Mute`,");
  EXPECT_EQ(read(R"("sideways")", directions), "unknown variant `sideways`, expected `down` or `up`");
  EXPECT_EQ(read_enum(parsed(R"( "x")"), directions).error().position, (Position{1, 4}));
}

TEST(JsonValueChecks, MatchFieldsInBodyOrderAndRefusesRepeats) {
  constexpr std::array<std::string_view, 3> fields = {"a", "b", "c"};
  Value v = parsed(R"({"b":1,"x":2,"x":3,"a":4})");
  auto slots = match_fields(v, fields);
  ASSERT_TRUE(slots.has_value());
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0]->text, "4");
  EXPECT_EQ((*slots)[1]->text, "1");
  EXPECT_EQ((*slots)[2], nullptr);

  auto repeated = match_fields(parsed(R"({"a":1,"b":2,"a":3})"), fields);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().display(), "duplicate field `a` at line 1 column 19");
}

TEST(JsonErrors, PathsAndConstructedMessages) {
  ReadError e = missing_field("delta_x", Position{1, 30});
  EXPECT_EQ(e.error_class, ErrorClass::Shape);
  EXPECT_EQ(e.display(), "missing field `delta_x` at line 1 column 30");
  EXPECT_EQ(e.within("action").within("outer").display(), "outer.action: missing field `delta_x` at line 1 column 30");
  EXPECT_EQ(invalid_length(1, "struct variant CommandRequest::MouseClick with 2 elements", Position{1, 13}).display(),
            "invalid length 1, expected struct variant CommandRequest::MouseClick with 2 elements at line 1 column 13");
  constexpr std::array<std::string_view, 1> one = {"mac"};
  EXPECT_EQ(unknown_field("x", one, Position{}).message, "unknown field `x`, expected `mac`");
  EXPECT_EQ(syntax_error("trailing characters", Position{1, 9}).error_class, ErrorClass::Syntax);
}

// --- Writers ---

TEST(JsonWriter, CompactAndPrettyLayouts) {
  auto build = [](Writer::Style style) {
    Writer w(style);
    w.begin_object()
        .key("a").number(1)
        .key("b").begin_array().number(std::int64_t{-2}).boolean(true).null().end_array()
        .key("c").begin_object().end_object()
        .key("d").begin_array().end_array()
        .key("e").begin_array().begin_object().key("f").string("g").end_object().end_array()
        .key("r").raw(R"({"x":[1]})")
        .key("p").number(std::uint16_t{65535})
        .end_object();
    return std::move(w).text();
  };
  EXPECT_EQ(build(Writer::Style::Compact),
            R"({"a":1,"b":[-2,true,null],"c":{},"d":[],"e":[{"f":"g"}],"r":{"x":[1]},"p":65535})");
  EXPECT_EQ(build(Writer::Style::Pretty),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    -2,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": [\n"
            "    {\n"
            "      \"f\": \"g\"\n"
            "    }\n"
            "  ],\n"
            "  \"r\": {\"x\":[1]},\n"
            "  \"p\": 65535\n"
            "}");
  EXPECT_EQ(Writer(Writer::Style::Pretty).begin_array().end_array().text(), "[]");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(quote("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xc3\xa9"),
            "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9\"");
  EXPECT_EQ(Writer().begin_object().key("k\"").string("\0"s).end_object().text(), R"({"k\"":"\u0000"})");

  // Every ASCII character survives a write and a read.
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  EXPECT_EQ(parsed(quote(all)).text, all);
}

}  // namespace
}  // namespace nudgelet::support::json
