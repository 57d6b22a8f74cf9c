// A compact JSON writer whose output is exact to the byte.
//
// Members come out in the order they are written, with no white space. Strings are escaped as
// follows: \" \\ \n \r \t; other control characters as \u00XX; "<", ">" and "&" as \u003c,
// \u003e and \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not valid UTF-8
// as \ufffd. Everything else is copied as UTF-8.
//
// The writer does not check that calls form a valid document; callers write keys before values
// inside objects. Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::json {

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Null();
  // A value that is already JSON text.
  Writer& Raw(std::string_view json);

 private:
  void beforeValue();
  std::string& out_;
  std::vector<bool> first_;  // one per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace korvo::json
