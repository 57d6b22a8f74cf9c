// Hand-made store files for tests: every byte placed by offset, independently of the store's own
// encoders, so the tests compare the store against the file format rather than against itself.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace korvo::kvstore::fixture {

// One key/value element of a hand-made leaf. The flags go to disk as given, so 1 marks a nested
// bucket whose value is a bucket header.
struct LeafItem {
  uint32_t flags;
  std::string key, value;
};

class FileBuilder {
 public:
  // The whole image starts as zeros, so any field or page a test does not write reads back as
  // zero.
  FileBuilder(uint32_t pageSize, uint64_t pages) : P(pageSize), bytes(size_t(pageSize) * pages, '\0') {}

  // Stores the low width bytes of v, lowest first: put(off, 0x0102, 2) leaves 02 01.
  void put(uint64_t off, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes[off + i] = char(uint8_t(v >> (8 * i)));
  }
  void header(uint64_t page, uint64_t id, uint16_t type, uint16_t count, uint32_t overflow) {
    uint64_t o = page * P;
    put(o, id, 8);
    put(o + 8, type, 2);
    put(o + 10, count, 2);
    put(o + 12, overflow, 4);
  }
  static uint64_t fnv(const std::string& s, size_t off, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
      // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
      // sign-extended and flip the upper bits of h.
      h ^= uint8_t(s[off + i]);
      h *= 0x100000001b3ull;
    }
    return h;
  }
  // The page number serves both as the position in the image and as the id in the header. A
  // pageSize of 0 records P; another value records a size that differs from the real layout.
  void meta(uint64_t page, uint64_t txid, uint64_t root, uint64_t freelist, uint64_t hwm, uint32_t version = 2,
            uint32_t pageSize = 0) {
    header(page, page, 0x04, 0, 0);
    uint64_t o = page * P + 16;
    put(o, 0xED0CDAED, 4);
    put(o + 4, version, 4);
    put(o + 8, pageSize ? pageSize : P, 4);
    put(o + 12, 0, 4);
    put(o + 16, root, 8);
    put(o + 24, 0, 8);
    put(o + 32, freelist, 8);
    put(o + 40, hwm, 8);
    put(o + 48, txid, 8);
    // This has to come last, because the sum covers the 56 bytes from the magic through the
    // transaction id as they now stand in the image.
    put(o + 56, fnv(bytes, o, 56), 8);
  }
  // Leaf elements, then keys and values, into a buffer starting at off (a page or an inline page).
  static std::string leafPage(uint64_t id, const std::vector<LeafItem>& items) {
    // Header and element table are reserved first, so out.size() is the place where the next key
    // will land.
    std::string out(16 + 16 * items.size(), '\0');
    auto p = [&](size_t off, uint64_t v, int w) {
      for (int i = 0; i < w; ++i) out[off + i] = char(uint8_t(v >> (8 * i)));
    };
    p(0, id, 8);
    p(8, 0x02, 2);
    p(10, items.size(), 2);
    for (size_t i = 0; i < items.size(); ++i) {
      size_t e = 16 + 16 * i;
      p(e, items[i].flags, 4);
      // The position counts from the element itself, not from the page. With items "a"="1" and
      // "b"="2" the data starts at 48: element 0 at 16 stores 32, element 1 at 32 stores 50 - 32 =
      // 18.
      p(e + 4, out.size() - e, 4);
      p(e + 8, items[i].key.size(), 4);
      p(e + 12, items[i].value.size(), 4);
      out += items[i].key + items[i].value;
    }
    return out;
  }
  void leaf(uint64_t page, const std::vector<LeafItem>& items, uint32_t overflow = 0) {
    std::string p = leafPage(page, items);
    bytes.replace(page * P, p.size(), p);
    // leafPage leaves the overflow field zero, so it is patched in after the copy.
    put(page * P + 12, overflow, 4);
  }
  void branch(uint64_t page, const std::vector<std::pair<std::string, uint64_t>>& items) {
    header(page, page, 0x01, uint16_t(items.size()), 0);
    uint64_t o = page * P;
    // Offset of the next key from the start of the page. For two one-byte keys it runs 48, 49, so
    // the elements at 16 and 32 store positions 32 and 17.
    uint64_t data = 16 + 16 * items.size();
    for (size_t i = 0; i < items.size(); ++i) {
      uint64_t e = 16 + 16 * i;
      put(o + e, data - e, 4);
      put(o + e + 4, items[i].first.size(), 4);
      put(o + e + 8, items[i].second, 8);
      bytes.replace(o + data, items[i].first.size(), items[i].first);
      data += items[i].first.size();
    }
  }
  void freelist(uint64_t page, const std::vector<uint64_t>& ids) {
    uint64_t o = page * P;
    uint64_t start = 16;
    uint64_t need = 16 + 8 * ids.size() + (ids.size() >= 0xFFFF ? 8 : 0);
    // Overflow counts the pages after the first. With 4096-byte pages, 510 ids need exactly 4096
    // bytes and give 0, while 511 need 4104 and give 1.
    header(page, page, 0x10, ids.size() >= 0xFFFF ? 0xFFFF : uint16_t(ids.size()), uint32_t((need - 1) / P));
    // The 16-bit count cannot express this many ids, so it holds 0xFFFF, the real count takes the
    // first 8 bytes of data and the ids start at 24.
    if (ids.size() >= 0xFFFF) {
      put(o + 16, ids.size(), 8);
      start = 24;
    }
    for (size_t i = 0; i < ids.size(); ++i) put(o + start + 8 * i, ids[i], 8);
  }

  uint32_t P;
  std::string bytes;
};

// The 32-byte value of an empty inline bucket.
inline std::string EmptyInlineBucket() {
  std::string v(32, '\0');
  // The first 16 bytes are the bucket header, whose zero root means inline. Byte 8 of the page
  // header behind it is the type, here a leaf with no elements.
  v[16 + 8] = 0x02;
  return v;
}

// The file a fresh cache leaves behind: "ioc_cache" created in transaction 2.
inline std::string CacheFile(uint32_t P = 4096) {
  FileBuilder b(P, 8);
  // Meta 0 has the higher transaction id and is the current state. Meta 1 describes the state
  // before it, with the empty root leaf 3 and the empty freelist 2.
  b.meta(0, 2, 4, 5, 6);
  b.meta(1, 1, 3, 2, 4);
  b.freelist(2, {});
  b.leaf(3, {});
  b.leaf(4, {{1, "ioc_cache", EmptyInlineBucket()}});
  // Pages 2 and 3 belong to the older state only, so the current freelist lists them as free.
  b.freelist(5, {2, 3});
  return b.bytes;
}

// A two-level bucket: "ioc_cache" with root branch 6 -> leaves 7 ("a","b") and 8 ("m","n").
inline FileBuilder BranchFile(uint32_t P = 4096) {
  FileBuilder b(P, 10);
  b.meta(0, 2, 4, 5, 9);
  b.meta(1, 1, 3, 2, 4);
  b.freelist(2, {});
  b.leaf(3, {});
  std::string header(16, '\0');
  // A little-endian root of 6 with sequence 0. Since the root is not zero, no inline page follows
  // the header.
  header[0] = 6;
  b.leaf(4, {{1, "ioc_cache", header}});
  b.freelist(5, {2, 3});
  b.branch(6, {{"a", 7}, {"m", 8}});
  b.leaf(7, {{0, "a", "1"}, {0, "b", "2"}});
  b.leaf(8, {{0, "m", "3"}, {0, "n", "4"}});
  return b;
}

}  // namespace korvo::kvstore::fixture
