// The sample kit: a ready-made shop for a small organic grocery that new
// owners start from, written into a folder:
//
//   products.xlsx         sheets "Products" (15 products), "FAQ" (4 entries)
//                         and "Delivery slots" (3 slots), in the shop-file
//                         layout, so the shop reads it in unchanged
//   images/<SKU>.png      a 480x480 placeholder photo per product
//   payment-qr-demo.png   a 320x320 QR code (medium error correction) of a
//                         demo payment link on a host that belongs to nobody
//
// The `sample` sub-command writes it into the folder it is given; the setup
// wizard's download writes it into a temporary folder and serves the
// workbook.
//
// Thread-safety: free functions without shared state; two kits written into
// one folder at the same time may leave either's files.
#pragma once

#include <string>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"
#include "shop/documents/images.h"
#include "formats/xlsx.h"

namespace shop::app {

// The demo payment link the QR code holds.
inline constexpr const char kSamplePayLink[] = "https://pay.example/demo-shop";
// Side of the demo QR image in pixels.
inline constexpr int kSampleQRSize = 320;
// Side of a placeholder photo in pixels.
inline constexpr int kSamplePhotoSize = 480;

// The rows of the sample's Products sheet, header row first.
std::vector<std::vector<formats::CellValue>> sampleProductRows();
// The rows of the FAQ sheet, header row first.
std::vector<std::vector<formats::CellValue>> sampleFAQRows();
// The rows of the Delivery slots sheet, header row first.
std::vector<std::vector<formats::CellValue>> sampleSlotRows();

// Writes the whole kit into `folder` (created 0755 with its parents when
// missing). The workbook and the QR image are replaced; photos that already
// exist are kept. The first failing step ends the kit with its error; files
// written before it stay.
base::Error WriteSample(const std::string& folder, base::Env* env = base::Env::Default());

// Writes a placeholder photo <SKU>.png into `folder` (created 0755) for each
// product row (first value the SKU, second the name; a header row is
// skipped), leaving out SKUs that already have a photo there.
base::Error writeSamplePhotos(const std::string& folder, const std::vector<std::vector<formats::CellValue>>& rows,
                              base::Env* env = base::Env::Default());

// The placeholder photo of one product: background by the SKU's prefix, a
// translucent white panel, the name's initial, the name on up to two lines
// and the SKU.
base::Result<Image> samplePhoto(const std::string& sku, const std::string& name);

// The background colour of a SKU's photo, by the text before its first "-".
struct SampleColour {
  uint8_t R = 0;  // red
  uint8_t G = 0;  // green
  uint8_t B = 0;  // blue
};
SampleColour sampleColour(const std::string& sku);

// A product name laid out on the photo's two text lines: words go to line 1
// while line 2 is empty and line 1's bytes plus the word's stay below 20.
struct NameLines {
  std::string line1;  // first line
  std::string line2;  // second line, empty when the name fits on one
};
NameLines sampleNameLines(const std::string& name);

// The QR code of `text` at medium error correction as a size-by-size image
// with a four-module quiet zone (modules scaled by whole pixels, centred).
base::Result<Image> sampleQR(const std::string& text, int size);

}  // namespace shop::app
