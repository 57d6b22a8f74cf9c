// The policy delegation protocol: the line reader, the request, the answer.
#include "policy/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvo::policy {

namespace {

// Big enough for a whole Postfix request (a few hundred bytes) and a few pipelined ones; a
// connection only pays for more when a peer sends longer lines.
constexpr size_t kInitialBufferBytes = 4096;

}  // namespace

LineReader::LineReader() : buf_(new char[kInitialBufferBytes]), cap_(kInitialBufferBytes) {}

LineReader::Status LineReader::Next(std::string_view& line) {
  if (done_ != Status::kLine) return done_;
  const char* base = buf_.get();
  if (const void* lf = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
    size_t at = static_cast<const char*>(lf) - base;
    size_t len = at - start_;
    if (len > 0 && base[at - 1] == '\r') --len;
    line = std::string_view(base + start_, len);
    start_ = at + 1;
    scanned_ = 0;
    return Status::kLine;
  }
  scanned_ = end_ - start_;
  if (eof_) {
    if (start_ == end_) return done_ = Status::kEnd;
    size_t len = end_ - start_;
    if (base[end_ - 1] == '\r') --len;
    line = std::string_view(base + start_, len);
    start_ = end_;
    scanned_ = 0;
    return Status::kLine;
  }
  // No line feed among the pending bytes: they are all one unfinished line. With its line feed
  // still to come it would not fit.
  if (end_ - start_ >= kMaxLineBytes) return done_ = Status::kTooLong;

  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == cap_ && start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    size_t cap = std::min(cap_ * 2, kMaxLineBytes);
    std::unique_ptr<char[]> grown(new char[cap]);
    std::memcpy(grown.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return Status::kWait;
}

void LineReader::Filled(size_t n) {
  if (n == 0) {
    eof_ = true;
  } else {
    end_ += std::min(n, cap_ - end_);
  }
}

LineReader::Status nextRequest(LineReader& reader, request& req) {
  std::string_view line;
  for (;;) {
    LineReader::Status st = reader.Next(line);
    if (st != LineReader::Status::kLine || line.empty()) return st;
    parseAttr(line, req);
  }
}

void parseAttr(std::string_view line, request& req) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view name = line.substr(0, eq);
  std::string_view value = line.substr(eq + 1);
  if (name == "sender") {
    req.sender.assign(value);
  } else if (name == "client_address") {
    req.clientAddress.assign(value);
  } else if (name == "client_name") {
    req.clientName.assign(value);
  } else if (name == "helo_name") {
    req.heloName.assign(value);
  }
}

std::string_view extractDomain(std::string_view sender) {
  size_t at = sender.rfind('@');
  return at == std::string_view::npos ? sender : sender.substr(at + 1);
}

std::string answerFor(const checker::Decision& verdict, std::string_view rejectMessage) {
  if (!verdict.verdict.Malicious) return "action=DUNNO\n\n";
  std::string out = "action=REJECT ";
  size_t textAt = out.size();
  if (!verdict.verdict.Reason.empty()) {
    out += "550 ";
    out += verdict.verdict.Reason;
  } else {
    out += rejectMessage;
  }
  // The reason comes from outside (the reputation service, a blocklist) and the message from the
  // configuration: a line break in either would end this answer early and the rest would be read
  // by Postfix as the answer to its next request.
  std::replace_if(out.begin() + textAt, out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  out += "\n\n";
  return out;
}

std::string evidenceFor(const request& req) {
  return fmt::format("Postfix policy check. Sender={}, Client={}, HELO={}", req.sender, req.clientAddress, req.heloName);
}

}  // namespace korvo::policy
