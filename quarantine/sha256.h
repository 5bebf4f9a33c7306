// SHA-256, fed in pieces, for the quarantine record's digests: a thin owner
// of OpenSSL's digest context (libcrypto), which does the hashing.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vs::quarantine {

// Thread safety: confined to one thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `bytes` to the message.
  void Update(std::string_view bytes);
  // Returns the digest of everything added, as 64 lower-case hex digits, or
  // "" when the library failed. Call once; the object is spent afterwards.
  std::string HexDigest();

 private:
  evp_md_ctx_st* ctx_;  // owned; null when the library could not make one
  bool ok_;
};

// Returns the hex SHA-256 digest of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace vs::quarantine
