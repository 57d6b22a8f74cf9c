// The shared level's Lua scripts and the EVALSHA call with its EVAL fallback.
#include "fleet/scripts.h"

#include <openssl/evp.h>

#include "base/log.h"
#include "base/text.h"

namespace korvo::fleet {
namespace {

std::string sha1Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), d, &len, EVP_sha1(), nullptr) != 1) Fatalf("fleet: SHA-1 failed");
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(d), len));
}

Script make(std::string text) {
  Script s{.text = std::move(text), .sha1 = {}};
  s.sha1 = sha1Hex(s.text);
  return s;
}

}  // namespace

const Script& LookupScript() {
  static const Script s = make(R"lua(local v = redis.call('GET', KEYS[1])
if v then return {1, v} end
if ARGV[3] == '0' then
  if redis.call('EXISTS', KEYS[2]) == 1 then return {3} end
  return {2}
end
if redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then return {2} end
return {3}
)lua");
  return s;
}

const Script& FinishScript() {
  static const Script s = make(R"lua(if ARGV[1] ~= '' then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end
if ARGV[3] ~= '' and redis.call('GET', KEYS[2]) == ARGV[3] then redis.call('DEL', KEYS[2]) end
return 1
)lua");
  return s;
}

net::awaitable<StatusOr<redis::Reply>> Eval(redis::Caller& redis, const Script& script, std::vector<std::string> keys,
                                            std::vector<std::string> args, Deadline deadline) {
  std::vector<std::string> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(script.sha1);
  argv.push_back(std::to_string(keys.size()));
  for (auto& k : keys) argv.push_back(std::move(k));
  for (auto& a : args) argv.push_back(std::move(a));
  auto r = co_await redis.Call(argv, deadline);  // a copy: argv is kept for the fallback
  if (r && r->IsError() && r->str.starts_with("NOSCRIPT")) {
    argv[0] = "EVAL";
    argv[1] = script.text;
    r = co_await redis.Call(std::move(argv), deadline);
  }
  co_return r;
}

}  // namespace korvo::fleet
