// Text helpers: UTF-8, %q quoting and escaping, Unicode trim and lower-case, percent-decoding.
#include "base/text.h"

#include <utf8proc.h>

namespace korvo::text {

// The lead byte selects the length, and its payload bits are joined with six from each
// continuation byte: E2 82 AC gives 0x2000 + 0x80 + 0x2C = U+20AC. A malformed sequence consumes
// only its first byte, so the following bytes are examined afresh.
Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - pos;
  // Tests the length before reading, so a sequence cut off at the end of s is invalid and not read
  // past.
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // Starts at C2 because C0 and C1 could only encode values below 0x80, which are overlong.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1)) return {kRuneError, 1};
    unsigned char c1 = b(1);
    if (c0 == 0xE0 && c1 < 0xA0) return {kRuneError, 1};  // overlong
    if (c0 == 0xED && c1 > 0x9F) return {kRuneError, 1};  // surrogate
    if (!cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1)) return {kRuneError, 1};
    unsigned char c1 = b(1);
    if (c0 == 0xF0 && c1 < 0x90) return {kRuneError, 1};  // overlong
    if (c0 == 0xF4 && c1 > 0x8F) return {kRuneError, 1};  // above U+10FFFF
    if (!cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
  }
  // Reached by stray continuation bytes, C0, C1 and F5 to FF.
  return {kRuneError, 1};
}

// The ranges choose the shortest form: U+00E9 is below 0x800 and becomes C3 A9, from 0xE9 >> 6 = 3
// and 0xE9 & 0x3F = 0x29.
void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Without the size test, text that contains a properly encoded U+FFFD would be rejected.
    if (r.cp == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (r.size == 1 && r.cp == kRuneError) break;
    if (!IsSpace(r.cp)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most 4 bytes), then check it decodes to
    // exactly the tail.
    size_t back = 1;
    while (back < 4 && end - back > start && (static_cast<unsigned char>(s[end - back]) & 0xC0) == 0x80) ++back;
    // Cutting the view at end keeps the decoder from using bytes that were already trimmed.
    Rune r = DecodeRune(s.substr(0, end), end - back);
    // For "x" followed by a lone A0, back grows to 2, but decoding at "x" consumes 1 byte, so the
    // tail stays.
    if (r.size != back) break;  // invalid tail byte: not white space
    if (!IsSpace(r.cp)) break;
    end -= back;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  // Only an estimate, as the length can change: U+0130 shrinks from two bytes to one, and an
  // invalid byte grows to three.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // An invalid byte has size 1 here, so each one yields its own U+FFFD.
    char32_t lower = r.cp == kRuneError ? r.cp : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp)));
    AppendRune(out, lower);
    i += r.size;
  }
  return out;
}

// Folds letters only. Clearing or setting bit 0x20 on every byte would make "@" equal to "`".
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

bool isPrint(char32_t cp) {
  // The one space character that counts as printable; others, such as U+00A0, fall to the default
  // below and get escaped.
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Writes the highest digit first and pads with zeros: 0xA0 with 4 digits gives 00a0. Bits above
  // the requested digits are dropped.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Appends s with the escapes of Quote; quotes and backslashes are escaped only when quoting.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kRuneError && r.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += r.size;
    char32_t c = r.cp;
    if (quoting && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (isPrint(c)) {
      AppendRune(out, c);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable matters: where char is signed, a byte from 0x80 up would shift to a
  // negative index.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

bool PercentDecode(std::string_view s, std::string& out, Plus plus, size_t* badAt) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int b = PercentByteAt(s, i);
      if (b < 0) {
        if (badAt != nullptr) *badAt = i;
        return false;
      }
      out.push_back(static_cast<char>(b));
      i += 2;
    } else {
      out.push_back(c == '+' && plus == Plus::kSpace ? ' ' : c);
    }
  }
  return true;
}

}  // namespace korvo::text
