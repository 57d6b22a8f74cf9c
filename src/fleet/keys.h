// How the shared level names and protects what it keeps in Redis.
//
// Names, all under one prefix (which carries the format's version, so that a fleet can change
// the format by changing the prefix) and with one hash tag per indicator, so that an indicator's
// keys would stay together on one shard of a cluster:
//   <prefix>:{N}:v   the verdict
//   <prefix>:{N}:l   the lock of the host that is asking the service about it
//   <prefix>:forget  the stream of lookup keys to drop from every host's local cache
// N is the lookup key, or with a fleet secret the hex HMAC-SHA256 of the lookup key under a key
// derived from it: a reader of Redis cannot then test guesses against the names (the lookup key
// is an unsalted SHA-256 of the indicator, and every IPv4 address's is computed in minutes).
//
// Values: a verdict is the cache record's JSON exactly as the local file stores it. With a fleet
// secret it is preceded by its signature (64 hex digits of an HMAC-SHA256 under a second derived
// key, over the verdict's name and the JSON), so that whoever can write to Redis but lacks the
// secret cannot plant a verdict, nor copy one indicator's verdict to another. A forget entry is
// the lookup key, with a fleet secret encrypted and authenticated (AES-256-GCM under a third
// derived key), so that no lookup key is readable in Redis either. The indicator's text never
// goes to Redis.
//
// Thread safety: a KeyScheme is immutable after construction; any thread may use it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::fleet {

inline constexpr std::string_view kDefaultPrefix = "korvo:v1";

// The error of a value that must not be used: unsigned or wrongly signed under a fleet secret,
// or a forget entry that does not decrypt or holds no lookup key.
const Error& ErrInvalid();

class KeyScheme {
 public:
  // secret: the fleet secret's bytes; empty for none (plain names, unsigned values).
  KeyScheme(std::string prefix, std::string_view secret);

  bool Keyed() const { return keyed_; }
  const std::string& Prefix() const { return prefix_; }

  // N for a lookup key.
  std::string Name(std::string_view lookupKey) const;
  std::string VerdictKey(std::string_view lookupKey) const;
  std::string LockKey(std::string_view lookupKey) const;
  std::string ForgetStream() const;

  // The value stored under verdictKey for a record's JSON, and back: the JSON, or ErrInvalid.
  std::string Seal(std::string_view verdictKey, std::string_view record) const;
  StatusOr<std::string_view> Unseal(std::string_view verdictKey, std::string_view value) const;

  // A forget entry's value for a lookup key, and back: the lookup key (64 lower-case hex
  // digits), or ErrInvalid.
  std::string SealForget(std::string_view lookupKey) const;
  StatusOr<std::string> UnsealForget(std::string_view value) const;

 private:
  std::string prefix_;
  bool keyed_ = false;
  // Keys derived from the secret, one per use, so that no two uses share a key.
  std::string nameKey_, valueKey_, forgetKey_;
};

// 16 random bytes as 32 hex digits: a lock's token.
std::string RandomToken();

}  // namespace korvo::fleet
