// The commerce endpoint on a real shop database: a whole REST checkout
// (create, update, complete over HTTP on 127.0.0.1) beside the bare store
// calls a completion makes, and the catalogue search over 5,000 products,
// and the first search after a sale at 5,000 and 50,000.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/http/http_client.h"
#include "base/json/json.h"
#include "shop/bot/actions.h"
#include "shop/bot/templates.h"
#include "shop/store/db.h"
#include "shop/store/orders.h"
#include "shop/ucp/ucp.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct Fixture {
  vendara_test::TempDir tmp{"ucp_bench_"};  // removed with the fixture
  std::shared_ptr<shop::Store> store;
  std::shared_ptr<shop::ucp::Endpoint> endpoint;
  base::Router router;
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  std::time_t clock = 1'800'000'000;

  explicit Fixture(int products) {
    auto s = shop::OpenTestStore(tmp.str("shop.db"));
    if (!s.ok()) die(s.error().message());
    store = *s;
    (void)store->Set("ucp_enabled", "on");
    {
      auto tx = shop::StorePeer::DB(*store).Begin();
      if (!tx.ok()) die(tx.error().message());
      for (int i = 0; i < products; i++) {
        auto r = tx->Exec("INSERT INTO products(sku, name, description, keywords, price, stock, kind, active) "
                          "VALUES(?, ?, ?, '', ?, 1000000000, 'product', 1)",
                          "SKU" + std::to_string(i), "Cotton shirt " + std::to_string(i),
                          i % 7 == 0 ? "soft organic cotton" : "plain", 10.0 + i % 90);
        if (!r.ok()) die(r.error().message());
      }
      if (base::Error e = tx->Commit()) die(e.message());
    }
    shop::ucp::Deps d;
    d.S = store;
    d.Keys = [](std::string_view t) { return shop::keySet(t); };
    d.PayText = [st = store](const shop::Order& o) { return shop::render("pay", shop::payDetails(*st, o)); };
    // Every request a minute later: the creation limit never bites.
    d.Clock = [this] { return clock += 61; };
    endpoint = std::make_shared<shop::ucp::Endpoint>(d);
    if (base::Error e = shop::ucp::Endpoint::Routes(endpoint, router)) die(e.message());
    server = std::make_unique<base::HttpServer>(router);
    auto port = server->Start("127.0.0.1", 0);
    if (!port.ok()) die(port.error().message());
    url = "http://127.0.0.1:" + std::to_string(*port);
  }
  ~Fixture() { server->Stop(); }
};

base::Json send(base::HttpClient& http, const std::string& method, const std::string& url, const std::string& body) {
  base::HttpRequest r;
  r.Method = method;
  r.URL = url;
  r.Body = body;
  if (!body.empty()) r.Headers.Set("Content-Type", "application/json");
  auto res = http.Do(base::Background(), r);
  if (!res.ok()) die(res.error().message());
  auto j = base::Parse(res->Body);
  if (!j.ok()) die(res->Body);
  return *j;
}

void BM_RestCheckout(benchmark::State& state) {
  Fixture f(50);
  base::HttpClient http;
  const std::string line = R"({"line_items":[{"item":{"id":"SKU1"},"quantity":1}])";
  const std::string full = std::string(R"({"line_items":[{"item":{"id":"SKU1"},"quantity":1}],)") +
                           R"("buyer":{"first_name":"Ana","email":"ana@example.com"},)" +
                           R"("fulfillment":{"methods":[{"destinations":[{"address_locality":"Pune"}]}]}})";
  for (auto _ : state) {
    base::Json c = send(http, "POST", f.url + "/ucp/checkout-sessions", line + "}");
    std::string id = c["id"];
    send(http, "PUT", f.url + "/ucp/checkout-sessions/" + id, full);
    base::Json done = send(http, "POST", f.url + "/ucp/checkout-sessions/" + id + "/complete", "");
    if (done["status"] != "completed") die(done.dump());
  }
}
BENCHMARK(BM_RestCheckout)->Unit(benchmark::kMillisecond);

// The store calls of one completion, without the endpoint around them.
void BM_BareStoreCalls(benchmark::State& state) {
  Fixture f(50);
  shop::Store& s = *f.store;
  auto products = s.Sellable();
  shop::Product p = (*products)[1];
  for (auto _ : state) {
    auto c = s.Customer("ucp:ana@example.com", "Ana", "");
    s.SetCustomerChannel(c->ID, "ucp", "");
    (void)s.SetAddress(c->ID, "Pune");
    shop::NewOrder n;
    n.CustomerID = c->ID;
    n.Channel = "ucp";
    n.UcpCheckout = "chk";
    n.UcpEmail = "ana@example.com";
    n.Lines = {{p, 1}};
    auto id = s.PlaceOrder(n);
    if (!id.ok()) die(id.error().message());
  }
}
BENCHMARK(BM_BareStoreCalls)->Unit(benchmark::kMillisecond);

// A query that matches one product in seven, one that matches every
// product, and no query at all.
void BM_Search5000(benchmark::State& state) {
  static const char* bodies[] = {R"({"query":"organic","pagination":{"limit":20}})",
                                 R"({"query":"cotton shirts","pagination":{"limit":20}})", "{}"};
  Fixture f(5000);
  for (auto _ : state) {
    auto r = f.endpoint->search(bodies[state.range(0)], "http://localhost");
    if (!r.ok()) die(r.error().message());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Search5000)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The first search after a sale: the stock of one product changed, so the
// catalogue is read again (the key sets of unchanged texts are kept).
void BM_Search5000AfterSale(benchmark::State& state) {
  Fixture f(5000);
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = shop::StorePeer::DB(*f.store).Exec("UPDATE products SET stock=stock-1 WHERE id=?", 1 + n++ % 5000);
    if (!r.ok()) die(r.error().message());
    state.ResumeTiming();
    auto out = f.endpoint->search(R"({"query":"organic","pagination":{"limit":20}})", "http://localhost");
    if (!out.ok()) die(out.error().message());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Search5000AfterSale)->Unit(benchmark::kMillisecond);

// The same at a catalogue of N products: the first search after a sale.
void BM_SearchAfterSale(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(n);
  if (!f.endpoint->search("{}", "http://localhost").ok()) die("first search");
  int64_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = shop::StorePeer::DB(*f.store).Exec("UPDATE products SET stock=stock-1 WHERE id=?", 1 + k++ % n);
    if (!r.ok()) die(r.error().message());
    state.ResumeTiming();
    auto out = f.endpoint->search(R"({"query":"organic","pagination":{"limit":20}})", "http://localhost");
    if (!out.ok()) die(out.error().message());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SearchAfterSale)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The store's read of the sellable catalogue that every search starts with.
void BM_Sellable5000(benchmark::State& state) {
  Fixture f(5000);
  for (auto _ : state) {
    auto r = f.store->Sellable();
    if (!r.ok()) die(r.error().message());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Sellable5000)->Unit(benchmark::kMillisecond);

}  // namespace
