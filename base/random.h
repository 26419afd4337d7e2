// A cryptographic random source (OpenSSL's RAND_bytes) and the texts made
// from it: hex tokens and version-4 UUIDs; hex encoding and decoding.
//
// Thread-safety: every function is safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// `n` random bytes. Fails only when the random source does.
Result<std::string> RandomBytes(size_t n);
// `n` random bytes as 2*n lower-case hex characters (a session token of 24
// bytes is 48 characters).
Result<std::string> RandomHex(size_t n);
// A random (version 4) UUID, lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
Result<std::string> NewUUID();

// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);
// Bytes of a hex text (either case); an odd length or another character is
// an error.
Result<std::string> HexDecode(std::string_view hex);

}  // namespace base
