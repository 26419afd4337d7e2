#include "shop/documents/upi.h"

#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

namespace shop {

std::string upiEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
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
  std::string text(link);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return base::Error::Format("qr: cannot encode a link of {} bytes", text.size());
  const int quiet = 4;
  const int modules = code->width + 2 * quiet;
  int size = std::max(kUPIQRSize, modules);
  int ppm = size / modules;
  int offset = (size - modules * ppm) / 2;
  Image img = Image::Filled(size, size, 0xff, 0xff, 0xff, 0xff);
  for (int my = 0; my < code->width; my++) {
    for (int mx = 0; mx < code->width; mx++) {
      if ((code->data[my * code->width + mx] & 1) == 0) continue;
      int x0 = offset + (mx + quiet) * ppm, y0 = offset + (my + quiet) * ppm;
      for (int y = y0; y < y0 + ppm; y++) {
        for (int x = x0; x < x0 + ppm; x++) {
          uint8_t* p = img.At(x, y);
          p[0] = p[1] = p[2] = 0;
        }
      }
    }
  }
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
  auto png = EncodePNG(*img);
  if (!png.ok()) {
    out.Err = png.error();
    return out;
  }
  out.Err = env->WriteFile(out.Path, *png, 0666);
  return out;
}

}  // namespace shop
