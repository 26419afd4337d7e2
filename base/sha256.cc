/*
 * Computes SHA-256 digests and HMACs through OpenSSL, and compares byte strings in time that does
 * not depend on where they differ. Sha256 and HmacSha256 return raw bytes, which their Hex
 * partners pass through HexEncode. Sha256FileHex feeds a file to Sha256Hasher piece by piece, so a
 * large file needs no more memory than a small one.
 */
#include "base/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>

#include "base/random.h"

namespace base {

std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) { return HexEncode(HmacSha256(key, data)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256Hasher::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  // Starts a new message, so the hasher can be used again and the next digest covers only later
  // updates.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<std::string> Sha256FileHex(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::Format("open {}: cannot read", path);
  Sha256Hasher h;
  char buf[64 * 1024];
  while (f) {
    f.read(buf, sizeof buf);
    // The last read usually falls short and sets the fail state, yet its bytes still count: 100000
    // bytes arrive as 65536 and then 34464.
    h.Update(std::string_view(buf, static_cast<size_t>(f.gcount())));
  }
  // Tests bad() alone, since reaching the end of the file also sets the fail bit.
  if (f.bad()) return Error::Format("read {}: failed", path);
  return HexEncode(h.Final());
}

}  // namespace base
