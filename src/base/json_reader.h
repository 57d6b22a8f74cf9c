// Reading JSON documents into records: the agent's one JSON reader, for service answers, cached
// records and HTTP request bodies alike.
//
// The reader validates everything it passes over but converts only the values its caller binds
// to a field. A value under a key the record does not have need only be well-formed: a number of
// any size, a lone surrogate escape, nesting of any depth are all fine there (nesting costs one
// byte of scratch memory per level, never stack). Strings read as UTF-8 text: a lone surrogate
// escape and every byte that is not valid UTF-8 read as U+FFFD.
//
// Keys match field names without regard to letter case (KeyMatches); for a key that appears more
// than once, each occurrence is read in turn, so the last one wins. A JSON null leaves a text or
// flag as it was, empties an array of texts and removes a nested record.
//
// Errors: the first syntax error ends reading. A value of the wrong type under a bound key is
// passed over and remembered while reading goes on, so that a later syntax error still wins;
// Finish reports one or the other.
//
// A Reader is used by one thread; it keeps views into the input, which must outlive it.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::json {

// True when key equals name under simple case folding. name must be ASCII; besides ASCII letters
// in either case, the Kelvin sign U+212A matches 'k' and the long s U+017F matches 's', the two
// non-ASCII letters that fold to an ASCII one.
bool KeyMatches(std::string_view key, std::string_view name);

