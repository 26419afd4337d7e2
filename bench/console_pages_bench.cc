// The orders page (200 placed orders of three lines each) and the chats page
// (5,000 chat log rows, 20 open hand-offs among 2,000 answered ones), each
// fetched whole over a real keep-alive connection to the console's router
// on 127.0.0.1, beside a bare render of the same template with the same
// data already in memory (no database read, no HTTP), and the HTTP floor (a
// tiny answer on the same kind of connection). The "bytes" counter is the
// page's size; "server_us" the time per request inside the web
// application's handler (the page's database reads and render, without the
// transport). The PlainSocket variants fetch over a bare socket instead of
// the HTTP client. The Handler variants call the page's handler directly,
// without HTTP, back to back and with the thread asleep between calls as a
// server's worker is between requests: the gap is what a core that went
// idle costs the next request. The PageOverBare variants time a fetch and
// a bare render in turn and report the ratio of their medians.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/template/template.h"
#include "shop/app/compose.h"
#include "shop/bot/templates.h"
#include "shop/console/chats.h"
#include "shop/console/web.h"
#include "shop/store/db.h"
#include "tests/common/raw_http.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

// A data folder with the orders and the chat history, served.
struct Shop {
  vendara_test::TempDir tmp{"pagesbench-"};  // removed with the fixture
  std::shared_ptr<shop::Store> s;
  std::shared_ptr<base::Router> router;
  std::unique_ptr<base::HttpServer> server;
  std::string base;
  std::atomic<int64_t> servedNs{0};  // time spent in the web application's handler
  std::atomic<int64_t> served{0};    // requests it answered

  Shop() {
    s = *shop::OpenTestStore(tmp.str("vendara.db"));
    (void)s->Set("shop_name", "Corner Shop");
    (void)s->Set("currency", "INR");
    {
      auto tx = shop::StorePeer::DB(*s).Begin();
      for (int i = 0; i < 20; ++i) {
        (void)tx->Exec("INSERT INTO products(sku, name, description, price, stock, keywords) VALUES (?,?,?,?,?,?)",
                       fmt::format("SKU{}", i), fmt::format("Product {}", i), "A fine thing", 10.0 + i,
                       int64_t{1000000000}, "word");
      }
      (void)tx->Exec("INSERT INTO slots(label, capacity, used) VALUES ('Sat 10-12', 1000000000, 0)");
      for (int i = 0; i < 5000; ++i) {
        (void)tx->Exec("INSERT INTO chat_log(ts, phone, direction, text, tool, raw) VALUES (?,?,?,?,?,?)",
                       "2026-11-21 10:00:00", fmt::format("+9198000{:05}", i % 300), i % 2 ? "in" : "out",
                       fmt::format("Message number {} about the order & delivery <today>", i), "faq", "");
      }
      // Answered hand-offs stay in the table; the page lists the open ones.
      for (int i = 0; i < 2000; ++i) {
        (void)tx->Exec("INSERT INTO handoffs(ts, phone, text, reason, resolved) VALUES (?,?,?,?,1)",
                       "2026-11-20 10:00:00", fmt::format("+9198000{:05}", i % 300), "Is it in stock?",
                       "faq: no answer");
      }
      for (int i = 0; i < 20; ++i) {
        (void)tx->Exec("INSERT INTO handoffs(ts, phone, text, reason) VALUES (?,?,?,?)", "2026-11-21 10:00:00",
                       fmt::format("+9198000{:05}", i), "Do you deliver to Pune?", "faq: no answer");
      }
      (void)tx->Commit();
    }
    std::vector<shop::Product> products = *s->Products();
    const int64_t slot = *shop::StorePeer::DB(*s).QueryInt("SELECT id FROM slots");
    for (int i = 0; i < 200; ++i) {
      auto c = s->Customer(fmt::format("+9197000{:05}", i % 50), fmt::format("Customer {}", i % 50),
                           fmt::format("9197000{:05}@s.whatsapp.net", i % 50));
      s->SetCustomerChannel(c->ID, "whatsapp", "shop1");
      auto cart = **s->EnsureCart(c->ID);
      for (int k = 0; k < 3; ++k) (void)s->AddItem(cart.ID, products[(i + k) % products.size()], 1 + k);
      (void)s->SetSlot(cart.ID, slot);
      (void)s->Confirm(**s->Order(cart.ID));
    }
    router = shop::app::webRoutes({s, nullptr, nullptr, nullptr, tmp.str()});
    base::Handler app = shop::app::webHandler(router);
    server = std::make_unique<base::HttpServer>([this, app](base::Request& r, base::Response& w) {
      const auto t0 = std::chrono::steady_clock::now();
      app(r, w);
      servedNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      served++;
    });
    base = fmt::format("http://127.0.0.1:{}", *server->Start("127.0.0.1", 0));
  }
  ~Shop() { server->Stop(); }
};

