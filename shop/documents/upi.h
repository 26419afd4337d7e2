// The UPI payment link of an order ("upi://pay" deep link of the Indian
// instant-payment scheme) and its QR-code image.
//
//   UPILink("shop@bank", "Green Leaf & Co", 1042, 450) ==
//     "upi://pay?pa=shop@bank&pn=Green%20Leaf%20%26%20Co&am=450.00&cu=INR&tn=Order%201042"
//
// The currency is always INR, whatever the shop's currency setting.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/os/env.h"
#include "shop/documents/images.h"

namespace shop {

// Side of the QR image in pixels.
inline constexpr int kUPIQRSize = 360;

// `s` escaped for a UPI link parameter: URL query escaping, then a blank as
// "%20" and the at sign kept as it is.
std::string upiEscape(std::string_view s);

// "upi://pay?pa=%s&pn=%s&am=%.2f&cu=INR&tn=%s" of the escaped payee
// address, escaped payee name, amount and escaped "Order <id>".
std::string UPILink(std::string_view payee, std::string_view name, int64_t order_id, double amount);

// The QR code of `link` (medium error correction) as a 360x360 image with a
// four-module quiet zone.
base::Result<Image> upiQRImage(std::string_view link);

// Writes the QR image of `link` to <folder>/upi-<order id>.png (the folder is
// created 0755 when missing). The path is returned even when encoding or
// writing failed; it is empty only when the folder could not be made.
WrittenFile WriteUPIQR(std::string_view link, const std::string& folder, int64_t order_id,
                       base::Env* env = base::Env::Default());

}  // namespace shop