class Reader {
 public:
  explicit Reader(std::string_view in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The byte of the next token, or '\0' at the end of the input.
  char Peek() {
    skipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  bool AtEnd() { return Peek() == '\0' && p_ == end_; }
  // No syntax error so far.
  bool Ok() const { return !syntaxErr_; }

  // Reads the object at the cursor, calling member(key) with the cursor on each member's value;
  // member must read or Skip that value. The key view lasts until the next key. False after a
  // syntax error (and when the value is not an object, which is then a syntax error: callers
  // check the kind first).
  template <class Member>
  bool Members(Member&& member) {
    if (!expect('{')) return false;
    if (Peek() == '}') return ++p_, true;
    for (;;) {
      std::string_view key;
      if (!objectKey(&key)) return false;
      member(key);
      if (!Ok()) return false;
      char c = Peek();
      if (c == ',') {
        ++p_;
        continue;
      }
      if (c == '}') return ++p_, true;
      return unexpected();
    }
  }

  // The value at the cursor into a bound field named field (for messages). null leaves out as
  // it was; a value of another type is a type error.
  void String(std::string_view field, std::string& out);
  // The same, as a view: into the input when the string needs no decoding, else into scratch.
  // Valid until scratch changes or the input goes away.
  void StringView(std::string_view field, std::string_view& out, std::string& scratch);
  void Bool(std::string_view field, bool& out);
  // An array of texts: null empties out, an array replaces it, a null element reads as "".
  void Strings(std::string_view field, std::vector<std::string>& out);
  // A nested record: null resets out, an object fills it (made when absent; a repeated key fills
  // the same record again) through fill(key) for each member, as Members does.
  template <class T, class Fill>
  void Object(std::string_view field, std::optional<T>& out, Fill&& fill) {
    char c = Peek();
    if (c == 'n') {
      if (literal("null")) out.reset();
      return;
    }
    if (c != '{') return mismatch(field, "object");
    if (!out) out.emplace();
    enter(field);
    Members(fill);
    leave();
  }

  // Passes over one value of any kind and depth, checking only that it is well-formed.
  bool Skip();

  // The kind of the value at the cursor ("object", "array", "string", "bool", "null", "number"),
  // for messages.
  const char* KindHere();
  // A type error for a value of the wrong kind where a whole record was expected; passes over it.
  void MismatchRecord(std::string_view what) { mismatch({}, what); }

  // The outcome of reading: the first syntax error, else the first type error, else none. When
  // whole is true, only white space may follow the first value; otherwise what follows it is
  // never looked at.
  Status Finish(bool whole);

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  void mismatch(std::string_view field, std::string_view want);
  bool syntax(std::string msg);
  bool eof();
  bool unexpected();
  bool expect(char c);
  bool objectKey(std::string_view* key);
  bool literal(std::string_view word);
  bool scalar();
  bool number();
  // The string at the cursor: into *out when out is given (replacing its contents), else only
  // checked. A string without escapes or non-ASCII bytes is a view into the input (*view).
  bool string(std::string* out, std::string_view* view = nullptr);
  bool stringSlow(std::string* out);
  bool hex4(char32_t& cp);
  // The names of the bound records the cursor is in, for messages.
  void enter(std::string_view field) {
    if (depth_ < kMaxPath) path_[depth_] = field;
    ++depth_;
  }
  void leave() { --depth_; }
  std::string fieldPath(std::string_view field) const;

  static constexpr size_t kMaxPath = 8;

  const char* begin_;
  const char* p_;
  const char* end_;
  std::optional<Error> syntaxErr_, typeErr_;
  std::string key_;    // a key that needed decoding
  std::string stack_;  // '{' or '[' per open container while skipping
  std::string_view path_[kMaxPath];
  size_t depth_ = 0;
};

// One field of a record: its key and how its value is read.
template <class T>
struct Field {
  std::string_view name;
  void (*read)(Reader& r, std::string_view name, T& record);
};

namespace detail {
template <class M>
struct memberOf;
template <class C, class V>
struct memberOf<V C::*> {
  using record = C;
};
template <auto M>
using recordOf = typename memberOf<decltype(M)>::record;
}  // namespace detail

// Field readers for the member M: Text<&Rec::Name>, Flag<&Rec::Flag>, Texts<&Rec::List>.
template <auto M>
void Text(Reader& r, std::string_view name, detail::recordOf<M>& rec) {
  r.String(name, rec.*M);
}
template <auto M>
void Flag(Reader& r, std::string_view name, detail::recordOf<M>& rec) {
  r.Bool(name, rec.*M);
}
template <auto M>
void Texts(Reader& r, std::string_view name, detail::recordOf<M>& rec) {
  r.Strings(name, rec.*M);
}

// The first of fields (anything with a name member) whose name key matches, or null. An exact
// match is tried first: it is what writers normally send.
template <class Fields>
auto Match(std::string_view key, const Fields& fields) -> decltype(&*std::begin(fields)) {
  for (const auto& f : fields) {
    if (f.name == key) return &f;
  }
  for (const auto& f : fields) {
    if (KeyMatches(key, f.name)) return &f;
  }
  return nullptr;
}

// Reads the member key of the object being read into rec through its field, or passes over it
// when rec has no such field.
template <class T, class Fields>
void ReadMember(Reader& r, std::string_view key, T& rec, const Fields& fields) {
  if (const Field<T>* f = Match(key, fields)) {
    f->read(r, f->name, rec);
  } else {
    r.Skip();
  }
}

// A nested record read through its fields: Nested<&Rec::Sub, kSubFields> for a std::optional
// member.
template <auto M, const auto& Fields>
void Nested(Reader& r, std::string_view name, detail::recordOf<M>& rec) {
  r.Object(name, rec.*M, [&](std::string_view key) { ReadMember(r, key, *(rec.*M), Fields); });
}

// Decodes the first JSON value of in as a record: for an object, member(reader, key) reads or
// passes over each member's value, as Members does; null reads nothing; any other value is a type
// error named after what. When whole is true, only white space may follow the value.
template <class Member>
Status DecodeRecord(std::string_view in, std::string_view what, bool whole, Member&& member) {
  Reader r(in);
  char c = r.Peek();
  if (c == '{') {
    r.Members([&](std::string_view key) { member(r, key); });
  } else if (c == 'n' || r.AtEnd()) {
    r.Skip();  // null, or the error for an empty input
  } else {
    r.MismatchRecord(what);
  }
  return r.Finish(whole);
}

// DecodeRecord into rec through fields: an object fills the fields it has keys for.
template <class T, class Fields>
Status Decode(std::string_view in, T& rec, const Fields& fields, std::string_view what, bool whole) {
  return DecodeRecord(in, what, whole, [&](Reader& r, std::string_view key) { ReadMember(r, key, rec, fields); });
}

}  // namespace korvo::json
