// QR codes (libqrencode) as raster images: black modules on white with the
// standard four-module quiet zone.
//
// Thread-safety: a free function without shared state.
#pragma once

#include <string_view>

#include "base/error.h"
#include "formats/image.h"

namespace formats {

// The QR code of `text` (8-bit mode, medium error correction) as an opaque
// square image of max(size, modules) pixels a side, where modules counts the
// code's modules plus the quiet zone: each module is a whole number of
// pixels and the code is centred. Error "qr: cannot encode a text of N
// bytes" when the text does not fit a QR code.
base::Result<Image> QRImage(std::string_view text, int size);

}  // namespace formats
