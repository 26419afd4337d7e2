// Photo and payment-QR uploads through the whole web application on a real
// listener while the decode budget is taken: a few checks wait their turn,
// and past them an upload is answered busy at once, as the engine answers a
// request it has no room for, with nothing of it stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "formats/decode_budget.h"
#include "shop/app/compose.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/formats/image_samples.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

base::HttpRequest Upload(const std::string& url, std::vector<base::MultipartPart> parts) {
  base::HttpRequest req;
  req.Method = "POST";
  req.URL = url;
  req.Multipart = std::move(parts);
  return req;
}

base::HttpResponse Send(const base::HttpRequest& req) {
  base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::minutes(5), .FollowRedirects = false});
  auto res = client.Do(base::Background(), req);
  if (!res.ok()) {
    ADD_FAILURE() << req.URL << ": " << res.error().message();
    return {};
  }
  return *res;
}

TEST(DecodeLine, PastTheWaitingChecksAnUploadIsAnsweredBusyAtOnceAndNothingIsStored) {
  vendara_test::TempDir dir;
  auto s = OpenTestStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::shared_ptr<formats::DecodeBudget> decodes = decodeBudget();
  ASSERT_EQ(decodes->MaxWaiters(), kDecodeWaiters);
  WebParts parts{*s, nullptr, nullptr, nullptr, dir.str()};
  parts.Decodes = decodes;
  std::shared_ptr<base::Router> router = webRoutes(parts);
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  httptest::ServeLocal(*router, &server, &url);

  const std::string shopName = (*s)->Get("shop_name");
  ASSERT_NE(shopName, "Busy Shop");
  const std::string kept = formats::samples::Png(16, 16);
  const std::string newer = formats::samples::Png(24, 12);
  const std::string qr = formats::samples::Png(8, 8);
  auto photo = [&](const std::string& sku, const std::string& bytes) {
    return Upload(url + "/products/" + sku + "/photo", {{"photo", "photo.png", "image/png", bytes}});
  };
  ASSERT_EQ(Send(photo("P1", kept)).Status, 303);

  // The budget taken whole; kDecodeWaiters uploads wait their turn, each on
  // a handler thread of the server.
  std::optional<formats::DecodeBudget::Reservation> all = decodes->Reserve(decodes->Capacity());
  std::vector<std::thread> waiting;
  std::atomic<int> saved{0};
  for (int i = 0; i < kDecodeWaiters; i++) {
    waiting.emplace_back([&, i] {
      base::HttpResponse r = Send(photo("W" + std::to_string(i), qr));
      if (r.Status == 303 && r.Headers.Get("Location").find("Photo+saved") != std::string::npos) saved++;
    });
  }
  vendara_test::until([&] { return decodes->Waiting() == kDecodeWaiters; });

  struct Case {
    std::string name;
    base::HttpRequest req;
  };
  const Case busy[] = {
      {"photo", photo("P1", newer)},
      {"settings QR",
       Upload(url + "/settings", {{"shop_name", "", "", "Busy Shop"},
                                  {"pay_method", "", "", "qr"},
                                  {"qr", "qr.png", "image/png", qr}})},
      {"setup QR", Upload(url + "/setup/3", {{"pay_method", "", "", "qr"}, {"qr", "qr.png", "image/png", qr}})},
  };
  for (const Case& c : busy) {
    SCOPED_TRACE(c.name);
    // Answered while the budget is still held, or seen joining the line.
    std::atomic<bool> answered{false};
    base::HttpResponse r;
    std::thread t([&] {
      r = Send(c.req);
      answered = true;
    });
    vendara_test::until([&] { return answered || decodes->Waiting() > kDecodeWaiters; });
    const bool queued = !answered;
    if (queued) all.reset();  // let it through, to end the test
    t.join();
    EXPECT_FALSE(queued) << "the upload waited in a full line";
    if (queued) continue;
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body, "server busy, try again\n");
    EXPECT_EQ(decodes->Waiting(), kDecodeWaiters);
  }
  EXPECT_EQ(saved, 0);
  // Nothing of the refused uploads is stored.
  EXPECT_EQ(Send(httptest::Req("GET", url + "/products/P1/photo")).Body, kept);
  EXPECT_EQ((*s)->Get("qr_path"), "");
  EXPECT_EQ((*s)->Get("shop_name"), shopName);
  EXPECT_EQ(Send(httptest::Req("GET", url + "/payment-qr")).Status, 404);

  // The budget back: the waiting uploads are saved, and the same upload
  // is taken now.
  all.reset();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(saved, kDecodeWaiters);
  EXPECT_EQ(Send(busy[0].req).Status, 303);
  EXPECT_EQ(Send(httptest::Req("GET", url + "/products/P1/photo")).Body, newer);
  EXPECT_EQ(Send(busy[1].req).Status, 303);
  EXPECT_EQ((*s)->Get("shop_name"), "Busy Shop");
  EXPECT_NE((*s)->Get("qr_path"), "");
  EXPECT_EQ(decodes->Held(), 0u);
  server->Stop();
}

}  // namespace
}  // namespace shop::app
