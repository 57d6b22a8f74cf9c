// The local UDP DNS server for tests.
#include "testing/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvo::testing {
namespace {

// Set() and respond() both key the table through this, so "BL.Example." and "bl.example" meet in
// one entry.
std::string canonical(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return name;
}

// High byte first, the order DNS uses on the wire: 0xC00C goes out as C0, then 0C.
void put16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v & 0xff);
}

}  // namespace

DNSServer::DNSServer(uint16_t port, const std::string& address) : address_(address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close(), which may overwrite errno.
    int err = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("test DNS server: bind failed: " + std::string(std::strerror(err)));
  }
  // With port 0 the kernel chose the number, which getsockname() has just written into addr.
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since loop() uses both descriptors at once.
  thread_ = std::jthread([this] { loop(); });
}

DNSServer::~DNSServer() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

std::string DNSServer::Address() const { return address_ + ":" + std::to_string(port_); }

void DNSServer::Set(const std::string& name, DNSAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[canonical(name)] = std::move(answer);
}

void DNSServer::SetDefault(DNSAnswer answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
}

void DNSServer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void DNSServer::KeepQueries(bool keep) {
  std::lock_guard lock(mu_);
  keepQueries_ = keep;
}

std::vector<DNSQuery> DNSServer::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

size_t DNSServer::QueryCount() const {
  std::lock_guard lock(mu_);
  return queries_.size();
}

void DNSServer::loop() {
  unsigned char buf[4096];
  for (;;) {
    int wait = -1;
    if (!due_.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.front().when - std::chrono::steady_clock::now());
      wait = int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    for (auto now = std::chrono::steady_clock::now(); !due_.empty() && due_.front().when <= now; due_.pop_front()) {
      const Due& d = due_.front();
      ::sendto(fd_, d.reply.data(), d.reply.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), d.toLen);
    }
    if (fds[0].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    std::string reply = respond(buf, size_t(n));
    if (reply.empty()) continue;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      delay = delay_;
    }
    if (delay.count() == 0) {
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      continue;
    }
    // Kept in the order they are due: a shorter delay set later may overtake earlier answers.
    Due d{std::chrono::steady_clock::now() + delay, std::move(reply), from, fromLen};
    auto at = std::upper_bound(due_.begin(), due_.end(), d.when, [](auto when, const Due& e) { return when < e.when; });
    due_.insert(at, std::move(d));
  }
}

std::string DNSServer::respond(const unsigned char* q, size_t n) {
  // A DNS header takes 12 bytes, and 0x80 in the third marks a response, which gets no reply.
  if (n < 12 || (q[2] & 0x80) != 0) return "";
  // The first question: labels, type, class.
  size_t pos = 12;
  std::string name;
  for (;;) {
    if (pos >= n) return "";
    size_t len = q[pos++];
    if (len == 0) break;
    // A label holds at most 63 bytes, so this also turns away compression pointers, whose length
    // byte is 0xC0 or more.
    if (len > 63 || pos + len > n) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + pos), len);
    pos += len;
  }
  if (pos + 4 > n) return "";
  uint16_t qtype = uint16_t(q[pos] << 8 | q[pos + 1]);
  size_t questionEnd = pos + 4;

  DNSAnswer answer;
  {
    std::lock_guard lock(mu_);
    // Logged before the answer's kind is looked at, so questions met with silence show up in
    // Queries() too.
    if (keepQueries_) queries_.push_back({name, qtype});
    auto it = answers_.find(canonical(name));
    answer = it != answers_.end() ? it->second : default_;
  }
  if (answer.kind == DNSAnswer::Kind::kSilence) return "";

  int rcode = 0;
  switch (answer.kind) {
    case DNSAnswer::Kind::kNXDomain: rcode = 3; break;
    case DNSAnswer::Kind::kServFail: rcode = 2; break;
    case DNSAnswer::Kind::kRefused: rcode = 5; break;
    // kNoData and kAddresses keep code 0; with no records added, that is how DNS says the name
    // exists but lacks this type.
    default: break;
  }
  std::string records;
  uint16_t count = 0;
  if (answer.kind == DNSAnswer::Kind::kAddresses) {
    for (const std::string& a : answer.addresses) {
      unsigned char raw[16];
      uint16_t rtype, rlen;
      if (::inet_pton(AF_INET, a.c_str(), raw) == 1) {
        rtype = 1, rlen = 4;
      } else if (::inet_pton(AF_INET6, a.c_str(), raw) == 1) {
        rtype = 28, rlen = 16;
      } else {
        continue;
      }
      // An AAAA question for a name holding only IPv4 texts therefore gets success with zero
      // records.
      if (rtype != qtype) continue;
      // The top two bits mark a pointer and the rest is offset 12, where the question's name
      // starts right after the header.
      put16(records, 0xC00C);  // the name of the question
      put16(records, rtype);
      put16(records, 1);  // IN
      put16(records, 0);
      put16(records, 60);  // TTL
      put16(records, rlen);
      records.append(reinterpret_cast<const char*>(raw), rlen);
      ++count;
    }
  }
  std::string out;
  out.append(reinterpret_cast<const char*>(q), 2);      // ID
  // 0x79 keeps the opcode bits (0x78) and RD (0x01): a plain recursive query with 0x01 here comes
  // back as 0x85.
  out += char(0x80 | (q[2] & 0x79) | 0x04);             // QR, opcode and RD copied, AA
  out += char(0x80 | rcode);                            // RA, rcode
  put16(out, 1);
  put16(out, count);
  put16(out, 0);
  put16(out, 0);
  // Only the question is echoed, in the asker's own spelling; further sections of the query are
  // left out, in line with the two zero counts above.
  out.append(reinterpret_cast<const char*>(q + 12), questionEnd - 12);
  out += records;
  return out;
}

}  // namespace korvo::testing