Shop& shopOnce() {
  static Shop s;  // made on first use, for the whole run
  return s;
}

void fetch(benchmark::State& state, const std::string& path) {
  Shop& shop = shopOnce();
  base::HttpClient client(base::HttpClientOptions{.FollowRedirects = false});
  base::HttpRequest req;
  req.Method = "GET";
  req.URL = shop.base + path;
  size_t bytes = 0;
  shop.servedNs = 0;
  shop.served = 0;
  for (auto _ : state) {
    auto r = client.Do(base::Background(), req);
    if (!r.ok() || r->Status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    bytes = r->Body.size();
    benchmark::DoNotOptimize(r->Body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  if (shop.served > 0) {
    state.counters["server_us"] = static_cast<double>(shop.servedNs) / static_cast<double>(shop.served) / 1000.0;
  }
}

// The same fetch by a client that only writes the request and reads the
// answer's Content-Length on a kept socket: the page's time without the
// client library's own cost per request.
void plainFetch(benchmark::State& state, const std::string& path) {
  Shop& shop = shopOnce();
  const int port = std::stoi(shop.base.substr(shop.base.rfind(':') + 1));
  const int fd = httptest::detail::dialLocal(port);
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  size_t bytes = 0;
  for (auto _ : state) {
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const std::string answer = httptest::detail::readAnswer(fd);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = answer.size() - answer.find("\r\n\r\n") - 4;
  }
  ::close(fd);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The page's data as its handler gives it, with the frame's keys.
base::TemplateMap frameData(shop::Store& s, std::string_view page) {
  base::TemplateMap data;
  data["Page"] = std::string(page);
  data["Shop"] = s.Get("shop_name");
  data["Cur"] = s.Get("currency");
  data["Sells"] = s.Get("sells");
  data["Nav"] = shop::console::navFor(s.Get("sells"));
  data["Msg"] = std::string();
  return data;
}

void render(benchmark::State& state, const std::string& name, const base::TemplateValue& data) {
  const base::TemplateSet& set = shop::console::pageTemplates();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = set.Execute(name, data);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The floor under every page fetch: one tiny console answer on the same
// connection kind (no database read, no template).
void BM_HttpFloor(benchmark::State& state) { fetch(state, "/health"); }
BENCHMARK(BM_HttpFloor)->Unit(benchmark::kMicrosecond);

void BM_HttpFloorPlainSocket(benchmark::State& state) { plainFetch(state, "/health"); }
BENCHMARK(BM_HttpFloorPlainSocket)->Unit(benchmark::kMicrosecond);

void BM_OrdersPage(benchmark::State& state) { fetch(state, "/orders"); }
BENCHMARK(BM_OrdersPage)->Unit(benchmark::kMicrosecond);

// The orders page's data, read once.
base::TemplateValue ordersData(Shop& shop) {
  base::TemplateMap data = frameData(*shop.s, "orders");
  base::TemplateList orders;
  const std::vector<shop::Order> all = *shop.s->Orders();
  for (const shop::Order& o : all) orders.push_back(shop::OrderValue(o));
  data["Orders"] = std::move(orders);
  data["OrdersCSV"] = shop.tmp.str("orders.csv");
  return base::TemplateValue(std::move(data));
}

void BM_OrdersTemplateBare(benchmark::State& state) { render(state, "orders", ordersData(shopOnce())); }
BENCHMARK(BM_OrdersTemplateBare)->Unit(benchmark::kMicrosecond);

// The orders page's database read alone: the 200 orders, fully loaded.
void BM_OrdersLoad(benchmark::State& state) {
  Shop& shop = shopOnce();
  for (auto _ : state) {
    auto orders = shop.s->Orders();
    if (!orders.ok()) {
      state.SkipWithError(orders.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(orders->data());
  }
}
BENCHMARK(BM_OrdersLoad)->Unit(benchmark::kMicrosecond);

void BM_ChatsPage(benchmark::State& state) { fetch(state, "/chats"); }
BENCHMARK(BM_ChatsPage)->Unit(benchmark::kMicrosecond);

void BM_ChatsPagePlainSocket(benchmark::State& state) { plainFetch(state, "/chats"); }
BENCHMARK(BM_ChatsPagePlainSocket)->Unit(benchmark::kMicrosecond);

// The chats page's database reads alone: the open hand-offs and the log lines.
void BM_ChatsLoad(benchmark::State& state) {
  Shop& shop = shopOnce();
  for (auto _ : state) {
    auto hs = shop.s->Handoffs();
    auto ls = shop.s->LogLines(shop::console::kChatLogLines);
    if (!hs.ok() || !ls.ok()) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(hs->data());
    benchmark::DoNotOptimize(ls->data());
  }
}
BENCHMARK(BM_ChatsLoad)->Unit(benchmark::kMicrosecond);

// Calls the web application's handler for GET `path` in this thread,
// sleeping `idle` between calls (not timed).
void callHandler(benchmark::State& state, const std::string& path, std::chrono::microseconds idle) {
  Shop& shop = shopOnce();
  const base::Handler app = shop::app::webHandler(shop.router);
  size_t bytes = 0;
  for (auto _ : state) {
    base::Headers h;
    h.emplace("Host", "127.0.0.1");
    base::Request r("GET", path, std::move(h), std::string(), "127.0.0.1:40000", base::Background());
    base::Response w;
    app(r, w);
    if (w.Status() != 200) {
      state.SkipWithError("request failed");
      return;
    }
    bytes = w.BodyText().size();
    benchmark::DoNotOptimize(w.BodyText().data());
    if (idle.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(idle);
      state.ResumeTiming();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ChatsHandler(benchmark::State& state) { callHandler(state, "/chats", std::chrono::microseconds(0)); }
BENCHMARK(BM_ChatsHandler)->Unit(benchmark::kMicrosecond);

void BM_ChatsHandlerAfterIdle(benchmark::State& state) {
  callHandler(state, "/chats", std::chrono::microseconds(200));
}
BENCHMARK(BM_ChatsHandlerAfterIdle)->Unit(benchmark::kMicrosecond);

// The chats page's data, read once.
base::TemplateValue chatsData(Shop& shop) {
  base::TemplateMap data = frameData(*shop.s, "chats");
  for (auto& [key, value] : shop::console::ChatsData(*shop.s->Handoffs(), *shop.s->LogLines(shop::console::kChatLogLines))) {
    data[key] = std::move(value);
  }
  return base::TemplateValue(std::move(data));
}

void BM_ChatsTemplateBare(benchmark::State& state) { render(state, "chats", chatsData(shopOnce())); }
BENCHMARK(BM_ChatsTemplateBare)->Unit(benchmark::kMicrosecond);

// The page fetched whole (as BM_<Page>Page) and its bare render (as
// BM_<Page>TemplateBare) timed in turn, one of each per iteration:
// "page_us" and "bare_us" are their medians and "ratio" the first over the
// second. Taken in turn, both share whatever the machine does meanwhile,
// which two benchmarks run seconds apart do not.
void pageOverBare(benchmark::State& state, const std::string& path, const std::string& name,
                  const base::TemplateValue& data) {
  Shop& shop = shopOnce();
  const base::TemplateSet& set = shop::console::pageTemplates();
  base::HttpClient client(base::HttpClientOptions{.FollowRedirects = false});
  base::HttpRequest req;
  req.Method = "GET";
  req.URL = shop.base + path;
  std::vector<double> page, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.Do(base::Background(), req);
    const auto t1 = std::chrono::steady_clock::now();
    auto out = set.Execute(name, data);
    const auto t2 = std::chrono::steady_clock::now();
    if (!r.ok() || r->Status != 200 || !out.ok() || out->size() != r->Body.size()) {
      state.SkipWithError("the page and its bare render differ, or a request failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
    page.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  if (page.empty()) return;
  const double p = median(page), b = median(bare);
  state.counters["page_us"] = p;
  state.counters["bare_us"] = b;
  state.counters["ratio"] = p / b;
}

void BM_OrdersPageOverBare(benchmark::State& state) {
  pageOverBare(state, "/orders", "orders", ordersData(shopOnce()));
}
BENCHMARK(BM_OrdersPageOverBare)->Unit(benchmark::kMicrosecond);

void BM_ChatsPageOverBare(benchmark::State& state) { pageOverBare(state, "/chats", "chats", chatsData(shopOnce())); }
BENCHMARK(BM_ChatsPageOverBare)->Unit(benchmark::kMicrosecond);

}  // namespace

