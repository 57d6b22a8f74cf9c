// The JSON reader: its tolerance rules and its refusals.
#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace korvo::json {
namespace {

// Key folding reaches past ASCII, so the two sides may differ in byte length: the Kelvin sign
// takes three bytes, and the six-byte key still matches the four-byte "risk". A shortcut that
// compares sizes first would break this.
TEST(JSONKey, MatchesWithoutRegardToCase) {
  EXPECT_TRUE(KeyMatches("cached_at", "cached_at"));
  EXPECT_TRUE(KeyMatches("Cached_AT", "cached_at"));
  EXPECT_TRUE(KeyMatches("ris\xe2\x84\xaa", "risk"));   // Kelvin sign
  // The literal is split because "c" is a hexadecimal digit and would otherwise be read as part of
  // the \xbf escape.
  EXPECT_TRUE(KeyMatches("\xc5\xbf" "core", "score"));     // long s
  EXPECT_FALSE(KeyMatches("cached_a", "cached_at"));
  EXPECT_FALSE(KeyMatches("cached_att", "cached_at"));
  EXPECT_FALSE(KeyMatches("cached-at", "cached_at"));
  EXPECT_FALSE(KeyMatches("", "x"));
}

struct Inner {
  std::string name;
};
// One member for each kind of binding in the table below: a string, a bool, a list of strings and
// an optional nested record.
struct Outer {
  std::string text;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<Inner> inner;
};

// Has to come before kOuterFields, which takes this table as a template argument of Nested.
constexpr Field<Inner> kInnerFields[] = {{"name", Text<&Inner::name>}};
constexpr Field<Outer> kOuterFields[] = {
    {"text", Text<&Outer::text>},
    {"flag", Flag<&Outer::flag>},
    {"list", Texts<&Outer::list>},
    {"inner", Nested<&Outer::inner, kInnerFields>},
};

// What a document reads as: the fields, or the error.
std::string read(std::string_view in, bool whole = false) {
  Outer o;
  // A non-empty start value shows whether the decoder left text alone: {"text":null} reads back as
  // "preset", not as an empty string.
  o.text = "preset";
  if (Status st = Decode(in, o, kOuterFields, "the test record", whole); !st) return "error: " + st.error().Message();
  std::string out = o.text + "|" + (o.flag ? "true" : "false") + "|";
  for (const auto& s : o.list) out += "[" + s + "]";
  // Keeps an absent record ("|-") apart from one that is present with an empty name ("|inner:").
  out += o.inner ? "|inner:" + o.inner->name : "|-";
  return out;
}

// Null leaves text as it was, resets an optional record, and becomes an empty string inside a
// list. On repeated keys a later list replaces the earlier one, while a record keeps the members
// that the later object doesn't name. An unpaired surrogate escape, like each invalid byte, reads
// as U+FFFD.
TEST(JSONReader, BindsFields) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"text":"a","flag":true,"list":["x",null,"y"],"inner":{"name":"n"}})", "a|true|[x][][y]|inner:n"},
      {R"({"TEXT":"a","Flag":true,"LIST":[],"INNER":{"NAME":"n"}})", "a|true||inner:n"},
      {R"({"text":null,"flag":null,"list":null,"inner":null})", "preset|false||-"},
      {R"({"text":"a","text":"b","text":null})", "b|false||-"},
      {R"({"inner":{"name":"n"},"inner":{}})", "preset|false||inner:n"},       // a repeated record fills again
      {R"({"inner":{"name":"n"},"inner":null})", "preset|false||-"},
      {R"({"list":["a"],"list":["b","c"]})", "preset|false|[b][c]|-"},
      {"null", "preset|false||-"},
      {R"({"text":"\u00e9\ud83d\ude00\ud800\udc00\udc00","x":"\ud800"})",
       "\xc3\xa9\xf0\x9f\x98\x80\xf0\x90\x80\x80\xef\xbf\xbd|false||-"},
      {"{\"text\":\"a\xff\xc3\x28\xed\xa0\x80z\"}", "a\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz|false||-"},
      {"{\"te\\u0078t\":\"k\",\"\\u0074ext\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", "\"\\/\b\f\n\r\t|false||-"},
      {R"({"x":[{"y":[1,-2.5e+3,true,false,null,"s",{}]},[]],"text":"a"} trailing)", "a|false||-"},
      // Errors: a type error names the field by its path; a syntax error wins over it.
      {R"({"text":5})", R"(error: cannot use JSON number as string for "text")"},
      {R"({"inner":{"name":[]}})", R"(error: cannot use JSON array as string for "inner.name")"},
      {R"({"list":["a",{}]})", R"(error: cannot use JSON object as string for "list")"},
      {R"({"list":"a"})", R"(error: cannot use JSON string as array of strings for "list")"},
      {R"({"flag":"true"})", R"(error: cannot use JSON string as bool for "flag")"},
      {R"({"inner":[]})", R"(error: cannot use JSON array as object for "inner")"},
      {"[]", "error: cannot use JSON array as the test record"},
      {R"({"text":5,"x":[})", "error: invalid character \"}\" at offset 15"},
      {"", "error: unexpected end of JSON input"},
      {R"({"text":"a)", "error: unexpected end of JSON input"},
      {R"({"x":tru})", "error: invalid character \"}\" at offset 8"},
      {"{\"text\":\"a\nb\"}", "error: invalid character \"\\n\" at offset 10"},
      {R"({"x":1.})", "error: invalid character \"}\" at offset 7"},
      {R"({"x":-})", "error: invalid character \"}\" at offset 6"},
      {R"({"x":"\u12G4"})", "error: invalid character \"G\" at offset 10"},
      {R"({"x" 1})", "error: invalid character \"1\" at offset 5"},
      {R"({,})", "error: invalid character \",\" at offset 1"},
  };
  // These run with whole left false, so the row with " trailing" after the object still succeeds.
  // The input is streamed because all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(read(c.in), c.want) << c.in;
}

// With whole set, only white space may follow the value; the second object at offset 13 is an
// error there and is ignored without it.
TEST(JSONReader, WholeDocument) {
  EXPECT_EQ(read(" {\"text\":\"a\"} \n\t", true), "a|false||-");
  EXPECT_EQ(read(R"({"text":"a"} {})", true), "error: invalid character \"{\" at offset 13 after top-level value");
  EXPECT_EQ(read(R"({"text":"a"} {})", false), "a|false||-");
  // A syntax error after the value is reported even over an earlier type error.
  EXPECT_EQ(read(R"({"text":1} x)", true), "error: invalid character \"x\" at offset 11 after top-level value");
}

TEST(JSONReader, NestingCostsNoStack) {
  // Nesting this deep would be likely to exhaust the stack of a decoder that recursed once per
  // level, even though the value belongs to an unknown key.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(read(R"({"x":)" + deep + R"(,"text":"a"})"), "a|false||-");
  // The cut leaves 200000 opening and 100000 closing brackets, so the brace arrives while arrays
  // are still open. Its offset is the 5 bytes of {"x": plus 300000.
  EXPECT_EQ(read(R"({"x":)" + deep.substr(0, 300000) + "}"), "error: invalid character \"}\" at offset 300005");
}

}  // namespace
}  // namespace korvo::json
