// The bytes of a store file: constants, little-endian codecs, the meta record and a bounds-checked
// view of one page. Everything that knows an offset or a width lives here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::kvstore {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

// Page types.
inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;

inline constexpr size_t kPageHeaderSize = 16;  // id(8) type(2) count(2) overflow(4)
inline constexpr size_t kBranchElemSize = 16;  // pos(4) ksize(4) child(8)
inline constexpr size_t kLeafElemSize = 16;    // flags(4) pos(4) ksize(4) vsize(4)
inline constexpr size_t kBucketHeaderSize = 16;  // root(8) sequence(8)
inline constexpr size_t kMetaOffset = 16;      // the meta record within a meta page
inline constexpr size_t kMetaSize = 64;        // through the checksum
inline constexpr size_t kMetaChecked = 56;     // magic .. transaction id

inline constexpr uint32_t kBucketLeafFlag = 0x01;
inline constexpr uint64_t kNoFreelist = ~uint64_t{0};
inline constexpr uint16_t kFreelistCountEscape = 0xFFFF;  // the id count moves to offset 16

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;
inline constexpr size_t kMaxElements = 65534;
inline constexpr size_t kMaxWriteChunk = 2147483646;

// Finding the page size of an existing file: read kPageSizeProbeRead bytes at offset 0, then at
// kPageSizeProbeBase << i for i below kPageSizeProbes, and take the first valid meta record.
inline constexpr size_t kPageSizeProbeRead = 4096;
inline constexpr uint64_t kPageSizeProbeBase = 1024;
inline constexpr int kPageSizeProbes = 15;

// Page sizes this implementation accepts in a file.
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 1u << 24;

// Settings that shape the bytes on disk.
inline constexpr double kDefaultFillPercent = 0.5;
inline constexpr double kMinFillPercent = 0.1;
inline constexpr double kMaxFillPercent = 1.0;
inline constexpr uint64_t kGrowthStep = 16u << 20;
inline constexpr uint64_t kMaxMapSize = 0xFFFFFFFFFFFFull;
inline constexpr uint64_t kMaxMapStep = 1u << 30;

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t(Load32(p)) | uint64_t(Load32(p + 4)) << 32; }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, uint32_t(v));
  Store32(p + 4, uint32_t(v >> 32));
}

// Orders keys as strings of unsigned bytes (a proper prefix first), as the file does. Most keys
// differ within their first eight bytes, which one word compares.
inline bool KeyLess(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  return a < b;
}
// The same order as a three-way comparison: negative, zero or positive as a sorts before, with or
// after b. One call tells a match from a miss, where KeyLess needs two.
inline int KeyCompare(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  return a.compare(b);
}

// FNV-1a, 64 bits.
uint64_t Fnv1a64(const uint8_t* p, size_t n);

// The meta record of a meta page.
struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  uint64_t root = 0;      // root page of the root bucket
  uint64_t rootSeq = 0;   // sequence of the root bucket
  uint64_t freelist = kNoFreelist;
  uint64_t pgid = 0;      // high-water mark
  uint64_t txid = 0;
  uint64_t checksum = 0;

  // Reads the 64 bytes at p (the record, not the page).
  static Meta Decode(const uint8_t* p);
  // Writes the record with a fresh checksum into the 64 bytes at p.
  void Encode(uint8_t* p) const;
  uint64_t Sum() const;
  // "invalid database", "version mismatch" or "checksum error", in that order of checking.
  Status Validate() const;
};

// Writes a whole meta page (header and record, the rest left as is) into page, which holds at
// least kMetaOffset + kMetaSize bytes.
void WriteMetaPage(uint8_t* page, uint64_t id, const Meta& m);

struct LeafElem {
  uint32_t flags = 0;
  std::string_view key, value;
};
struct BranchElem {
  std::string_view key;
  uint64_t child = 0;
};

