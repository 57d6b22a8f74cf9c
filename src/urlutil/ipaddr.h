// IP address text: the strict parser and the canonical printer shared by lookup keys, URL hosts
// and DNSBL query names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::urlutil {

// An address as 16 bytes. IPv4 addresses are held in their IPv4-mapped form (::ffff:a.b.c.d);
// is4 says the text was written as a dotted IPv4 address.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  bool is4 = false;

  // The IPv4 address of four octets in network order (a parsed text, an in_addr): held in its
  // IPv4-mapped form, with is4 set.
  static IPAddr FromV4(const void* octets);

  // True for IPv4 and for IPv4-mapped IPv6 addresses.
  bool IsV4Mapped() const;
  // The four IPv4 octets; meaningful only when IsV4Mapped().
  std::array<uint8_t, 4> V4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }
  bool operator==(const IPAddr&) const = default;
};

// Accepts exactly: IPv4 as four decimal octets 0..255 joined by "." without leading zeros; IPv6
// as groups of one to four hexadecimal digits (any case) with at most one "::" and an optional
// dotted IPv4 tail. No zone, no surrounding white space. Anything else gives nullopt.
std::optional<IPAddr> ParseIP(std::string_view text);

// The canonical text: IPv4 and IPv4-mapped addresses as dotted IPv4; every other IPv6 address
// in the recommended form (lower case, no leading zeros, the first longest run of two or more
// zero groups as "::", a lone zero group as "0", never a dotted tail).
std::string FormatIP(const IPAddr& addr);

// An inclusive range of IPv4 addresses, as numbers in host order.
struct IPv4Range {
  uint32_t first = 0, last = 0;
  // True for an IPv4 (or IPv4-mapped) address within the range.
  bool Contains(const IPAddr& addr) const;
  bool operator==(const IPv4Range&) const = default;
};

// "a.b.c.d" (one address), "a.b.c.d-e.f.g.h" (first to last, the first not after the last) or
// "a.b.c.d/n" (n from 0 to 32, the host bits zero); IPv4 as ParseIP takes it, no white space.
// Anything else gives nullopt.
std::optional<IPv4Range> ParseIPv4Range(std::string_view text);

}  // namespace korvo::urlutil
