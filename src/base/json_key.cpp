/*
 * Compares a JSON key with an ASCII field name in one pass without allocating; each name character
 * uses up one key byte, or two or three for the non-ASCII letters that fold to it.
 */
#include "base/json_key.h"

namespace korvo::json {

bool KeyMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n + 32) : n;
    char k = key[i];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k + 32);
    if (k == lower) {
      ++i;
      continue;
    }
    if (lower == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
      continue;
    }
    if (lower == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
      continue;
    }
    return false;
  }
  return i == key.size();
}

}  // namespace korvo::json
