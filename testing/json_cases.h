// The JSON documents that every reader of the agent must read alike: reputation answers, cached
// records and POST bodies. Each case is one member put into a document of the use (under the
// use's text key, written as $K, or under a key no use has, "x"), or text after the document;
// the expected answer of each use is the text its key reads as, or kRefused.
#pragma once

#include <string>
#include <vector>

namespace korvo::testing {

inline const std::string kRefused = "(refused)";

struct JSONCase {
  std::string name;
  std::string member;       // goes first into the object, before the use's own members
  std::string after;        // follows the document
  std::string lookup, post, record;  // what each use reads under $K, or kRefused
};

inline std::vector<JSONCase> JSONCases() {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string R = kRefused;
  return {
      {"lone surrogate, unused key", R"("x":"\ud800")", "", "", "", ""},
      {"lone surrogate, used key", R"("$K":"a\ud800b")", "", "a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b"},
      {"number beyond 64 bits, unused key", R"("x":18446744073709551616)", "", "", "", ""},
      {"number below -2^63, unused key", R"("x":-9223372036854775809)", "", "", "", ""},
      {"1e309, unused key", R"("x":1e309)", "", "", "", ""},
      {"1e309, used key", R"("$K":1e309)", "", R, R, R},
      {"nesting 5000 deep, unused key", R"("x":)" + deep, "", "", "", ""},
      {"duplicate key, last wins", R"("$K":"first","$K":"second")", "", "second", "second", "second"},
      {"duplicate key, null keeps", R"("$K":"first","$K":null)", "", "first", "first", "first"},
      {"key in other case", R"("$UK":"v")", "", "v", "v", "v"},
      {"trailing data", R"("$K":"v")", R"( {"x":1} junk)", "v", "v", R},
      {"trailing white space", R"("$K":"v")", " \r\n\t", "v", "v", "v"},
      {"invalid UTF-8, used key", "\"$K\":\"a\xff" "b\"", "", "a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b"},
      {"invalid UTF-8, unused key", "\"x\":\"\xc3\x28\"", "", "", "", ""},
      {"wrong type under used key", R"("$K":true)", "", R, R, R},
      {"object under used key", R"("$K":{})", "", R, R, R},
      {"malformed number 01", R"("x":01)", "", R, R, R},
      {"malformed array [1,]", R"("x":[1,])", "", R, R, R},
      {"malformed escape \\q", R"("x":"\q")", "", R, R, R},
      {"control character in string", "\"x\":\"a\tb\"", "", R, R, R},
  };
}

// c's member with the use's text key filled in ($UK: the key in capitals).
inline std::string JSONMember(const JSONCase& c, const std::string& key) {
  std::string upper = key;
  for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  std::string out = c.member;
  for (size_t at; (at = out.find("$UK")) != std::string::npos;) out.replace(at, 3, upper);
  for (size_t at; (at = out.find("$K")) != std::string::npos;) out.replace(at, 2, key);
  return out;
}

}  // namespace korvo::testing
