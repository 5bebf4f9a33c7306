/*
 * Builds a zip archive as one string, with helpers that append bits or little-endian integers to a
 * buffer. ZipArchive walks the entries once and grows two strings side by side: the members
 * themselves and the central directory, which is appended after the last member because it stores
 * their offsets. A member marked for deflating passes through Deflate, which searches for earlier
 * copies of the coming bytes and hands literals and matches to putSymbol and putMatch; these turn
 * them into codes for a BitWriter. Crc32 runs over the plain data in both cases.
 */
#include "clamd/internal/zip_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace vs::clamd::internal {

namespace {

// Bits in DEFLATE's order: each value from its least significant bit, bytes
// filled from their least significant bit.
class BitWriter {
 public:
  // `value` must have no bits set at or above `bits`, since they would be ORed into the space of
  // the next value.
  void put(std::uint32_t value, int bits) {
    // Fewer than 8 bits are pending between calls, so a 32-bit value shifted past them still fits
    // the 64-bit accumulator. Deflate's opening put(1, 1) and put(1, 2) leave acc_ at binary 011
    // with used_ at 3, and no byte is written yet.
    acc_ |= static_cast<std::uint64_t>(value) << used_;
    used_ += bits;
    while (used_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  // Huffman codes are sent from their most significant bit.
  void putCode(std::uint32_t code, int bits) {
    std::uint32_t reversed = 0;
    // Mirrors the code so that put, which sends the low bit first, emits its top bit first: 0x30
    // in 8 bits (00110000) becomes 0x0c (00001100).
    for (int i = 0; i < bits; ++i) reversed |= ((code >> i) & 1u) << (bits - 1 - i);
    put(reversed, bits);
  }
  std::string finish() {
    // The unused high bits of the last byte are zero. The buffer is moved out, so finish ends the
    // use of this writer.
    if (used_ > 0) out_.push_back(static_cast<char>(acc_ & 0xff));
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t acc_ = 0;
  int used_ = 0;
};

// The fixed literal/length code of RFC 1951, 3.2.6.
void putSymbol(BitWriter& w, int symbol) {
  // Literal bytes take 8 or 9 bits, while 256 to 279 (end of block and the shorter match lengths)
  // take 7. Symbol 256 is thus seven zero bits.
  if (symbol < 144) {
    w.putCode(0x30 + symbol, 8);
  } else if (symbol < 256) {
    w.putCode(0x190 + (symbol - 144), 9);
  } else if (symbol < 280) {
    w.putCode(symbol - 256, 7);
  } else {
    w.putCode(0xc0 + (symbol - 280), 8);
  }
}

// Entry l is the shortest length that symbol 257 + l stands for; kLengthExtra says how many bits
// follow to pick a longer one. 258 has an entry of its own without extra bits.
constexpr std::array<int, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,   25,
                                               33,   49,   65,   97,   129,  193,   257,   385,   513,  769,
                                               1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::array<int, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void putMatch(BitWriter& w, int length, int distance) {
  // Finds the last base not above `length`. Length 20 stops at l = 12 (base 19), giving symbol 269
  // and the value 1 in two extra bits. A length below 3 or a distance below 1 would run the index
  // under zero, so callers must not pass one.
  int l = 28;
  while (kLengthBase[static_cast<std::size_t>(l)] > length) --l;
  putSymbol(w, 257 + l);
  w.put(static_cast<std::uint32_t>(length - kLengthBase[static_cast<std::size_t>(l)]),
        kLengthExtra[static_cast<std::size_t>(l)]);
  int d = 29;
  while (kDistanceBase[static_cast<std::size_t>(d)] > distance) --d;
  // The distance code is a fixed five bits sent top bit first, but its extra bits are a plain
  // number sent low bit first. Distance 6 gives d = 4 (base 5) and the value 1 in one extra bit.
  w.putCode(static_cast<std::uint32_t>(d), 5);
  w.put(static_cast<std::uint32_t>(distance - kDistanceBase[static_cast<std::size_t>(d)]),
        kDistanceExtra[static_cast<std::size_t>(d)]);
}

void putLe16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void putLe32(std::string& out, std::uint32_t v) {
  putLe16(out, v & 0xffff);
  putLe16(out, v >> 16);
}

}  // namespace

std::uint32_t Crc32(std::string_view data) {
  // Built on the first call and shared afterwards; entry i is the effect of shifting the byte i
  // through the register, low bit first.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (const char ch : data) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xffu] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

std::string Deflate(std::string_view data) {
  constexpr std::size_t kWindow = 32768;
  constexpr std::size_t kMaxMatch = 258;
  constexpr std::size_t kMinMatch = 3;
  constexpr int kChain = 32;  // candidates tried per position: enough for regular input
  constexpr std::size_t kHashSize = 1 << 15;
  // `head` holds the newest position for a hash and `prev` links a position to the one before it
  // with the same hash, indexed modulo the window. -1 ends a chain.
  std::vector<std::ptrdiff_t> head(kHashSize, -1);
  std::vector<std::ptrdiff_t> prev(kWindow, -1);
  const auto hashAt = [&](std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
    // Different triples can share a hash, so a candidate is a hint and the search compares its
    // bytes from the first one.
    return ((b(i) << 10) ^ (b(i + 1) << 5) ^ b(i + 2)) & (kHashSize - 1);
  };
  const auto insert = [&](std::size_t i) {
    // The last two positions have no three bytes to hash; reading them would run past the end.
    if (i + kMinMatch > data.size()) return;
    const std::uint32_t h = hashAt(i);
    prev[i % kWindow] = head[h];
    head[h] = static_cast<std::ptrdiff_t>(i);
  };

  BitWriter w;
  w.put(1, 1);  // BFINAL: the only block
  w.put(1, 2);  // BTYPE 01: fixed Huffman codes
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t bestLength = 0;
    std::size_t bestDistance = 0;
    if (i + kMinMatch <= data.size()) {
      std::ptrdiff_t candidate = head[hashAt(i)];
      const std::size_t limit = std::min(kMaxMatch, data.size() - i);
      for (int tries = 0; candidate >= 0 && tries < kChain; ++tries) {
        const auto from = static_cast<std::size_t>(candidate);
        // Chains run from newer to older positions, so once one is too far back the rest are too.
        if (i - from > kWindow - 1) break;
        // The source may run into the bytes being matched: in "aaaaaa" the second byte matches the
        // first with length 5 at distance 1, which a decoder copies byte by byte.
        std::size_t n = 0;
        while (n < limit && data[from + n] == data[i + n]) ++n;
        // On equal lengths the earlier find stays, which is the nearer one and needs no more
        // distance bits.
        if (n > bestLength) {
          bestLength = n;
          bestDistance = i - from;
          if (n == limit) break;
        }
        const std::ptrdiff_t next = prev[from % kWindow];
        if (next >= candidate) break;  // the slot was reused by a newer position
        candidate = next;
      }
    }
    if (bestLength >= kMinMatch) {
      putMatch(w, static_cast<int>(bestLength), static_cast<int>(bestDistance));
      // The positions inside the match are indexed too, so that later matches can start there.
      for (std::size_t k = 0; k < bestLength; ++k) insert(i + k);
      i += bestLength;
    } else {
      putSymbol(w, static_cast<unsigned char>(data[i]));
      insert(i);
      ++i;
    }
  }
  // Empty input comes straight here and yields the two bytes 03 00.
  putSymbol(w, 256);  // end of block
  return w.finish();
}

std::string ZipArchive(const std::vector<ZipEntry>& entries) {
  // 1980-01-01 00:00 in DOS form: a fixed stamp keeps the probe the same
  // bytes at every start.
  constexpr std::uint32_t kDosTime = 0;
  constexpr std::uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    const std::string body = e.deflate ? Deflate(e.data) : e.data;
    const std::uint32_t crc = Crc32(e.data);
    // Taken before the local header is appended, because the central directory must point at that
    // header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t method = e.deflate ? 8 : 0;
    // The fields the local header and the central directory entry share,
    // from "version needed" to the extra field's length.
    const auto common = [&](std::string& to) {
      putLe16(to, 20);  // version needed: 2.0
      putLe16(to, 0);   // flags
      putLe16(to, method);
      putLe16(to, kDosTime);
      putLe16(to, kDosDate);
      putLe32(to, crc);
      putLe32(to, static_cast<std::uint32_t>(body.size()));
      putLe32(to, static_cast<std::uint32_t>(e.data.size()));
      putLe16(to, static_cast<std::uint32_t>(e.name.size()));
      putLe16(to, 0);  // no extra field
    };
    putLe32(out, 0x04034b50);  // local file header
    common(out);
    out += e.name;
    out += body;

    putLe32(central, 0x02014b50);  // central directory entry
    putLe16(central, 20);          // made by: 2.0, MS-DOS
    common(central);
    putLe16(central, 0);  // comment
    putLe16(central, 0);  // disk
    putLe16(central, 0);  // internal attributes
    putLe32(central, 0);  // external attributes
    putLe32(central, offset);
    central += e.name;
  }
  // Both the offset and the size of the directory go into the end record, from which a reader
  // finds the directory.
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  putLe32(out, 0x06054b50);  // end of central directory
  putLe16(out, 0);
  putLe16(out, 0);
  // Entries on this disk, then entries in total; they are equal because the archive is a single
  // piece.
  putLe16(out, static_cast<std::uint32_t>(entries.size()));
  putLe16(out, static_cast<std::uint32_t>(entries.size()));
  putLe32(out, static_cast<std::uint32_t>(central.size()));
  putLe32(out, centralOffset);
  putLe16(out, 0);  // no comment
  return out;
}

}  // namespace vs::clamd::internal
