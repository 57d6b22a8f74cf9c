// One pipelined connection: opening it, the writer, the reader, and closing.
#include "redis/link.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "redis/errors.h"
#include "urlutil/ipaddr.h"

namespace korvo::redis {

using boost::system::error_code;
using net::asio::redirect_error;

namespace {

// Closes the socket when the deadline passes, so that whatever awaits it (connect, handshake)
// ends then. Cancelled when it goes out of scope.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, Deadline d, std::function<void()> onExpiry) : timer_(ex) {
    timer_.expires_at(d.When());
    timer_.async_wait([fn = std::move(onExpiry)](error_code ec) {
      if (!ec) fn();
    });
  }
  ~Watchdog() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

asio::ip::address toAsio(const urlutil::IPAddr& a) {
  if (a.IsV4Mapped()) {
    auto v4 = a.V4();
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{v4[0], v4[1], v4[2], v4[3]});
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
  return asio::ip::address_v6(b);
}

}  // namespace

Link::Link(asio::any_io_executor ex, LinkOptions opts) : ex_(ex), opts_(opts), closedSignal_(ex) {
  closedSignal_.expires_at(asio::steady_timer::time_point::max());
}

Link::~Link() = default;

void Link::closeSocket() {
  if (!stream_) return;
  error_code ec;
  std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TLS>) s.lowest_layer().close(ec);
        else s.close(ec);
      },
      *stream_);
}

void Link::Close(std::string reason) {
  if (closed_) return;
  closed_ = true;
  reason_ = std::move(reason);
  closeSocket();
  pipeline_.FailAll(ErrConnectionLost());
  closedSignal_.cancel();
}

awaitable<std::string> Link::Closed() {
  auto self = shared_from_this();
  while (!closed_) {
    error_code ec;
    co_await closedSignal_.async_wait(redirect_error(use_awaitable, ec));
  }
  co_return reason_;
}

awaitable<Status> Link::connect(net::Resolver& resolver, const Target& t, Deadline deadline) {
  auto self = shared_from_this();
  Watchdog dog(ex_, deadline, [w = weak_from_this()] {
    if (auto l = w.lock()) l->closeSocket();
  });
  error_code ec;
  if (t.local) {
    stream_.emplace(std::in_place_type<Local>, ex_);
    co_await std::get<Local>(*stream_).async_connect(asio::local::stream_protocol::endpoint(t.path),
                                                      redirect_error(use_awaitable, ec));
    if (closed_) co_return Fail("closed");
    if (ec) co_return Fail(Errorf("connect {}: {}", t.path, deadline.Expired() ? "timed out" : ec.message()));
    co_return Status{};
  }

  std::vector<asio::ip::address> addrs;
  if (auto ip = urlutil::ParseIP(t.address.host)) {
    addrs.push_back(toAsio(*ip));
  } else {
    net::HostAnswer a = co_await resolver.Lookup(t.address.host, deadline, false);
    if (closed_) co_return Fail("closed");
    switch (a.outcome) {
      case net::HostAnswer::Outcome::kFound: break;
      case net::HostAnswer::Outcome::kNoSuchName: co_return Fail(Errorf("resolve {}: no such host", t.address.host));
      case net::HostAnswer::Outcome::kTimedOut: co_return Fail(Errorf("resolve {}: timed out", t.address.host));
      case net::HostAnswer::Outcome::kFailed:
        co_return Fail(Errorf("resolve {}: {}", t.address.host, net::Resolver::StatusText(a.status)));
    }
    for (const auto& ip : a.addresses) addrs.push_back(toAsio(ip));
  }

  std::string last = "no address";
  for (const auto& addr : addrs) {
    asio::ip::tcp::endpoint ep(addr, t.address.port);
    if (t.tls) stream_.emplace(std::in_place_type<TLS>, ex_, *opts_.tls);
    else stream_.emplace(std::in_place_type<TCP>, ex_);
    TCP& sock = t.tls ? std::get<TLS>(*stream_).next_layer() : std::get<TCP>(*stream_);
    co_await sock.async_connect(ep, redirect_error(use_awaitable, ec));
    if (closed_) co_return Fail("closed");
    std::string where = HostPort{addr.to_string(), t.address.port}.Text();
    if (ec) {
      last = fmt::format("connect {}: {}", where, deadline.Expired() ? "timed out" : ec.message());
      if (deadline.Expired()) break;
      continue;
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!t.tls) co_return Status{};

    TLS& tls = std::get<TLS>(*stream_);
    SSL* ssl = tls.native_handle();
    // The certificate must name what we connect to: the host name of the configuration, or the
    // address Sentinel gave.
    if (urlutil::ParseIP(t.address.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.address.host.c_str());
    } else {
      SSL_set1_host(ssl, t.address.host.c_str());
      SSL_set_tlsext_host_name(ssl, t.address.host.c_str());
    }
    co_await tls.async_handshake(asio::ssl::stream_base::client, redirect_error(use_awaitable, ec));
    if (closed_) co_return Fail("closed");
    if (ec) {
      std::string why = deadline.Expired() ? "timed out" : ec.message();
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
      co_return Fail(Errorf("tls handshake with {}: {}", where, why));
    }
    co_return Status{};
  }
  co_return Fail(last);
}

