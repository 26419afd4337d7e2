// Base64 with the standard alphabet and padding (RFC 4648 section 4), as
// Go's base64.StdEncoding: the decoder skips \r and \n, requires padding and
// rejects any other byte outside the alphabet.
//
// Thread-safety: free functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view data);
// Decodes; `strict` also rejects non-zero bits after the last full byte.
// Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, bool strict = false);
// The URL-safe alphabet without padding (RawURLEncoding), for tokens.
std::string Base64UrlEncodeRaw(std::string_view data);

}  // namespace base
