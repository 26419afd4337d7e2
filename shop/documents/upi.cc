/*
 * Builds an order's payment link and puts its QR code on disk as a PNG. UPILink escapes the text
 * parameters; WriteUPIQR takes a finished link, makes the folder, then encodes and writes,
 * stopping at the first error and reporting it in the returned struct.
 */
#include "shop/documents/upi.h"

#include <fmt/format.h>

#include "formats/qr.h"

namespace shop {

std::string upiEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the longest result, where each byte becomes "%XX".
  out.reserve(s.size() * 3);
  // Read as unsigned, so a UTF-8 byte such as 0xC3 gives the indexes 12 and 3 and becomes "%C3"; a
  // negative char would index outside kHex.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string UPILink(std::string_view payee, std::string_view name, int64_t order_id, double amount) {
  return fmt::format("upi://pay?pa={}&pn={}&am={:.2f}&cu=INR&tn={}", upiEscape(payee), upiEscape(name), amount,
                     upiEscape(fmt::format("Order {}", order_id)));
}

base::Result<Image> upiQRImage(std::string_view link) {
  auto img = formats::QRImage(link, kUPIQRSize);
  if (!img.ok()) return base::Error::Format("qr: cannot encode a link of {} bytes", link.size());
  return img;
}

WrittenFile WriteUPIQR(std::string_view link, const std::string& folder, int64_t order_id, base::Env* env) {
  WrittenFile out;
  if (base::Error e = env->MkdirAll(folder, 0755)) {
    out.Err = e;
    return out;
  }
  out.Path = base::JoinPath(folder, fmt::format("upi-{}.png", order_id));
  auto img = upiQRImage(link);
  if (!img.ok()) {
    out.Err = img.error();
    return out;
  }
  auto png = formats::EncodePNG(*img);
  if (!png.ok()) {
    out.Err = png.error();
    return out;
  }
  out.Err = env->WriteFile(out.Path, *png, 0666);
  return out;
}

}  // namespace shop
