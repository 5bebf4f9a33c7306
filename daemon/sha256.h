// SHA-256 (FIPS 180-4), fed in pieces, for the quarantine record's digests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vs::daemon {

// Thread safety: confined to one thread.
class Sha256 {
 public:
  Sha256();
  // Adds `bytes` to the message.
  void Update(std::string_view bytes);
  // Returns the digest of everything added, as 64 lower-case hex digits.
  // Call once; the object is spent afterwards.
  std::string HexDigest();

 private:
  void block(const unsigned char* p);

  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes added so far
};

// Returns the hex SHA-256 digest of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace vs::daemon
