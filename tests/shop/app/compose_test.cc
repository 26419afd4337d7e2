// The composition root over a real listener on 127.0.0.1: every route set
// is in the one table with its own guard, the page templates render for
// each, and the after-order hook keeps the files of the data folder.
#include "shop/app/compose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/log.h"
#include "base/strings.h"
#include "shop/bot/bot.h"
#include "shop/channels/channel.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/vendara_proc.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;

TEST(WebRoutes, EveryRouteSetServesBehindItsOwnGuard) {
  vendara_test::TempDir dir;
  auto s = OpenTestStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto hub = std::make_shared<channels::Hub>();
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
    auto s = OpenTestStore(dir.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    if (c.badShopFile) std::ofstream(dir.str("products.xlsx")) << "not a workbook";
    if (c.badOrders) fs::create_directory(dir.path() / "orders.csv");

    logCapture log;
    std::shared_ptr<ShopFile> file = openShopFile(*s, dir.str());
    EXPECT_EQ(log.has("products file: cannot open products.xlsx: "), c.badShopFile);
    setAfterOrder(*s, file, dir.str());
    ASSERT_TRUE(static_cast<bool>((*s)->AfterOrder));
    (*s)->AfterOrder();
    EXPECT_EQ(log.has("orders file: "), c.badOrders);
    if (c.badOrders) {
      EXPECT_TRUE(fs::is_directory(dir.path() / "orders.csv"));
    } else {
      EXPECT_TRUE(fs::is_regular_file(dir.path() / "orders.csv"));
    }
  }
}

// ---- the web chat's colours, read from the served style sheets ----

// The declaration `prop` of the first rule whose selector list holds
// `selector` exactly; "" when none does. Rules nested in @media blocks are
// seen too, so callers pass the part of the sheet they mean.
std::string cssDecl(const std::string& sheet, const std::string& selector, const std::string& prop) {
  static const std::regex comment(R"(/\*[\s\S]*?\*/)");
  static const std::regex rule(R"(([^{}]+)\{([^{}]*)\})");
  const std::string css = std::regex_replace(sheet, comment, " ");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), rule); it != std::sregex_iterator(); ++it) {
    bool match = false;
    for (const std::string& sel : base::Split((*it)[1].str(), ",")) match = match || base::TrimSpace(sel) == selector;
    if (!match) continue;
    for (const std::string& d : base::Split((*it)[2].str(), ";")) {
      size_t colon = d.find(':');
      if (colon != std::string::npos && base::TrimSpace(d.substr(0, colon)) == prop) {
        return std::string(base::TrimSpace(d.substr(colon + 1)));
      }
    }
  }
  return "";
}

struct rgb {
  double r, g, b;  // 0..255
};

// "#rgb", "#rrggbb" or "var(--name)" looked up in `vars` (a ":root" block).
rgb cssColor(std::string v, const std::string& vars) {
  if (v.rfind("var(", 0) == 0) v = cssDecl(vars, ":root", v.substr(4, v.size() - 5));
  EXPECT_TRUE(v.size() == 4 || v.size() == 7) << "colour " << v;
  if (v.size() == 4) v = std::string("#") + v[1] + v[1] + v[2] + v[2] + v[3] + v[3];
  if (v.size() != 7 || v[0] != '#') return {0, 0, 0};
  auto hex = [&](size_t i) { return static_cast<double>(std::stoi(v.substr(i, 2), nullptr, 16)); };
  return {hex(1), hex(3), hex(5)};
}

// The WCAG relative luminance and contrast ratio.
double luminance(rgb c) {
  auto lin = [](double v) {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}
double contrast(rgb a, rgb b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The time stamp under each bubble of the web chat can be read: at least
// 4.5:1 against its bubble in the light and the dark theme, with the colour
// and opacity the cascade gives the <small> element.
TEST(WebchatPage, TimeStampsHaveReadableContrastInBothThemes) {
  vendara_test::TempDir dir;
  auto s = OpenTestStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto hub = std::make_shared<channels::Hub>();
  auto bot = std::make_shared<shop::Bot>();
  bot->S = *s;
  std::shared_ptr<base::Router> router = webRoutes({*s, bot, hub, nullptr, dir.str()});
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  httptest::ServeLocal(*router, &server, &url);
  base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(10)});
  auto sheet = client.Do(base::Background(), httptest::Req("GET", url + "/style.css"));
  auto page = client.Do(base::Background(), httptest::Req("GET", url + "/webchat"));
  server->Stop();
  ASSERT_TRUE(sheet.ok() && page.ok());
  const std::string& css = sheet->Body;
  size_t open = page->Body.find("<style>"), close = page->Body.find("</style>");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << page->Body;
  const std::string own = page->Body.substr(open + 7, close - open - 7);
  size_t dark = css.find("@media (prefers-color-scheme: dark)");
  ASSERT_NE(dark, std::string::npos);
  const std::string themes[] = {css.substr(0, dark), css.substr(dark)};

  for (const char* kind : {"in", "out"}) {
    const std::string bubble = std::string(".wc-msg.") + kind;
    // The most specific rule that sets the property wins.
    auto pick = [&](const std::string& prop) {
      for (const std::string& sel : {bubble + " small", std::string(".wc-msg small")}) {
        std::string v = cssDecl(own, sel, prop);
        if (!v.empty()) return v;
      }
      return prop == "color" ? cssDecl(css, "small", prop) : std::string();
    };
    const std::string fgValue = pick("color");
    const std::string opacity = pick("opacity");
    const double alpha = opacity.empty() ? 1.0 : std::stod(opacity);
    const std::string bgValue = cssDecl(own, bubble, "background");
    ASSERT_FALSE(fgValue.empty() || bgValue.empty()) << kind;
    for (int t = 0; t < 2; t++) {
      SCOPED_TRACE(std::string(kind) + (t == 0 ? " bubble, light" : " bubble, dark"));
      const rgb fg = cssColor(fgValue, themes[t]);
      const rgb bg = cssColor(bgValue, themes[t]);
      // Opacity blends the text into the bubble behind it.
      const rgb seen{alpha * fg.r + (1 - alpha) * bg.r, alpha * fg.g + (1 - alpha) * bg.g,
                     alpha * fg.b + (1 - alpha) * bg.b};
      EXPECT_GE(contrast(seen, bg), 4.5) << fgValue << " at opacity " << alpha << " on " << bgValue;
    }
  }
}

}  // namespace
}  // namespace shop::app
