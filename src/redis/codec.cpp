// hiredis as the codec: the encoder, and the parser with our own reply objects and limits.
#include "redis/codec.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <new>

namespace korvo::redis {

void AppendCommand(std::string& out, const std::vector<std::string>& argv) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const std::string& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  if (n < 0) throw std::bad_alloc();
  out.append(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
}

// The functions hiredis calls to make each value. An array's elements are counted against the
// limit when the array announces them, before they come; so each value is counted once, and an
// announced size that would pass the limit is refused before anything is allocated for it.
//
// A value is placed straight into its parent's list (hiredis makes an array's elements in order,
// and finishes each before the next), so the root owns the whole tree and freeing it frees
// everything; hiredis only ever frees the root.
struct ReplyBuilder {
  static ReplyReader* owner(const redisReadTask* t) { return static_cast<ReplyReader*>(t->privdata); }

  // weight: the values this one brings that were not counted yet.
  static void* place(const redisReadTask* t, Reply&& v, size_t weight) {
    ReplyReader* self = owner(t);
    if (t->parent == nullptr) weight += 1;
    self->nodes_ += weight;
    if (self->nodes_ > kMaxReplyNodes) {
      self->tooLarge_ = true;
      return nullptr;  // hiredis fails the reader
    }
    if (t->parent == nullptr) return new (std::nothrow) Reply(std::move(v));
    auto* parent = static_cast<Reply*>(t->parent->obj);
    parent->elements.push_back(std::move(v));
    return &parent->elements.back();
  }
  static void* createString(const redisReadTask* t, char* s, size_t len) {
    Reply v;
    v.kind = t->type == REDIS_REPLY_ERROR ? Reply::Kind::kError
             : t->type == REDIS_REPLY_STATUS ? Reply::Kind::kStatus
                                             : Reply::Kind::kString;
    v.str.assign(s, len);
    return place(t, std::move(v), 0);
  }
  static void* createArray(const redisReadTask* t, int elements) {
    Reply v;
    v.kind = Reply::Kind::kArray;
    return place(t, std::move(v), static_cast<size_t>(elements < 0 ? 0 : elements));
  }
  static void* createInteger(const redisReadTask* t, long long value) {
    Reply v;
    v.kind = Reply::Kind::kInteger;
    v.integer = value;
    return place(t, std::move(v), 0);
  }
  static void* createNil(const redisReadTask* t) { return place(t, Reply{}, 0); }
  static void freeObject(void* obj) { delete static_cast<Reply*>(obj); }
};

namespace {
redisReplyObjectFunctions kFunctions = {
    ReplyBuilder::createString, ReplyBuilder::createArray, ReplyBuilder::createInteger,
    ReplyBuilder::createNil, ReplyBuilder::freeObject,
};
}  // namespace

ReplyReader::ReplyReader() : r_(redisReaderCreateWithFunctions(&kFunctions)) {
  if (r_ == nullptr) throw std::bad_alloc();
  r_->privdata = this;
}

ReplyReader::~ReplyReader() { redisReaderFree(r_); }

Status ReplyReader::Feed(std::string_view bytes) {
  if (failed_) return Fail(*failed_);
  if (bytes.size() > kMaxReplyBytes - sinceReply_) {
    failed_ = Error("redis reply larger than " + std::to_string(kMaxReplyBytes >> 20) + " MiB");
    return Fail(*failed_);
  }
  sinceReply_ += bytes.size();
  if (redisReaderFeed(r_, bytes.data(), bytes.size()) != REDIS_OK) {
    failed_ = Error("redis reply: out of memory");
    return Fail(*failed_);
  }
  return {};
}

StatusOr<std::optional<Reply>> ReplyReader::Next() {
  if (failed_) return Fail(*failed_);
  void* obj = nullptr;
  if (redisReaderGetReply(r_, &obj) != REDIS_OK) {
    failed_ = tooLarge_ ? Error("redis reply with more than " + std::to_string(kMaxReplyNodes) + " values")
                        : Error(std::string("redis protocol error: ") + r_->errstr);
    return Fail(*failed_);
  }
  if (obj == nullptr) return std::optional<Reply>{};
  std::unique_ptr<Reply> root(static_cast<Reply*>(obj));
  nodes_ = 0;
  sinceReply_ = r_->len - r_->pos;  // what is left belongs to the replies after this one
  return std::optional<Reply>(std::move(*root));
}

}  // namespace korvo::redis
