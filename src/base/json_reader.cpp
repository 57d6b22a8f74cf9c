// The tolerant JSON reader shared by service answers, request bodies and cached records.
#include "base/json_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace korvo::json {
namespace {

// Bytes that a string copies as they are: not the quote, not the backslash, no control character
// and no byte of a multi-byte UTF-8 sequence (which is checked on its own).
constexpr struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
} kPlain;

// The cast is needed because char may be signed: a byte such as 0xe2 would become a negative
// index.
inline bool plain(char c) { return kPlain.plain[static_cast<unsigned char>(c)]; }

}  // namespace

// The index i moves through the key at its own pace: the Kelvin sign followed by "ind" is 6 bytes
// long and matches "kind" as i goes 0, 3, 4, 5, 6.
bool KeyMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n + 32) : n;
    char k = key[i];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k + 32);
    if (k == lower) {
      ++i;
      continue;
    }
    if (lower == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
      continue;
    }
    if (lower == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
      continue;
    }
    return false;
  }
  // Rejects a key that goes on after the name is used up, such as "names" for "name".
  return i == key.size();
}

// A syntax error inside the string can leave out holding the text decoded before it.
void Reader::String(std::string_view field, std::string& out) {
  char c = Peek();
  if (c == 'n') return (void)literal("null");
  if (c != '"') return mismatch(field, "string");
  string(&out);
}

void Reader::StringView(std::string_view field, std::string_view& out, std::string& scratch) {
  char c = Peek();
  if (c == 'n') return (void)literal("null");
  if (c != '"') return mismatch(field, "string");
  std::string_view view;
  if (!string(&scratch, &view)) return;
  // Null data means string() had to decode into scratch. An empty string in the input still gives
  // a non-null view, so the test is on the pointer, not the length.
  out = view.data() != nullptr ? view : std::string_view(scratch);
}

void Reader::Bool(std::string_view field, bool& out) {
  char c = Peek();
  if (c == 'n') return (void)literal("null");
  if (c == 't' || c == 'f') {
    if (literal(c == 't' ? "true" : "false")) out = c == 't';
    return;
  }
  mismatch(field, "bool");
}

void Reader::Strings(std::string_view field, std::vector<std::string>& out) {
  char c = Peek();
  if (c == 'n') {
    if (literal("null")) out.clear();
    return;
  }
  if (c != '[') return mismatch(field, "array of strings");
  ++p_;
  out.clear();
  if (Peek() == ']') return (void)++p_;
  for (;;) {
    // The element is added before it is read, so a null or a value of the wrong type leaves "" in
    // its place. Ok() ignores type errors: [1,"a"] yields "" and "a", and Finish reports the 1.
    String(field, out.emplace_back());
    if (!Ok()) return;
    c = Peek();
    if (c == ',') {
      ++p_;
      continue;
    }
    if (c == ']') return (void)++p_;
    return (void)unexpected();
  }
}

// Tracks open containers in stack_ instead of recursing. For {"a":[1]} it pushes '{', reads the
// key, pushes '[', reads 1, then pops at ']' and at '}' and returns just past the brace.
bool Reader::Skip() {
  stack_.clear();
  for (;;) {
    char c = Peek();
    if (c == '{' || c == '[') {
      ++p_;
      char close = c == '{' ? '}' : ']';
      // An empty container counts as a finished value and is never pushed. Looking for the closing
      // byte only here and after a value is what makes [1,] an error.
      if (Peek() == close) {
        ++p_;
      } else {
        stack_.push_back(c);
        if (c == '{' && !objectKey(nullptr)) return false;
        continue;
      }
    } else if (!scalar()) {
      return false;
    }
    for (;;) {  // after a value: close what ends here, or go on to the next element
      if (stack_.empty()) return true;
      char open = stack_.back();
      c = Peek();
      if (c == ',') {
        ++p_;
        if (open == '{' && !objectKey(nullptr)) return false;
        break;
      }
      if (c != (open == '{' ? '}' : ']')) return unexpected();
      ++p_;
      stack_.pop_back();
    }
  }
}

