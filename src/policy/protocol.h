// The Postfix policy delegation protocol as the policy service speaks it: a bounded line reader,
// the attributes of one request, and the answer to a verdict. Everything here is free of sockets
// and threads, so the request path can be tested and fuzzed on plain bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "checker/verdict.h"

namespace korvo::policy {

// The longest line the reader takes, its line feed included.
inline constexpr size_t kMaxLineBytes = 0x10000;

// Splits a byte stream into lines. A line ends at a line feed; one carriage return before the
// line feed is dropped; a last line that ends at the end of the stream without a line feed still
// counts. The buffer starts small and grows to kMaxLineBytes at most, so one reader never holds
// more than 64 KiB however long a line is.
//
// The reader does no I/O: Next returns kWait whenever it needs more bytes, and the caller reads
// them into Space() (the service's asynchronous read) and reports them with Filled before it
// calls Next again.
//
// Not thread-safe: one reader per connection, used by one thread at a time.
class LineReader {
 public:
  enum class Status {
    kLine,     // a line is in the out parameter
    kWait,     // more bytes are needed: read them into Space(), then Filled
    kEnd,      // the stream ended (no partial line left over)
    kTooLong,  // a line with its line feed would be longer than kMaxLineBytes
  };

  LineReader();

  // The next line, without its line feed (and carriage return). The view stays valid until the
  // next call. kWait leaves everything read so far in place. Once Next has returned kEnd or
  // kTooLong, it returns that again.
  Status Next(std::string_view& line);

  // Where the next bytes go once Next has returned kWait; never empty then.
  char* Space() { return buf_.get() + end_; }
  size_t SpaceBytes() const { return cap_ - end_; }
  // n bytes were read into Space() (at most SpaceBytes()); 0 means the stream ended.
  void Filled(size_t n);

  // Bytes the buffer holds now (its size, not what is in use); for tests.
  size_t Capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t start_ = 0;    // first byte not yet returned
  size_t end_ = 0;      // one past the last byte read
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
  Status done_ = Status::kLine;  // sticky end state once reading stopped
};

// The attributes of one request that the service reads; each stays empty until its attribute
// arrives. Every other attribute is ignored.
struct request {
  std::string sender;         // the envelope sender; its domain is looked up
  std::string clientAddress;  // the client's IP address; looked up
  std::string clientName;     // the client's host name as Postfix reports it
  std::string heloName;       // the HELO/EHLO name

  // Empties every field and keeps the storage, for the next request of the connection.
  void clear() {
    sender.clear();
    clientAddress.clear();
    clientName.clear();
    heloName.clear();
  }
};

// One "name=value" line: the name runs to the first "=", the value is everything after it, neither
// trimmed nor decoded. sender, client_address, client_name and helo_name (exact case) replace the
// field's earlier value; any other line, and a line without "=", is ignored.
void parseAttr(std::string_view line, request& req);

// The text after the last "@" of sender, or the whole sender when it has none. Nothing is folded,
// trimmed or stripped: the verdict engine normalises what it looks up.
std::string_view extractDomain(std::string_view sender);

// The whole answer to a request with this verdict, ready to write: "action=REJECT 550 <reason>"
// for a malicious verdict with a reason, "action=REJECT <rejectMessage>" for one without, else
// "action=DUNNO"; each followed by a line feed and the empty line. Carriage returns and line feeds
// inside the reply text become spaces, so that a reason can never end the answer early or make up
// a further answer.
std::string answerFor(const checker::Decision& verdict, std::string_view rejectMessage);

// The evidence of a report made from this request: its sender, client address and HELO name.
std::string evidenceFor(const request& req);

// Reads lines into req until the empty line that ends a request (kLine: req is whole; the caller
// answers it and starts the next one with an empty request) or until reader stops. On kWait req
// holds the attributes read so far: call again with the same req once there is more to read. On
// any other status the request is unfinished and gets no answer.
LineReader::Status nextRequest(LineReader& reader, request& req);

}  // namespace korvo::policy
