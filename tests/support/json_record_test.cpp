// Records described by a field table: the writer, the stored-file reader and the body reader.
#include "support/json_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace nudgelet::support::json {
namespace {

enum class Colour { Red, Green };
constexpr std::array<std::string_view, 2> colour_names{"red", "green"};

// One field of each presence.
struct Sample {
  std::string name;
  std::uint16_t port = 0;
  std::optional<bool> flag;
  Colour colour = Colour::Green;
  bool operator==(const Sample&) const = default;
};

constexpr std::array sample_fields{
    field<&Sample::name>("name"),
    field<&Sample::port>("port"),
    field<&Sample::flag>("flag"),
    defaulted<&Sample::colour, Named<colour_names>>("colour"),
};
constexpr Record<Sample> sample_record{"struct Sample", sample_fields};

std::string outcome(const Read<Sample>& read) {
  if (!read) return (read.error().error_class == ErrorClass::Syntax ? "syntax: " : "") + read.error().display();
  Writer w;
  write_record(w, *read, sample_record);
  return std::move(w).text();
}

std::string stored(std::string_view text) {
  auto v = parse(text, Trailing::Reject);
  if (!v) return "unparsed";
  return outcome(read_stored_record(*v, sample_record));
}

std::string body(std::string_view text) { return outcome(read_body_record(text, sample_record)); }

TEST(JsonRecord, WritesEveryFieldInTableOrderAndReadsItBack) {
  const Sample sample{"n\"1", 65535, true, Colour::Red};
  Writer w(Writer::Style::Pretty);
  write_record(w, sample, sample_record);
  EXPECT_EQ(w.text(), "{\n  \"name\": \"n\\\"1\",\n  \"port\": 65535,\n  \"flag\": true,\n  \"colour\": \"red\"\n}");
  auto read = read_stored_record(*parse(w.text(), Trailing::Reject), sample_record);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, sample);
  EXPECT_EQ(read_body_record(w.text(), sample_record), sample);
  // Not given is written as null.
  EXPECT_EQ(stored(R"({"port":1,"name":"n"})"), R"({"name":"n","port":1,"flag":null,"colour":"green"})");
}

// A stored file is at hand as a whole: repeats, then absent required fields, then the values in
// table order, each refusal at the end of the object.
TEST(JsonRecord, StoredReaderChecksInItsOrder) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"name":5,"port":1,"name":6})", "duplicate field `name` at line 1 column 28"},
      {R"({"port":"x"})", "missing field `name` at line 1 column 12"},
      {R"({"port":"x","name":5})", "name: invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"colour":{"red":null},"x":[1],"flag":null,"port":2,"name":""})",
       R"({"name":"","port":2,"flag":null,"colour":"red"})"},
      {R"(["n",1,true])", R"({"name":"n","port":1,"flag":true,"colour":"green"})"},
      {R"(["n",1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
      {R"(["n","1"])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 9"},
      {R"(["n",1,null,"red","x"])", "invalid length 5, expected fewer elements in array at line 1 column 22"},
      {R"(["n",1,null,"blue"])",
       "colour: unknown variant `blue`, expected `red` or `green` at line 1 column 18"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored(c.text), c.outcome) << c.text;
  Sample start{"kept", 7, false, Colour::Red};
  EXPECT_EQ(read_stored_record(*parse(R"({"port":8,"name":"n"})", Trailing::Reject), sample_record, start),
            (Sample{"n", 8, false, Colour::Red}));
}

// A body is checked as it comes: in body order, a repeat before the rest is read, an element past
// the fields where the array should close.
TEST(JsonRecord, BodyReaderChecksAsTheBodyComes) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"name":"n","name":)", "duplicate field `name` at line 1 column 18"},
      {R"({"port":"x","name":5})", "port: invalid type: string \"x\", expected u16 at line 1 column 11"},
      {R"({"port":1})", "missing field `name` at line 1 column 10"},
      {R"({"name":"n","port":1,"flag":null} {)", R"({"name":"n","port":1,"flag":null,"colour":"green"})"},
      {R"(["n",1,null])", R"({"name":"n","port":1,"flag":null,"colour":"green"})"},
      {R"(["n",1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
      {R"(["n",1,null,"red",7)", "syntax: trailing characters at line 1 column 19"},
      {R"(["n",70000,)", "port: invalid value: integer `70000`, expected u16 at line 1 column 10"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.text), c.outcome) << c.text;
}

}  // namespace
}  // namespace nudgelet::support::json