awaitable<Status> Link::Open(net::Resolver& resolver, const Target& target, Deadline deadline) {
  auto self = shared_from_this();
  if (open_ || closed_) co_return Fail("redis link opened twice");
  Status st = co_await connect(resolver, target, deadline);
  if (!st) {
    Close(st.error().Message());
    co_return st;
  }
  open_ = true;
  asio::co_spawn(ex_, readLoop(), asio::detached);
  co_return Status{};
}

awaitable<void> Link::readLoop() {
  auto self = shared_from_this();
  std::vector<char> buf(16 * 1024);
  while (!closed_) {
    error_code ec;
    size_t n = co_await std::visit(
        [&](auto& s) { return s.async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec)); }, *stream_);
    if (closed_) co_return;
    if (ec) {
      Close(ec == asio::error::eof ? "closed by the server" : "read: " + ec.message());
      co_return;
    }
    auto fed = pipeline_.Feed(std::string_view(buf.data(), n), onPush_);
    if (!fed) {
      Close(fed.error().Message());
      co_return;
    }
    dropped_ += fed->dropped;
    if (fed->answered > 0) timeoutsInARow_ = 0;
  }
}

awaitable<void> Link::writeLoop() {
  auto self = shared_from_this();
  while (!out_.empty() && !closed_) {
    sending_.swap(out_);
    error_code ec;
    co_await std::visit(
        [&](auto& s) { return asio::async_write(s, asio::buffer(sending_), redirect_error(use_awaitable, ec)); },
        *stream_);
    sending_.clear();
    if (ec && !closed_) Close("write: " + ec.message());
  }
  writing_ = false;
}

awaitable<StatusOr<Reply>> Link::Send(std::vector<std::string> argv, Deadline deadline) {
  auto self = shared_from_this();
  if (!IsOpen()) co_return Fail(ErrConnectionLost());
  if (pipeline_.InFlight() >= opts_.maxInFlight) co_return Fail(ErrBusy());
  if (deadline.Expired()) co_return Fail(ErrTimeout());
  AppendCommand(out_, argv);
  auto p = std::make_shared<Pending>(ex_);
  p->wake.expires_at(deadline.When());
  pipeline_.Push(p);
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(ex_, writeLoop(), asio::detached);
  }
  error_code ec;
  co_await p->wake.async_wait(redirect_error(use_awaitable, ec));
  if (p->outcome) co_return std::move(*p->outcome);
  // The deadline passed: the request keeps its place, and its reply is dropped when it comes.
  p->abandoned = true;
  if (++timeoutsInARow_ >= opts_.timeoutsToClose)
    Close(fmt::format("{} requests in a row timed out", timeoutsInARow_));
  co_return Fail(ErrTimeout());
}

}  // namespace korvo::redis
