// SHA-256, HMAC-SHA-256 and constant-time comparison (OpenSSL underneath).
//
// Digests are returned as raw bytes (32 of them); the *Hex forms give 64
// lower-case hexadecimal characters.
//
// Thread-safety: the free functions are safe from any thread; a Sha256Hasher
// belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The SHA-256 digest of `data`.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// HMAC-SHA-256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Whether a and b are equal, taking the same time whatever their contents
// (texts of different lengths are unequal at once: the length is no secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// SHA-256 over data that comes in pieces (a file read in chunks).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  // Adds bytes.
  void Update(std::string_view data);
  // The digest of everything added; the hasher starts over afterwards.
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SHA-256 digest of a file's contents, in hex.
Result<std::string> Sha256FileHex(const std::string& path);

}  // namespace base