const char* Reader::KindHere() {
  switch (Peek()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Status Reader::Finish(bool whole) {
  if (syntaxErr_) return Fail(*syntaxErr_);
  if (whole && !AtEnd()) {
    unexpected();
    // The suffix goes only into the returned error; syntaxErr_ keeps the plain message.
    return Fail(Error(syntaxErr_->Message() + " after top-level value"));
  }
  if (typeErr_) return Fail(*typeErr_);
  return {};
}

std::string Reader::fieldPath(std::string_view field) const {
  std::string path;
  // depth_ goes on counting past kMaxPath although path_ stores no more names, so the names of
  // deeper records are missing from the message.
  for (size_t i = 0; i < std::min(depth_, kMaxPath); ++i) {
    path.append(path_[i]);
    path.push_back('.');
  }
  path.append(field);
  return path;
}

// KindHere has to look before Skip moves the cursor. It calls any byte it does not know a number,
// but Skip then records a syntax error for that byte, which Finish reports first.
void Reader::mismatch(std::string_view field, std::string_view want) {
  if (!typeErr_) {
    typeErr_ = field.empty() ? Errorf("cannot use JSON {} as {}", KindHere(), want)
                             : Errorf("cannot use JSON {} as {} for \"{}\"", KindHere(), want, fieldPath(field));
  }
  Skip();
}

bool Reader::syntax(std::string msg) {
  if (!syntaxErr_) syntaxErr_ = Error(std::move(msg));
  p_ = end_;
  return false;
}

bool Reader::eof() { return syntax("unexpected end of JSON input"); }

bool Reader::unexpected() {
  if (p_ >= end_) return eof();
  return syntax(fmt::format("invalid character {} at offset {}", text::Quote(std::string_view(p_, 1)), p_ - begin_));
}

bool Reader::expect(char c) {
  if (Peek() != c) return unexpected();
  return ++p_, true;
}

bool Reader::objectKey(std::string_view* key) {
  if (Peek() != '"') return unexpected();
  if (key == nullptr) {
    if (!string(nullptr)) return false;
  } else {
    *key = {};
    if (!string(&key_, key)) return false;
    if (key->data() == nullptr) *key = key_;
  }
  return expect(':');
}

bool Reader::literal(std::string_view word) {
  // Input that stops inside the word, such as "tru", is reported as a premature end, while "trux"
  // is reported at the x.
  if (size_t(end_ - p_) < word.size()) {
    if (std::string_view(p_, end_ - p_) == word.substr(0, end_ - p_)) return eof();
  } else if (std::string_view(p_, word.size()) == word) {
    p_ += word.size();
    return true;
  }
  while (!word.empty() && p_ < end_ && *p_ == word[0]) ++p_, word.remove_prefix(1);  // at the first wrong byte
  return unexpected();
}

bool Reader::scalar() {
  char c = Peek();
  if (c == '"') return string(nullptr);
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  if (c == '-' || (c >= '0' && c <= '9')) return number();
  return unexpected();
}

// Expects the cursor on '-' or a digit, as scalar() ensures, since the first byte is read without
// an end check.
bool Reader::number() {
  auto digits = [&] {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  };
  if (*p_ == '-') ++p_;
  // A leading zero takes no further digits: 01 ends after the 0 and leaves the 1 for whatever
  // reads next.
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (!digits()) {
    return unexpected();
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digits()) return unexpected();
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return unexpected();
  }
  return true;
}

bool Reader::string(std::string* out, std::string_view* view) {
  const char* run = ++p_;  // past the opening quote
  while (p_ < end_ && plain(*p_)) ++p_;
  if (p_ < end_ && *p_ == '"') {  // plain ASCII without escapes: nothing to decode
    std::string_view s(run, p_ - run);
    ++p_;
    if (view != nullptr) *view = s;
    else if (out != nullptr) out->assign(s);
    return true;
  }
  // Stores the plain run already scanned; stringSlow appends to it from the current byte on.
  if (out != nullptr) out->assign(run, p_ - run);
  return stringSlow(out);
}

bool Reader::stringSlow(std::string* out) {
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && plain(*p_)) ++p_;
    if (out != nullptr) out->append(run, p_ - run);
    if (p_ == end_) return eof();
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') return ++p_, true;
    if (c < 0x20) return unexpected();
    if (c >= 0x80) {
      // Text as it came when it is UTF-8; each byte that is not reads as U+FFFD.
      text::Rune r = text::DecodeRune(std::string_view(p_, end_ - p_));
      // The size tells a bad byte from a U+FFFD that was properly encoded in the input, which
      // takes three bytes.
      bool invalid = r.cp == text::kRuneError && r.size == 1;
      if (out != nullptr) {
        if (invalid) text::AppendRune(*out, text::kRuneError);
        else out->append(p_, r.size);
      }
      p_ += r.size;
      continue;
    }
    ++p_;  // the backslash
    if (p_ == end_) return eof();
    char e = *p_++;
    char32_t cp = 0;
    switch (e) {
      case '"': case '\\': case '/': cp = static_cast<char32_t>(e); break;
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u': {
        if (!hex4(cp)) return false;
        if (cp >= 0xd800 && cp < 0xdc00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const char* save = p_;
          p_ += 2;
          char32_t lo = 0;
          if (!hex4(lo)) return false;
          if (lo >= 0xdc00 && lo < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else {
            p_ = save;  // the next escape stands on its own
          }
        }
        break;  // a lone surrogate is still text: AppendRune writes U+FFFD for it
      }
      // Steps back so that the error names the letter after the backslash and gives its offset.
      default: --p_; return unexpected();
    }
    if (out != nullptr) text::AppendRune(*out, cp);
  }
}

bool Reader::hex4(char32_t& cp) {
  // Checking the length first lets the loop read four bytes without testing for the end; 00e9
  // builds up as 0, 0, 0xe, 0xe9.
  if (end_ - p_ < 4) return eof();
  cp = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    int v = text::HexValue(*p_);
    if (v < 0) return unexpected();
    cp = cp << 4 | static_cast<char32_t>(v);
  }
  return true;
}

}  // namespace korvo::json
