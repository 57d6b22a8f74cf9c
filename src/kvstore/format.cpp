// The store's bytes: the meta record's codec and its checksum, and page bounds.
#include "kvstore/format.h"

#include "kvstore/errors.h"

namespace korvo::kvstore {

// The multiplication wraps modulo 2^64, as the hash requires. With n of 0 the result is the
// starting constant.
uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Accepts any 64 bytes and keeps the stored checksum as read, so call Validate before relying on
// the other fields.
Meta Meta::Decode(const uint8_t* p) {
  Meta m;
  m.magic = Load32(p);
  m.version = Load32(p + 4);
  m.pageSize = Load32(p + 8);
  m.flags = Load32(p + 12);
  m.root = Load64(p + 16);
  m.rootSeq = Load64(p + 24);
  m.freelist = Load64(p + 32);
  m.pgid = Load64(p + 40);
  m.txid = Load64(p + 48);
  m.checksum = Load64(p + 56);
  return m;
}

// Writes the 56 checksummed bytes and nothing more. Sum and Encode share it so that both hash the
// same layout; a field added here changes the checksum.
static void encodeBody(const Meta& m, uint8_t* p) {
  Store32(p, m.magic);
  Store32(p + 4, m.version);
  Store32(p + 8, m.pageSize);
  Store32(p + 12, m.flags);
  Store64(p + 16, m.root);
  Store64(p + 24, m.rootSeq);
  Store64(p + 32, m.freelist);
  Store64(p + 40, m.pgid);
  Store64(p + 48, m.txid);
}

uint64_t Meta::Sum() const {
  uint8_t buf[kMetaSize];
  encodeBody(*this, buf);
  return Fnv1a64(buf, kMetaChecked);
}

// The sum is taken from the bytes just written. The checksum member is neither used nor updated,
// so a Meta changed in memory fails Validate until it is decoded again from its encoded form.
void Meta::Encode(uint8_t* p) const {
  encodeBody(*this, p);
  Store64(p + kMetaChecked, Fnv1a64(p, kMetaChecked));
}

// Page size, root and page ids are not range-checked here.
Status Meta::Validate() const {
  if (magic != kMagic) return Fail(ErrInvalid);
  if (version != kVersion) return Fail(ErrVersionMismatch);
  if (checksum != Sum()) return Fail(ErrChecksum);
  return {};
}

void WriteMetaPage(uint8_t* page, uint64_t id, const Meta& m) {
  WritePageHeader(page, id, kMetaPage, 0, 0);
  m.Encode(page + kMetaOffset);
}

StatusOr<std::vector<uint64_t>> ReadFreelistIds(PageView page) {
  if (page.type() != kFreelistPage) return Fail(Corrupted(fmt::format("freelist page {} has type {:#x}", page.id(), page.type())));
  uint64_t count = page.count();
  size_t start = kPageHeaderSize;
  if (count == kFreelistCountEscape) {
    if (page.size() < kPageHeaderSize + 8) return Fail(Corrupted("freelist page too short"));
    count = Load64(page.data() + kPageHeaderSize);
    start += 8;
  }
  if (count > (page.size() - start) / 8) {
    return Fail(Corrupted(fmt::format("freelist page {}: count {} exceeds its pages", page.id(), count)));
  }
  std::vector<uint64_t> ids(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = Load64(page.data() + start + 8 * i);
  return ids;
}

void WriteFreelistIds(uint8_t* page, const std::vector<uint64_t>& ids) {
  size_t n = ids.size();
  uint8_t* out = page + kPageHeaderSize;
  // 65534 is the largest count stored directly; 65535 itself must take the long form, because that
  // value is the marker.
  if (n < kFreelistCountEscape) {
    WritePageTypeCount(page, kFreelistPage, uint16_t(n));
  } else {
    WritePageTypeCount(page, kFreelistPage, kFreelistCountEscape);
    Store64(out, n);
    out += 8;
  }
  for (size_t i = 0; i < n; ++i) Store64(out + 8 * i, ids[i]);
}

StatusOr<uint64_t> MapSizeFor(uint64_t s, uint32_t pageSize) {
  if (s <= kMaxMapStep) {
    uint64_t r = 32768;
    while (r < s) r <<= 1;
    return r;
  }
  if (s > kMaxMapSize) return Fail(ErrMmapTooLarge);
  uint64_t r = s;
  if (r % kMaxMapStep) r += kMaxMapStep - r % kMaxMapStep;
  if (r % pageSize) r += pageSize - r % pageSize;
  if (r > kMaxMapSize) r = kMaxMapSize;
  return r;
}

}  // namespace korvo::kvstore
