// Error values: wrapping, causes, identity of sentinels, errno texts.
#include "base/error.h"

#include <cstring>

namespace korvo {

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr})) {}

Error::Error() : Error(std::string("error")) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.Message().size());
  msg.append(prefix).append(": ").append(cause.Message());
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(msg), std::make_shared<const Error>(cause)}));
}

Error WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(message), std::make_shared<const Error>(cause)}));
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  // The C library capitalises ("No such file or directory"); messages here are lower case.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace korvo
