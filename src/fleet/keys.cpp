// The shared level's key names, value signatures and forget entries.
#include "fleet/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "base/log.h"
#include "base/text.h"

namespace korvo::fleet {
namespace {

constexpr size_t kMACHex = 64;
constexpr size_t kNonce = 12, kTag = 16;

std::string hmac(std::string_view key, std::string_view a, std::string_view b = {}) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string msg;
  msg.reserve(a.size() + b.size() + 1);
  msg.append(a);
  if (!b.empty()) msg.append(1, '\0').append(b);  // the name cannot run into the record
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
           msg.size(), out, &len) == nullptr) {
    Fatalf("fleet: HMAC-SHA256 failed");  // only when the library is unusable
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex(std::string_view bytes) { return text::HexLower(bytes); }

// Lower case only: every hex text here is written by this file or is a lookup key.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unhex(std::string_view s, std::string& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

bool isLookupKey(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

const Error& ErrInvalid() {
  static const Error e = Error::Sentinel("invalid shared value");
  return e;
}

KeyScheme::KeyScheme(std::string prefix, std::string_view secret) : prefix_(std::move(prefix)), keyed_(!secret.empty()) {
  if (!keyed_) return;
  nameKey_ = hmac(secret, "korvo-agent fleet names");
  valueKey_ = hmac(secret, "korvo-agent fleet values");
  forgetKey_ = hmac(secret, "korvo-agent fleet forget");
}

std::string KeyScheme::Name(std::string_view lookupKey) const {
  return keyed_ ? hex(hmac(nameKey_, lookupKey)) : std::string(lookupKey);
}

std::string KeyScheme::VerdictKey(std::string_view lookupKey) const { return prefix_ + ":{" + Name(lookupKey) + "}:v"; }
std::string KeyScheme::LockKey(std::string_view lookupKey) const { return prefix_ + ":{" + Name(lookupKey) + "}:l"; }
std::string KeyScheme::ForgetStream() const { return prefix_ + ":forget"; }

std::string KeyScheme::Seal(std::string_view verdictKey, std::string_view record) const {
  if (!keyed_) return std::string(record);
  return hex(hmac(valueKey_, verdictKey, record)).append(record);
}

StatusOr<std::string_view> KeyScheme::Unseal(std::string_view verdictKey, std::string_view value) const {
  if (!keyed_) return value;
  if (value.size() < kMACHex) return Fail(ErrInvalid());
  std::string want = hex(hmac(valueKey_, verdictKey, value.substr(kMACHex)));
  if (CRYPTO_memcmp(want.data(), value.data(), kMACHex) != 0) return Fail(ErrInvalid());
  return value.substr(kMACHex);
}

std::string KeyScheme::SealForget(std::string_view lookupKey) const {
  if (!keyed_) return std::string(lookupKey);
  std::string nonce = RandomToken().substr(0, kNonce * 2), raw;
  unhex(nonce, raw);
  std::string stream = ForgetStream();
  std::string out(raw.size() + lookupKey.size() + kTag, '\0');
  std::copy(raw.begin(), raw.end(), out.begin());
  CipherCtx ctx;
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok = ctx.c != nullptr && EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, bytes(forgetKey_), bytes(raw)) == 1 &&
            EVP_EncryptUpdate(ctx.c, nullptr, &len, bytes(stream), static_cast<int>(stream.size())) == 1 &&
            EVP_EncryptUpdate(ctx.c, o + kNonce, &len, bytes(lookupKey), static_cast<int>(lookupKey.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.c, o + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + lookupKey.size()) == 1;
  if (!ok) Fatalf("fleet: AES-256-GCM failed");  // only when the library is unusable
  return hex(out);
}

StatusOr<std::string> KeyScheme::UnsealForget(std::string_view value) const {
  if (!keyed_) {
    if (!isLookupKey(value)) return Fail(ErrInvalid());
    return std::string(value);
  }
  std::string raw;
  if (!unhex(value, raw) || raw.size() != kNonce + 64 + kTag) return Fail(ErrInvalid());
  std::string stream = ForgetStream();
  std::string key(64, '\0');
  CipherCtx ctx;
  int len = 0;
  auto* k = reinterpret_cast<unsigned char*>(key.data());
  auto* tag = const_cast<unsigned char*>(bytes(raw)) + kNonce + 64;
  bool ok = ctx.c != nullptr && EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, bytes(forgetKey_), bytes(raw)) == 1 &&
            EVP_DecryptUpdate(ctx.c, nullptr, &len, bytes(stream), static_cast<int>(stream.size())) == 1 &&
            EVP_DecryptUpdate(ctx.c, k, &len, bytes(raw) + kNonce, 64) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 && EVP_DecryptFinal_ex(ctx.c, k + len, &len) == 1;
  if (!ok || !isLookupKey(key)) return Fail(ErrInvalid());
  return key;
}

std::string RandomToken() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), b.size()) != 1) Fatalf("fleet: no random bytes");
  return hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace korvo::fleet
