// URL normalisation: parse, check and re-serialise a URL the way lookups expect.
#include "urlutil/normalize.h"

#include "base/text.h"
#include "urlutil/ipaddr.h"

namespace korvo::urlutil {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kFragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether byte c must be percent-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment: return false;
        case Mode::kHost: break;
      }
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

Error escapeError(std::string_view s) { return Errorf("invalid URL escape {}", text::Quote(s.substr(0, 3))); }

// Percent-decodes s. In a host, an escape may only stand for a non-ASCII byte or "%" itself, and
// raw ASCII characters outside the host's alphabet are refused; the first fault from the left is
// the one reported.
StatusOr<std::string> unescape(std::string_view s, Mode mode) {
  if (mode == Mode::kHost) {
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '%') {
        int v = text::PercentByteAt(s, i);
        if (v < 0 || (v < 0x80 && v != '%')) return Fail(escapeError(s.substr(i)));
        i += 2;
      } else if (c < 0x80 && shouldEscape(c, mode)) {
        return Fail(Errorf("invalid character {} in host name", text::Quote(s.substr(i, 1))));
      }
    }
  }
  std::string out;
  size_t bad = 0;
  if (!text::PercentDecode(s, out, text::Plus::kAsIs, &bad)) return Fail(escapeError(s.substr(bad)));
  return out;
}

void appendEscaped(std::string& out, std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // Host names keep their Unicode form; only ASCII outside the host alphabet is encoded.
    bool esc = mode == Mode::kHost ? (c < 0x80 && shouldEscape(c, mode)) : shouldEscape(c, mode);
    if (esc) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
    }
    return false;
  }
  return true;
}

StatusOr<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return Fail(Errorf("invalid port {} after host", text::Quote(colonPort)));
    std::string_view literal = host.substr(1, i - 1);
    if (!ParseIP(literal) || literal.find(':') == std::string_view::npos)
      return Fail(Errorf("invalid IPv6 address {} in host", text::Quote(literal)));
    return std::string(host);
  }
  size_t i = host.rfind(':');
  if (i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return Fail(Errorf("invalid port {} after host", text::Quote(colonPort)));
  }
  return unescape(host, Mode::kHost);
}

Status parseAuthority(std::string_view authority, ParsedURL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("invalid userinfo");
  u.hasUser = true;
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return Fail(user.error());
  u.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Fail(pass.error());
    u.hasPassword = true;
    u.password = std::move(*pass);
  }
  return {};
}

StatusOr<ParsedURL> parseReference(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  ParsedURL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!frag) return Fail(frag.error());
    u.hasFragment = true;
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = text::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (u.scheme.empty()) {
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return Fail("first path segment in URL cannot contain colon");
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    u.hasAuthority = true;
    if (auto st = parseAuthority(rest.substr(0, slash), u); !st) return Fail(st.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

StatusOr<ParsedURL> ParseURL(std::string_view text) {
  auto u = parseReference(text);
  if (!u) return Fail(Errorf("parse {}: {}", text::Quote(text), u.error().Message()));
  return u;
}

std::string_view Hostname(std::string_view hostport) {
  std::string_view host = hostport;
  if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos && validOptionalPort(hostport.substr(colon)))
    host = hostport.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

StatusOr<std::string> Normalize(std::string_view raw) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return Fail("empty URL");
  std::string textToParse =
      trimmed.find("://") == std::string_view::npos ? "https://" + std::string(trimmed) : std::string(trimmed);

  auto parsed = ParseURL(textToParse);
  if (!parsed) return Fail(Wrap("parse URL", parsed.error()));
  ParsedURL& u = *parsed;
  if (u.host.empty()) return Fail(Errorf("no host in URL {}", text::Quote(textToParse)));
  if (u.scheme != "http" && u.scheme != "https")
    return Fail(Errorf("url must use http or https scheme, got {}", text::Quote(u.scheme)));

  std::string host = text::ToLower(u.host);
  // A second decoding catches paths that were encoded twice; an invalid escape there drops the
  // path rather than the URL.
  std::string path;
  if (auto twice = unescape(u.path, Mode::kPathSegment)) path = std::move(*twice);
  while (!path.empty() && path.back() == '/') path.pop_back();

  std::string out;
  out.reserve(textToParse.size() + 16);
  out += u.scheme;
  out += "://";
  if (u.hasUser) {
    appendEscaped(out, u.user, Mode::kUserPassword);
    if (u.hasPassword) {
      out += ':';
      appendEscaped(out, u.password, Mode::kUserPassword);
    }
    out += '@';
  }
  appendEscaped(out, host, Mode::kHost);
  if (!path.empty() && path[0] != '/') out += '/';
  appendEscaped(out, path, Mode::kPath);
  if (u.hasQuery) {
    out += '?';
    out += u.query;
  }
  if (u.hasFragment && !u.fragment.empty()) {
    out += '#';
    appendEscaped(out, u.fragment, Mode::kFragment);
  }
  return out;
}

}  // namespace korvo::urlutil
