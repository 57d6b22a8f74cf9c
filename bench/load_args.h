// Option parsing shared by the load tools: the usage message, and numbers that are either valid or
// end the program with that message.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "policy_socket.h"

namespace korvo::bench {

struct Usage {
  const char* tool;
  const char* text;  // the usage lines, each ending in a line feed

  // Writes why (when given) and the usage to standard error; exits with status 2.
  [[noreturn]] void operator()(const char* why) const {
    if (why != nullptr) std::fprintf(stderr, "%s: %s\n", tool, why);
    std::fputs(text, stderr);
    std::exit(2);
  }

  // A finite number of at least 0.
  double Number(const char* s) const {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !(v >= 0) || !std::isfinite(v)) (*this)("bad number");
    return v;
  }

  // The value of "--unix PATH" or "--tcp HOST:PORT", as flag says.
  PolicyAddress Address(std::string_view flag, const char* v) const {
    std::optional<PolicyAddress> a = flag == "--unix" ? UnixAddress(v) : TCPAddress(v);
    if (!a) (*this)(flag == "--unix" ? "bad socket path" : "bad HOST:PORT");
    return *a;
  }

  // Decimal digits only.
  uint64_t Count(std::string_view s) const {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) (*this)("bad number");
    return v;
  }
};

}  // namespace korvo::bench
