// Text helpers shared by every module: UTF-8 decoding and encoding, %q-style quoting, Unicode
// white-space trimming and lower-casing, and the ASCII helpers of the protocols (hexadecimal
// digits, case-blind comparison, HTTP's optional white space). All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvo::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t cp;  // kRuneError for an invalid sequence
  size_t size;  // bytes consumed: 1 for an invalid byte, 0 only at the end of s
};

// Decodes the UTF-8 sequence at s[pos]. Overlong forms, surrogates and values above U+10FFFF
// are invalid: they give {kRuneError, 1}, so a decoder loop always advances.
Rune DecodeRune(std::string_view s, size_t pos = 0);

// Appends the UTF-8 encoding of cp (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t cp);

bool ValidUTF8(std::string_view s);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t cp);

// s without leading and trailing Unicode white space. A view into s.
std::string_view TrimSpace(std::string_view s);

// True when s is empty after TrimSpace.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Simple (one code point to one code point) Unicode lower-case mapping. Bytes that are not valid
// UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);

// s in double quotes with Go-style escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for other
// ASCII control characters and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for
// code points that are not printable. Printable text is copied unchanged.
std::string Quote(std::string_view s);

// s with the escapes of Quote for what is not printable (control characters, line and
// paragraph separators, format characters, bytes that are not valid UTF-8), and nothing else:
// no quotes around it, quotes and backslashes as they are. For text from outside in a log line:
// it cannot break the line or forge another, and a normal domain, address or URL reads as it
// came.
std::string Escape(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);

// The value of an ASCII hexadecimal digit of either case, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that the percent escape at s[at] stands for ("%" and two hexadecimal digits of either
// case), or -1 when s holds no such escape there.
inline int PercentByteAt(std::string_view s, size_t at) {
  if (at + 2 >= s.size() || s[at] != '%') return -1;
  int hi = HexValue(s[at + 1]), lo = HexValue(s[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// What PercentDecode makes of "+": itself, or a space (the form encoding of a URL's query).
enum class Plus { kAsIs, kSpace };

// Percent-decodes s into out (emptied first): every escape becomes its byte, and "+" what plus
// says. False at the first "%" that begins no escape; its offset in s then goes to *badAt when
// given. The one decoder of URL paths, user information, fragments and query parameters.
bool PercentDecode(std::string_view s, std::string& out, Plus plus = Plus::kAsIs, size_t* badAt = nullptr);

// a equals b when ASCII letters are compared without regard to case; every other byte must be
// the same. For protocol tokens (header names, media types), which are ASCII.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s without leading and trailing spaces and horizontal tabs: the optional white space around
// HTTP header values and their parts. A view into s.
std::string_view TrimOWS(std::string_view s);

}  // namespace korvo::text
