// The composition root over a real listener on 127.0.0.1: every route set
// is in the one table with its own guard, the page templates render for
// each, and the after-order hook keeps the files of the data folder.
#include "shop/app/compose.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/log.h"
#include "shop/bot/bot.h"
#include "shop/channels/channel.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/vendara_proc.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;

TEST(WebRoutes, EveryRouteSetServesBehindItsOwnGuard) {
  vendara_test::TempDir dir;
  auto s = OpenStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto hub = std::make_shared<Hub>();
  auto bot = std::make_shared<shop::Bot>();
  bot->S = *s;
  std::shared_ptr<base::Router> router = webRoutes({*s, bot, hub, nullptr, dir.str()});
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  httptest::ServeLocal(*router, &server, &url);

  struct Case {
    const char* path;
    const char* inBody;   // part of the local answer
    const char* refusal;  // the answer to a foreign Host
  };
  const Case cases[] = {
      {"/health", "vendara", "the console is served on this computer only\n"},
      {"/style.css", "prefers-color-scheme", "the console is served on this computer only\n"},
      {"/users", "<h1>Users</h1>", "the console is served on this computer only\n"},
      {"/webchat", "Log in as a test customer.", "web chat is served on this computer only\n"},
  };
  base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(10), .FollowRedirects = false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto local = client.Do(base::Background(), httptest::Req("GET", url + c.path));
    ASSERT_TRUE(local.ok()) << local.error().message();
    EXPECT_EQ(local->Status, 200);
    EXPECT_NE(local->Body.find(c.inBody), std::string::npos) << local->Body;

    base::HttpRequest foreign = httptest::Req("GET", url + c.path);
    foreign.Headers.Set("Host", "evil.example");
    auto refused = client.Do(base::Background(), foreign);
    ASSERT_TRUE(refused.ok()) << refused.error().message();
    EXPECT_EQ(refused->Status, 403);
    EXPECT_EQ(refused->Body, c.refusal);
  }
  auto root = client.Do(base::Background(), httptest::Req("GET", url + "/"));
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->Status, 302);
  EXPECT_EQ(root->Headers.Get("Location"), "/setup/1");
  auto none = client.Do(base::Background(), httptest::Req("GET", url + "/no/such/page"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Status, 404);
  EXPECT_EQ(none->Body, "404 page not found\n");
  server->Stop();
}

// Collects the log lines while it lives.
struct logCapture {
  std::vector<std::string> lines;
  logCapture() {
    base::SetLogSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~logCapture() { base::SetLogSink(nullptr); }
  bool has(const std::string& part) const {
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(AfterOrder, ExportsOrdersAndLogsWhatFails) {
  struct Case {
    const char* name;
    bool badShopFile;  // products.xlsx is no workbook
    bool badOrders;    // orders.csv is a folder
  };
  const Case cases[] = {
      {"both files fine", false, false},
      {"broken shop file", true, false},
      {"orders.csv cannot be replaced", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vendara_test::TempDir dir;
    auto s = OpenStore(dir.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    if (c.badShopFile) std::ofstream(dir.str("products.xlsx")) << "not a workbook";
    if (c.badOrders) fs::create_directory(dir.path / "orders.csv");

    logCapture log;
    std::shared_ptr<ShopFile> file = openShopFile(*s, dir.str());
    EXPECT_EQ(log.has("products file: cannot open products.xlsx: "), c.badShopFile);
    setAfterOrder(*s, file, dir.str());
    ASSERT_TRUE(static_cast<bool>((*s)->AfterOrder));
    (*s)->AfterOrder();
    EXPECT_EQ(log.has("orders file: "), c.badOrders);
    if (c.badOrders) {
      EXPECT_TRUE(fs::is_directory(dir.path / "orders.csv"));
    } else {
      EXPECT_TRUE(fs::is_regular_file(dir.path / "orders.csv"));
    }
  }
}

}  // namespace
}  // namespace shop::app
