/*
 * Encodes a text with libqrencode and paints its dark modules as black squares on a white image,
 * which gives the quiet zone without drawing it.
 */
#include "formats/qr.h"

#include <algorithm>
#include <memory>
#include <string>

#include <qrencode.h>

namespace formats {

base::Result<Image> QRImage(std::string_view text_in, int size) {
  std::string text(text_in);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                      &QRcode_free);
  if (!code) return base::Error::Format("qr: cannot encode a text of {} bytes", text.size());
  const int quiet = 4;
  const int modules = code->width + 2 * quiet;
  const int side = std::max(size, modules);
  // Rounding down leaves spare pixels, which the offset splits between the sides: 21 modules at
  // size 100 give 29 with the margin, 3 pixels each and an offset of 6.
  const int ppm = side / modules;
  const int offset = (side - modules * ppm) / 2;
  Image img = Image::Filled(side, side, 255, 255, 255, 255);
  for (int my = 0; my < code->width; ++my) {
    for (int mx = 0; mx < code->width; ++mx) {
      // Bit 0 is the module's colour, set for dark; the higher bits tell what the module is for.
      if ((code->data[my * code->width + mx] & 1) == 0) continue;
      const int x0 = offset + (mx + quiet) * ppm, y0 = offset + (my + quiet) * ppm;
      for (int y = y0; y < y0 + ppm; ++y) {
        for (int x = x0; x < x0 + ppm; ++x) {
          uint8_t* p = img.At(x, y);
          p[0] = p[1] = p[2] = 0;
        }
      }
    }
  }
  return img;
}

}  // namespace formats