// A read-only view of one page and its continuation pages. Element accessors check every offset
// against the view's length, so a damaged page can never make a reader leave its bytes.
class PageView {
 public:
  PageView() = default;
  PageView(const uint8_t* p, size_t len) : p_(p), len_(len) {}
  const uint8_t* data() const { return p_; }
  size_t size() const { return len_; }
  bool empty() const { return p_ == nullptr; }
  uint64_t id() const { return Load64(p_); }
  uint16_t type() const { return Load16(p_ + 8); }
  uint16_t count() const { return Load16(p_ + 10); }
  uint32_t overflow() const { return Load32(p_ + 12); }
  bool isLeaf() const { return type() == kLeafPage; }
  // True when count elements of 16 bytes fit after the header.
  bool elementsFit() const { return kPageHeaderSize + size_t(count()) * 16 <= len_; }
  // False when the element's key or value would lie outside the page.
  bool leaf(size_t i, LeafElem& out) const {
    size_t off = kPageHeaderSize + i * kLeafElemSize;
    if (off + kLeafElemSize > len_) return false;
    const uint8_t* e = p_ + off;
    uint64_t pos = Load32(e + 4), ksize = Load32(e + 8), vsize = Load32(e + 12);
    uint64_t start = off + pos;
    if (start + ksize + vsize > len_) return false;
    out.flags = Load32(e);
    out.key = std::string_view(reinterpret_cast<const char*>(p_ + start), ksize);
    out.value = std::string_view(reinterpret_cast<const char*>(p_ + start + ksize), vsize);
    return true;
  }
  bool branch(size_t i, BranchElem& out) const {
    size_t off = kPageHeaderSize + i * kBranchElemSize;
    if (off + kBranchElemSize > len_) return false;
    const uint8_t* e = p_ + off;
    uint64_t pos = Load32(e), ksize = Load32(e + 4);
    uint64_t start = off + pos;
    if (start + ksize > len_) return false;
    out.key = std::string_view(reinterpret_cast<const char*>(p_ + start), ksize);
    out.child = Load64(e + 8);
    return true;
  }
  // The key of element i of a leaf (leaf true) or branch page; false when it lies outside.
  bool keyAt(size_t i, bool leaf, std::string_view& out) const {
    size_t off = kPageHeaderSize + i * kLeafElemSize;
    if (off + kLeafElemSize > len_) return false;
    const uint8_t* e = p_ + off + (leaf ? 4 : 0);
    uint64_t start = off + Load32(e), ksize = Load32(e + 4);
    if (start + ksize > len_) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_ + start), ksize);
    return true;
  }

 private:
  const uint8_t* p_ = nullptr;
  size_t len_ = 0;
};

// Writes a page header.
inline void WritePageHeader(uint8_t* p, uint64_t id, uint16_t type, uint16_t count, uint32_t overflow) {
  Store64(p, id);
  Store16(p + 8, type);
  Store16(p + 10, count);
  Store32(p + 12, overflow);
}
// Writes the type and count of a page header, leaving its id and overflow as they are.
inline void WritePageTypeCount(uint8_t* p, uint16_t type, uint16_t count) {
  Store16(p + 8, type);
  Store16(p + 10, count);
}

// Element i of a branch or leaf page (both kinds of element are 16 bytes).
static_assert(kBranchElemSize == kLeafElemSize);
inline uint8_t* ElemAt(uint8_t* page, size_t i) { return page + kPageHeaderSize + i * kLeafElemSize; }
// pos: from the element's first byte to its key's.
inline void WriteLeafElem(uint8_t* e, uint32_t flags, uint32_t pos, uint32_t ksize, uint32_t vsize) {
  Store32(e, flags);
  Store32(e + 4, pos);
  Store32(e + 8, ksize);
  Store32(e + 12, vsize);
}
inline void WriteBranchElem(uint8_t* e, uint32_t pos, uint32_t ksize, uint64_t child) {
  Store32(e, pos);
  Store32(e + 4, ksize);
  Store64(e + 8, child);
}

// The first kBucketHeaderSize bytes of a nested bucket's value.
struct BucketHeader {
  uint64_t root = 0;  // 0: the bucket's leaf page follows inline
  uint64_t seq = 0;
};
inline BucketHeader ReadBucketHeader(const uint8_t* p) { return {Load64(p), Load64(p + 8)}; }
inline void WriteBucketHeader(uint8_t* p, const BucketHeader& h) {
  Store64(p, h.root);
  Store64(p + 8, h.seq);
}

// The ids a freelist page lists, in stored order. A page of another type, or a count beyond the
// page's length, is damage.
StatusOr<std::vector<uint64_t>> ReadFreelistIds(PageView page);
// Writes the type, count and ids of a freelist page listing ids into page (FreelistBytes long);
// its id and overflow are left to the caller.
void WriteFreelistIds(uint8_t* page, const std::vector<uint64_t>& ids);

// The reserved size of the file image for a wanted size s: the smallest power of two from 32 KiB
// up to 1 GiB, beyond that s rounded up to whole GiB and to the page size; ErrMmapTooLarge past
// 0xFFFFFFFFFFFF bytes.
StatusOr<uint64_t> MapSizeFor(uint64_t s, uint32_t pageSize);

// Bytes of a freelist page listing n ids, header included.
inline uint64_t FreelistBytes(uint64_t n) { return kPageHeaderSize + 8 * n + (n >= kFreelistCountEscape ? 8 : 0); }

}  // namespace korvo::kvstore
