// IP address text: the strict parser of both families and the canonical printer.
#include "urlutil/ipaddr.h"

#include <fmt/format.h>

#include <cstring>

#include "base/text.h"

namespace korvo::urlutil {
namespace {

using text::HexValue;

// Four dotted decimal octets, no leading zeros, nothing else.
bool parseV4(std::string_view s, uint8_t out[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + unsigned(s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return false;
    out[i] = uint8_t(v);
  }
  return pos == s.size();
}

bool parseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  int n = 0;          // bytes written
  int ellipsis = -1;  // byte index of "::"
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) {
      out.fill(0);
      return true;
    }
  }
  while (n < 16) {
    // One group, or a dotted IPv4 tail.
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && pos - start < 4 && HexValue(s[pos]) >= 0) {
      v = v * 16 + unsigned(HexValue(s[pos]));
      ++pos;
    }
    if (pos == start) return false;
    if (pos < s.size() && (s[pos] == '.' || HexValue(s[pos]) >= 0)) {
      // Longer than four hex digits, or the start of a dotted tail.
      if (s[pos] != '.' && pos - start >= 4) return false;
      if (n > 12) return false;
      uint8_t v4[4];
      if (!parseV4(s.substr(start), v4)) return false;
      for (int i = 0; i < 4; ++i) out[n++] = v4[i];
      pos = s.size();
      break;
    }
    out[n++] = uint8_t(v >> 8);
    out[n++] = uint8_t(v);
    if (pos == s.size()) break;
    if (s[pos] != ':') return false;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return false;  // a single trailing ":"
    }
  }
  if (pos != s.size()) return false;
  if (ellipsis >= 0) {
    if (n == 16) return false;  // "::" must stand for at least one group
    int tail = n - ellipsis;
    int gap = 16 - n;
    for (int i = tail - 1; i >= 0; --i) out[ellipsis + gap + i] = out[ellipsis + i];
    for (int i = 0; i < gap; ++i) out[ellipsis + i] = 0;
  } else if (n != 16) {
    return false;
  }
  return true;
}

}  // namespace

IPAddr IPAddr::FromV4(const void* octets) {
  IPAddr a;
  a.bytes[10] = a.bytes[11] = 0xff;
  std::memcpy(a.bytes.data() + 12, octets, 4);
  a.is4 = true;
  return a;
}

bool IPAddr::IsV4Mapped() const {
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    uint8_t v4[4];
    if (!parseV4(text, v4)) return std::nullopt;
    return IPAddr::FromV4(v4);
  }
  IPAddr a;
  if (!parseV6(text, a.bytes)) return std::nullopt;
  return a;
}

std::string FormatIP(const IPAddr& addr) {
  if (addr.IsV4Mapped()) {
    // By hand: every client address of every check is keyed in this form.
    auto o = addr.V4();
    char buf[15];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned v = o[i];
      if (i > 0) buf[n++] = '.';
      if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
      buf[n++] = static_cast<char>('0' + v % 10);
    }
    return std::string(buf, n);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(addr.bytes[2 * i] << 8 | addr.bytes[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
  }
  return out;
}

namespace {

std::optional<uint32_t> v4Number(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip || !ip->is4) return std::nullopt;
  auto o = ip->V4();
  return (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | uint32_t{o[3]};
}

}  // namespace

bool IPv4Range::Contains(const IPAddr& addr) const {
  if (!addr.IsV4Mapped()) return false;
  auto o = addr.V4();
  uint32_t n = (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | uint32_t{o[3]};
  return n >= first && n <= last;
}

std::optional<IPv4Range> ParseIPv4Range(std::string_view text) {
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto a = v4Number(text.substr(0, dash)), b = v4Number(text.substr(dash + 1));
    if (!a || !b || *a > *b) return std::nullopt;
    return IPv4Range{*a, *b};
  }
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    auto a = v4Number(text.substr(0, slash));
    std::string_view bits = text.substr(slash + 1);
    if (!a || bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits[0] == '0')) return std::nullopt;
    int n = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 32) return std::nullopt;
    const uint32_t host = n == 0 ? ~uint32_t{0} : (n == 32 ? 0 : (~uint32_t{0} >> n));
    if ((*a & host) != 0) return std::nullopt;
    return IPv4Range{*a, *a | host};
  }
  auto a = v4Number(text);
  if (!a) return std::nullopt;
  return IPv4Range{*a, *a};
}

}  // namespace korvo::urlutil
