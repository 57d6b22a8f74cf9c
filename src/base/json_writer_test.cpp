// The JSON writer's escapes and replacement of invalid UTF-8.
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace korvo::json {
namespace {

TEST(JSONWriter, StringEscapes) {
  // The row that starts with a NUL passes its length, since a plain literal would end there.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"a\\b\n\r\t", R"("a\\b\n\r\t")"},
      {std::string("\0\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff\xfe!", R"("ok\ufffd\ufffd!")"},
      {"\xc3\xa9\xf0\x9f\x98\x80\x7f", "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONWriter, NestedDocument) {
  std::string out;
  Writer w(out);
  w.BeginObject().Key("a").Bool(true).Key("b").BeginArray().Int(-1).Uint(2).Null().BeginObject().EndObject().EndArray();
  // The comma before "c" shows that the outer object's state survives closing the inner
  // containers.
  w.Key("c").String("x").Key("d").Raw("{\"k\":1}").EndObject();
  EXPECT_EQ(out, R"({"a":true,"b":[-1,2,null,{}],"c":"x","d":{"k":1}})");
}

}  // namespace
}  // namespace korvo::json
