/*
 * Checks the hasher against fixed digests, and that the way a message is split into updates leaves
 * its digest unchanged.
 */
#include "quarantine/sha256.h"

#include <string>

#include "gtest/gtest.h"

namespace vs::quarantine {
namespace {

TEST(Sha256, MatchesKnownDigests) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Sha256Hex(c.input), c.want);
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  std::string message;
  // The cast keeps the low byte of i * 7, so the 300 bytes include NUL and values above 127.
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 7);
  const std::string whole = Sha256Hex(message);
  // Sizes just under, at and just over the 64-byte block exercise partial blocks carried from one
  // update to the next.
  for (const std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 129u}) {
    SCOPED_TRACE(piece);
    Sha256 h;
    for (std::size_t at = 0; at < message.size(); at += piece) h.Update(message.substr(at, piece));
    EXPECT_EQ(h.HexDigest(), whole);
  }
}

}  // namespace
}  // namespace vs::quarantine
