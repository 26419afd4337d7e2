// Photo uploads at the pixel cap through the whole web application on a real
// listener: six at once of each format are checked and stored while the
// process's peak memory stays under a ceiling, where one whole decode of
// such a photo holds 256 MiB of pixels and more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "formats/decode_budget.h"
#include "formats/image.h"
#include "shop/app/compose.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/peak_memory.h"
#include "tests/common/temp_dir.h"
#include "tests/formats/image_samples.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

using formats::samples::GifOf;
using formats::samples::Gradient;
using formats::samples::JpegOf;
using formats::samples::WebpOf;

// Six uploads at once of one at-cap photo of each kind. The ceiling is the
// bound the decode budget gives (the budget, or one decode larger than it
// alone) with room for the six bodies in flight and the server's buffers.
TEST(PhotoUploads, SixAtOnceAtThePixelCapStayUnderTheMemoryCeiling) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so the peak says nothing here";
#endif
  constexpr int kSide = 8192;  // 8192 x 8192: the pixel cap exactly
  static_assert(static_cast<uint64_t>(kSide) * kSide == formats::kMaxDecodePixels);
  constexpr long kCeilingKiB = 300 * 1024;

  vendara_test::TempDir dir;
  auto s = OpenTestStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  WebParts parts{*s, nullptr, nullptr, nullptr, dir.str()};
  parts.Decodes = std::make_shared<formats::DecodeBudget>(kDecodeBudgetBytes);
  std::shared_ptr<base::Router> router = webRoutes(parts);
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  httptest::ServeLocal(*router, &server, &url);

  struct Case {
    std::string name, filename;
    std::string (*make)();
  };
  const Case cases[] = {
      {"png", "photo.png", [] { return formats::EncodePNG(Gradient(kSide, kSide)).value(); }},
      {"jpeg", "photo.jpg", [] { return JpegOf(Gradient(kSide, kSide), false); }},
      {"jpeg progressive", "photo.jpg", [] { return JpegOf(Gradient(kSide, kSide), true); }},
      {"webp lossy", "photo.webp", [] { return WebpOf(Gradient(kSide, kSide), false); }},
      // Many colours: no palette packs several pixels into one.
      {"webp lossless", "photo.webp", [] { return WebpOf(Gradient(kSide, kSide), true); }},
      // A GIF under a photo's name is taken for its bytes.
      {"gif", "photo.png", [] { return GifOf(kSide, kSide, [](int x, int y) { return (x / 64 + y / 64) % 4; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.make();
    ASSERT_FALSE(bytes.empty());
    ASSERT_LE(bytes.size(), size_t{15} << 20);
    auto header = formats::sniffImage(bytes);
    ASSERT_TRUE(header.has_value());
    ASSERT_EQ(header->W, kSide);

    vendara_test::ResetPeak();
    const long before = vendara_test::PeakKiB();
    ASSERT_GT(before, 0);
    std::vector<std::thread> uploads;
    std::atomic<int> saved{0};
    for (int i = 0; i < 6; i++) {
      uploads.emplace_back([&, i] {
        base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::minutes(5), .FollowRedirects = false});
        base::HttpRequest req;
        req.Method = "POST";
        req.URL = url + "/products/P" + std::to_string(i) + "/photo";
        req.Multipart = {{"photo", c.filename, "application/octet-stream", bytes}};
        auto res = client.Do(base::Background(), req);
        if (res.ok() && res->Status == 303 &&
            res->Headers.Get("Location").find("Photo+saved+for+P" + std::to_string(i)) != std::string::npos) {
          saved++;
        }
      });
    }
    for (auto& t : uploads) t.join();
    const long rise = vendara_test::PeakKiB() - before;
    EXPECT_EQ(saved, 6);
    EXPECT_LE(rise, kCeilingKiB) << "peak rose by " << rise / 1024 << " MiB";
    std::printf("%s (%zu KiB): six uploads at the cap raised the peak by %ld MiB\n", c.name.c_str(),
                bytes.size() / 1024, rise / 1024);
  }
  server->Stop();
}

}  // namespace
}  // namespace shop::app
