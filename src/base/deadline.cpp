// The deadline sentinel error.
#include "base/deadline.h"

namespace korvo {

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("deadline exceeded");
  return e;
}

}  // namespace korvo
