// A local UDP DNS server for tests. It listens on 127.0.0.1 (port 0 picks a free port; inside a
// private network namespace a test may take port 53), answers A and AAAA questions per name as
// programmed, and records every question it saw. Unprogrammed names get NXDOMAIN unless a
// default is set; answers go out at once, or a set delay after their question (a slow server).
// Stops and joins its thread in the destructor.
//
//   korvo::testing::DNSServer dns;
//   dns.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
//   dns.Set("slow.bl.example", DNSAnswer::Silence());
//   ... resolver pointed at dns.Address() ...
//   dns.Queries()[0].name == "1.2.0.192.bl.example"
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvo::testing {

struct DNSAnswer {
  enum class Kind { kAddresses, kNXDomain, kNoData, kServFail, kRefused, kSilence };
  Kind kind = Kind::kNXDomain;
  std::vector<std::string> addresses;  // IPv4 texts answer A questions, IPv6 texts AAAA questions

  static DNSAnswer Addresses(std::vector<std::string> a) { return {Kind::kAddresses, std::move(a)}; }
  static DNSAnswer NXDomain() { return {Kind::kNXDomain, {}}; }
  static DNSAnswer NoData() { return {Kind::kNoData, {}}; }
  static DNSAnswer ServFail() { return {Kind::kServFail, {}}; }
  static DNSAnswer Refused() { return {Kind::kRefused, {}}; }
  static DNSAnswer Silence() { return {Kind::kSilence, {}}; }  // never answers: forces a time-out
};

struct DNSQuery {
  std::string name;  // as asked, without a trailing dot
  uint16_t type;     // 1 = A, 28 = AAAA, ...
};

class DNSServer {
 public:
  // Throws std::runtime_error when the address cannot be bound.
  explicit DNSServer(uint16_t port = 0, const std::string& address = "127.0.0.1");
  ~DNSServer();
  DNSServer(const DNSServer&) = delete;
  DNSServer& operator=(const DNSServer&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:PORT", the form resolvers take for a server with a port.
  std::string Address() const;

  // Names are matched without regard to ASCII case and to one trailing dot.
  void Set(const std::string& name, DNSAnswer answer);
  void SetDefault(DNSAnswer answer);
  // Every answer from now on is sent this long after its question came in (0: at once). Answers
  // already waiting keep their time.
  void SetDelay(std::chrono::milliseconds delay);

  // Whether questions are kept for Queries() (on by default); off for a long-running stand-in.
  void KeepQueries(bool keep);
  std::vector<DNSQuery> Queries() const;
  size_t QueryCount() const;

 private:
  struct Due {
    std::chrono::steady_clock::time_point when;
    std::string reply;
    sockaddr_storage to;
    socklen_t toLen;
  };

  void loop();
  std::string respond(const unsigned char* q, size_t n);

  int fd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::string address_;
  mutable std::mutex mu_;
  std::map<std::string, DNSAnswer> answers_;
  DNSAnswer default_ = DNSAnswer::NXDomain();
  std::vector<DNSQuery> queries_;
  bool keepQueries_ = true;
  std::chrono::milliseconds delay_{0};
  std::deque<Due> due_;  // delayed answers, earliest first (touched by the server's thread only)
  std::jthread thread_;
};

}  // namespace korvo::testing
