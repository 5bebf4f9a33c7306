/*
 * Hashes through OpenSSL's EVP interface; ok_ carries the first failure forward, so later steps
 * are skipped and the digest comes back empty.
 */
#include "quarantine/sha256.h"

#include <openssl/evp.h>

#include "base/text.h"

namespace vs::quarantine {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr) {
  ok_ = ok_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &size) != 1) return "";
  // Finalising ends the context's use, so a second call returns an empty string.
  ok_ = false;
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

}  // namespace vs::quarantine
