// Matching replies to requests in order.
#include "redis/pipeline.h"

namespace korvo::redis {

StatusOr<Pipeline::Fed> Pipeline::Feed(std::string_view bytes, const PushFn& onPush) {
  Fed fed;
  if (failed_) return Fail(*failed_);
  auto fail = [&](const Error& e) {
    failed_ = e;
    return Fail(e);
  };
  if (Status st = reader_.Feed(bytes); !st) return fail(st.error());
  for (;;) {
    auto next = reader_.Next();
    if (!next) return fail(next.error());
    if (!*next) return fed;
    if (fifo_.empty()) {
      if (!onPush) return fail(Error("redis sent a reply nobody asked for"));
      onPush(std::move(**next));
      continue;
    }
    std::shared_ptr<Pending> p = std::move(fifo_.front());
    fifo_.pop_front();
    if (p->abandoned) {
      ++fed.dropped;
      continue;
    }
    p->Complete(std::move(**next));
    ++fed.answered;
  }
}

void Pipeline::FailAll(const Error& err) {
  std::deque<std::shared_ptr<Pending>> all;
  all.swap(fifo_);
  for (auto& p : all) p->Complete(Fail(err));
}

}  // namespace korvo::redis
