// Photo uploads at the pixel cap through the whole web application on a real
// listener: six at once of each format are checked and stored while the
// process's peak memory stays under a ceiling, where one whole decode of
// such a photo holds 256 MiB of pixels and more.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_server.h"
#include "formats/decode_budget.h"
#include "formats/image.h"
#include "shop/app/compose.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/peak_memory.h"
#include "tests/common/raw_http.h"
#include "tests/common/temp_dir.h"
#include "tests/formats/image_samples.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

using formats::samples::GifOf;
using formats::samples::Gradient;
using formats::samples::JpegOf;
using formats::samples::WebpOf;

constexpr int kSide = 8192;  // 8192 x 8192: the pixel cap exactly
static_assert(static_cast<uint64_t>(kSide) * kSide == formats::kMaxDecodePixels);

// One kind of at-cap photo: its name, the file name it is posted under and
// how it is made.
struct Case {
  const char* name;
  const char* filename;
  std::string (*make)();
};

// Each kind is a test of its own, so that each runs in a process of its own
// and several run at once (one at-cap decode costs seconds of CPU).
class PhotoUploads : public ::testing::TestWithParam<Case> {};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Six uploads at once of one at-cap photo. The ceiling is the bound the
// decode budget gives (the budget, or one decode larger than it alone)
// with room for the six bodies in flight and the server's buffers.
TEST_P(PhotoUploads, SixAtOnceAtThePixelCapStayUnderTheMemoryCeiling) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so the peak says nothing here";
#endif
  constexpr long kCeilingKiB = 300'000'000 / 1024;  // 300 MB
  const Case& c = GetParam();

  vendara_test::TempDir dir;
  auto s = OpenTestStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  WebParts parts{*s, nullptr, nullptr, nullptr, dir.str()};
  parts.Decodes = std::make_shared<formats::DecodeBudget>(kDecodeBudgetBytes);
  std::shared_ptr<base::Router> router = webRoutes(parts);
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  httptest::ServeLocal(*router, &server, &url);

  const std::string bytes = c.make();
  ASSERT_FALSE(bytes.empty());
  ASSERT_LE(bytes.size(), size_t{15} << 20);
  auto header = formats::sniffImage(bytes);
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(header->W, kSide);

  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // The six requests, whole, for `photo` posted under `filename`. They are
  // made before the peak is reset, so the rise is the server's alone.
  auto sixRequests = [&](const std::string& filename, const std::string& photo) {
    const std::string body = "--b0und\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"" + filename +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + photo + "\r\n--b0und--\r\n";
    std::vector<std::string> out;
    for (int i = 0; i < 6; i++) {
      out.push_back("POST /products/P" + std::to_string(i) + "/photo HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nContent-Type: multipart/form-data; boundary=b0und\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    return out;
  };
  // Sends the six at once: how many were saved.
  auto sixAtOnce = [&](const std::vector<std::string>& requests) {
    std::vector<std::thread> uploads;
    std::atomic<int> saved{0};
    for (int i = 0; i < 6; i++) {
      uploads.emplace_back([&, i] {
        const std::string answer = httptest::rawExchange(port, requests[i]);
        if (answer.rfind("HTTP/1.1 303", 0) == 0 &&
            answer.find("Photo+saved+for+P" + std::to_string(i)) != std::string::npos) {
          saved++;
        }
      });
    }
    for (auto& t : uploads) t.join();
    return saved.load();
  };
  // The shop as it runs: its threads and their heaps already made by small
  // uploads, so that the rise below is what the large ones hold.
  ASSERT_EQ(sixAtOnce(sixRequests("small.png", formats::EncodePNG(Gradient(64, 64)).value())), 6);

  const std::vector<std::string> requests = sixRequests(c.filename, bytes);
  vendara_test::ResetPeak();
  const long before = vendara_test::PeakKiB();
  ASSERT_GT(before, 0);
  const int saved = sixAtOnce(requests);
  const long rise = vendara_test::PeakKiB() - before;
  EXPECT_EQ(saved, 6);
  EXPECT_LE(rise, kCeilingKiB) << "peak rose by " << rise / 1024 << " MiB";
  std::printf("%s (%zu KiB): six uploads at the cap raised the peak by %ld MiB\n", c.name, bytes.size() / 1024,
              rise / 1024);
  server->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PhotoUploads,
    ::testing::Values(
        Case{"png", "photo.png", [] { return formats::EncodePNG(Gradient(kSide, kSide)).value(); }},
        Case{"jpeg", "photo.jpg", [] { return JpegOf(Gradient(kSide, kSide), false); }},
        Case{"jpeg_progressive", "photo.jpg", [] { return JpegOf(Gradient(kSide, kSide), true); }},
        Case{"webp_lossy", "photo.webp", [] { return WebpOf(Gradient(kSide, kSide), false); }},
        // Many colours: no palette packs several pixels into one.
        Case{"webp_lossless", "photo.webp", [] { return WebpOf(Gradient(kSide, kSide), true); }},
        // A GIF under a photo's name is taken for its bytes.
        Case{"gif", "photo.png", [] { return GifOf(kSide, kSide, [](int x, int y) { return (x / 64 + y / 64) % 4; }); }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shop::app
