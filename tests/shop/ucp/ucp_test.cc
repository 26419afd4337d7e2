// The commerce endpoint on a real database file and a real listener on
// 127.0.0.1: guard, catalogue search, checkout sessions to orders, order
// lookup, limits, rollback of failed completions, MCP and start over.
#include "shop/ucp/ucp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>

#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "shop/app/compose.h"
#include "shop/bot/actions.h"
#include "shop/bot/bot.h"
#include "shop/bot/templates.h"
#include "shop/documents/shopfile.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "tests/common/fault_vfs.h"
#include "tests/common/http_helpers.h"
#include "tests/common/raw_http.h"
#include "tests/common/temp_dir.h"
#include "tests/common/xlsx_peers.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"
#include "tests/formats/image_samples.h"

namespace shop::ucp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using httptest::Answer;

// Most tests call e_ directly and need no listener; those about HTTP itself call serve() first.
// SetUp opens the store on the default file system, and the fault tests drop e_ and s_ and call
// open() again with the failing one. The lambdas given to the store and the endpoint capture this
// fixture, so neither may be used after it is gone.
class UcpTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;
  std::shared_ptr<Store> s_;
  std::shared_ptr<Endpoint> e_;
  // The one clock for both the store and the endpoint. It stands still until a test adds seconds
  // to it, so rate limits, session ages and free booking times do not depend on how fast the test
  // runs.
  std::time_t clock_ = 1'800'000'000;
  std::unique_ptr<base::HttpServer> server_;
  base::Router router_;
  std::string url_;
  int port_ = 0;
  base::HttpClient http_;
  int hooks_ = 0;

  void SetUp() override { open(nullptr); }
  // Members go in reverse order of declaration, so router_ would be destroyed before server_.
  // Stopping here ends the serving while the router, endpoint and store still exist.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Builds the store and an endpoint on it from the same database path each time, so a second call
  // sees the rows an earlier one left. The settings are written again on each call. The caller
  // must release e_ and s_ before reopening. The ASSERTs here leave this function alone, not the
  // test that called it.
  void open(const char* vfs) {
    // The shop's present is the sessions' clock, which the tests move.
    auto s = OpenTestStore(tmp_.str() + "/vendara.db", [this] { return Time::FromUnix(clock_); }, vfs);
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    s_->AfterOrder = [this] { hooks_++; };
    ASSERT_FALSE(s_->Set("ucp_enabled", "on"));
    ASSERT_FALSE(s_->Set("shop_name", "Demo Shop"));
    ASSERT_FALSE(s_->Set("currency", "INR"));
    Deps d;
    d.S = s_;
    d.Dir = tmp_.str();
    d.Keys = [](std::string_view t) { return keySet(t); };
    // This copy of the pointer keeps the store alive as long as the endpoint. A test that wants
    // the database really closed must therefore reset e_ as well as s_.
    d.PayText = [s = s_](const Order& o) { return render("pay", payDetails(*s, o)); };
    d.Clock = [this] { return clock_; };
    e_ = std::make_shared<Endpoint>(d);
  }
  // Binds the endpoint that e_ holds at this moment. A test that calls open() again must do so
  // before serve(), or the routes would still lead to the earlier endpoint and its store.
  void serve() {
    ASSERT_FALSE(Endpoint::Routes(e_, router_));
    httptest::ServeLocal(router_, &server_, &url_);
    port_ = server_->Port();
  }
  // UpsertProduct hands back no id, so the product is read back by name to get one. Names must
  // therefore be unique within a test. Called again with a known SKU it changes that product, as
  // the catalogue test does to set a new stock.
  Product add(const std::string& name, double price, int64_t stock, const std::string& sku = "",
              const std::string& kind = "product", int64_t minutes = 0) {
    Product p;
    p.Name = name;
    p.SKU = sku;
    p.Price = price;
    p.Stock = stock;
    p.Kind = kind;
    p.Minutes = minutes;
    EXPECT_FALSE(s_->UpsertProduct(p));
    auto all = s_->Products();
    for (const auto& q : *all)
      if (q.Name == name) return q;
    return p;
  }
  // The id is found again by its label, so each slot of a test needs a label of its own. A new
  // slot starts with nothing used.
  int64_t addSlot(const std::string& label, int64_t capacity) {
    EXPECT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO slots(label, capacity, used) VALUES (?,?,0)", label, capacity).ok());
    return *shop::StorePeer::DB(*s_).QueryInt("SELECT id FROM slots WHERE label=?", label);
  }
  // The content type is left empty when there is no body, as in the bare complete and cancel
  // calls. Tests that need odd headers or the exact bytes of an answer use rawExchange on port_
  // instead.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return httptest::Fetch(http_, httptest::Req(method, url_ + path, body, body.empty() ? "" : "application/json"));
  }
  // A table name cannot be a bound parameter in SQL, so it is joined into the text; callers pass
  // literals.
  int64_t count(const std::string& table) { return *shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM " + table); }
  // Every row of the order tables, for row-for-row comparisons.
  std::string dump() {
    std::string out;
    // Fixed table order and ORDER BY 1 make equal content give equal text, so two dumps can be
    // compared as strings. Customers are not among the tables, and sessions do not show here
    // either.
    for (const char* t : {"orders", "order_items", "products", "slots", "invoices"}) {
      auto st = shop::StorePeer::DB(*s_).Query(std::string("SELECT * FROM ") + t + " ORDER BY 1");
      EXPECT_TRUE(st.ok());
      while (true) {
        auto row = st->Step();
        // An error ends the loop just as the last row does.
        if (!row.ok() || !*row) break;
        out += t;
        for (int c = 0; c < 12; c++) out += "|" + st->Text(c);
        out += "\n";
      }
    }
    return out;
  }
  // Keeps the messages' order, since tests compare the whole list or look at the first code, the
  // one an agent meets first.
  static std::vector<std::string> codes(const base::OrderedJson& v) {
    std::vector<std::string> out;
    for (const auto& m : v["messages"]) out.push_back(m["code"]);
    return out;
  }
};

const char* kBuyer = R"("buyer":{"first_name":"Ana","last_name":"Lima","email":"Ana@Example.com","phone_number":"+91 98765-43210"})";
// Also a piece without outer braces. The %d is a mark for withSlot to replace, not a printf
// format.
const char* kAddr = R"("fulfillment":{"methods":[{"type":"shipping","destinations":[{"street_address":"1 Main St","address_locality":"Pune"}],"groups":[{"selected_option_id":"slot_%d"}]}]})";

// Replaces the two characters of the mark with the id, so slot 7 gives slot_7. A piece without the
// mark would make replace throw, as find returns npos.
std::string withSlot(int64_t slot) {
  std::string a = kAddr;
  return a.replace(a.find("%d"), 2, std::to_string(slot));
}

// Sends the requests as raw text, because an HTTP client would not send an empty, missing or
// foreign Host. In the want field the first three characters are the status; anything after them
// means that the refusal must be the one about the origin.
TEST_F(UcpTest, GuardRefusesInOrder) {
  serve();
  struct Case {
    std::string name, request;
    std::string want;
  };
  std::string body = "{}";
  std::vector<Case> cases = {
      {"foreign host", "GET /.well-known/ucp HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403"},
      {"lan address", "GET /.well-known/ucp HTTP/1.1\r\nHost: 192.168.1.5:2007\r\n\r\n", "403"},
      {"empty host", "GET /.well-known/ucp HTTP/1.1\r\nHost:\r\n\r\n", "403"},
      {"no host", "GET /.well-known/ucp HTTP/1.0\r\n\r\n", "403"},
      {"null origin", "GET /.well-known/ucp HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n", "403 forbidden origin"},
      {"foreign origin",
       "GET /.well-known/ucp HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n\r\n", "403 forbidden origin"},
      {"text body",
       "POST /ucp/catalog/search HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       "415"},
      {"local origin", "GET /.well-known/ucp HTTP/1.1\r\nHost: [::1]:9\r\nOrigin: http://localhost:3000\r\n\r\n", "200"},
  };
  for (const auto& c : cases) {
    std::string got = httptest::rawExchange(port_, c.request);
    std::string status = c.want.substr(0, 3);
    EXPECT_NE(got.find("HTTP/1.1 " + status), std::string::npos) << c.name << ": " << got;
    // A bare 403 stands for a refused host and must carry the text that says so. This keeps a host
    // case from passing on an origin refusal, which has the same status.
    if (status == "403" && c.want.size() == 3) {
      EXPECT_NE(got.find("UCP is served on this computer only"), std::string::npos) << c.name;
    }
    if (c.want.size() > 3) {
      EXPECT_NE(got.find("forbidden origin"), std::string::npos) << c.name;
    }
  }
  // Over 64 KiB: 413 with the error body; exactly 64 KiB is read.
  std::string big = R"({"query":")" + std::string(65536, 'a') + "\"}";
  // The JSON around the letters takes 12 bytes, so this body is 65536 + 12 = 65548 bytes long.
  Answer a = call("POST", "/ucp/catalog/search", big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body["messages"][0]["code"], "invalid_input");
  EXPECT_EQ(a.body["messages"][0]["content"], "request too large");
  EXPECT_EQ(a.body["messages"][0]["severity"], "recoverable");
  EXPECT_FALSE(a.body["messages"][0].contains("path"));
  // The opening part is 10 bytes and the closing one 2, hence 65536 - 12 letters for a body of
  // exactly 64 KiB.
  std::string exact = R"({"query":")" + std::string(65536 - 12, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(call("POST", "/ucp/catalog/search", exact).status, 400);  // read, then the query is too long
  // Switched off: the plain 404, at once.
  ASSERT_FALSE(s_->Set("ucp_enabled", "off"));
  a = call("GET", "/.well-known/ucp");
  EXPECT_EQ(a.status, 404);
  // The switched-off endpoint answers with plain text, not with its JSON error form, so it looks
  // like a path that no route serves.
  EXPECT_EQ(a.raw, "404 page not found\n");
  EXPECT_EQ(call("POST", "/ucp/mcp", "{}").status, 404);
  ASSERT_FALSE(s_->Set("ucp_enabled", "on"));
  // Switching takes effect on the running server, with no new routes or restart.
  EXPECT_EQ(call("GET", "/.well-known/ucp").status, 200);
  a = call("GET", "/ucp/mcp");
  // GET on this path passes the guard and is then refused with a text that tells a client there is
  // no event stream to wait for.
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.raw, "this MCP endpoint takes POST only (no SSE stream)\n");
}

// The addresses in the profile are built from the request, so they carry the port the test server
// happened to get. Payment handlers are built from the settings at each request: the second fetch
// shows them without a restart.
TEST_F(UcpTest, ProfileFollowsHostAndPaymentSettings) {
  serve();
  Json p = call("GET", "/.well-known/ucp").body;
  EXPECT_EQ(p["ucp"]["services"]["dev.ucp.shopping"][0]["endpoint"], url_ + "/ucp");
  EXPECT_EQ(p["ucp"]["services"]["dev.ucp.shopping"][1]["endpoint"], url_ + "/ucp/mcp");
  EXPECT_EQ(p["ucp"]["payment_handlers"], Json::object());
  // A setting of blanks counts as not set. That is why one handler is expected below although two
  // payment settings were written. The currency is trimmed and put in capitals in the same way.
  ASSERT_FALSE(s_->Set("upi_id", "  "));
  ASSERT_FALSE(s_->Set("pay_link", "https://pay.example/x"));
  ASSERT_FALSE(s_->Set("currency", " inr "));
  p = call("GET", "/.well-known/ucp").body;
  auto hs = p["ucp"]["payment_handlers"]["com.brevak.vendara.offline_payment"];
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["id"], "payment_link");
  EXPECT_EQ(p["com.brevak.vendara.merchant"]["currency"], "INR");
}

TEST_F(UcpTest, MinorUnitsByCurrency) {
  // The currency decides the number of decimals: none for JPY, three for KWD and BHD, two for INR
  // and for the unknown XYZ. Halves round away from zero, so 2.5 JPY is 3 and -2.345 INR is -235.
  // XYZ 1.005 must give 101 although the double lies just under 1.005 and a plain times 100 stays
  // below 100.5.
  struct {
    const char* cur;
    double amount;
    int64_t want;
  } cases[] = {{"INR", 19.99, 1999}, {"JPY", 2.5, 3},   {"JPY", 1200, 1200}, {"KWD", 1.5, 1500},
               {"", 0.005, 1},       {"XYZ", 1.005, 101}, {"BHD", 0.0005, 1}, {"INR", -2.345, -235}};
  for (const auto& c : cases) EXPECT_EQ(minor(c.cur, c.amount), c.want) << c.cur << " " << c.amount;
}

TEST_F(UcpTest, SearchPagesFiltersAndIds) {
  // Prices run from 10 to 34 and the stock is 5 throughout. With the two products below, the
  // catalogue has 27 entries.
  for (int i = 0; i < 25; i++) add(fmt::format("Shirt {:02}", i), 10 + i, 5, "SH" + std::to_string(i));
  // Two products with one SKU: the SKU cannot name either of them, so the search must give each an
  // id that starts with p.
  add("Mug", 5, 0, "DUP");
  add("Cup", 6, 1, "DUP");
  auto page = [&](const std::string& body) { return e_->search(body, "http://localhost"); };
  auto r = page("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["pagination"]["total_count"], 27);
  // No body means no filter, and the page size is 10 when none is asked for.
  EXPECT_EQ((*r)["products"].size(), 10u);
  r = page(R"({"query":"shirts","pagination":{"limit":10}})");
  // The cursor is the offset of the next page, written as text: ten shown, so the next page starts
  // at 10.
  EXPECT_EQ((*r)["pagination"]["cursor"], "10");
  r = page(R"({"query":"shirts","pagination":{"limit":10,"cursor":"20"}})");
  // 25 shirts less the 20 skipped leave 5. Being the last page, it must carry no cursor, or an
  // agent would keep asking.
  EXPECT_EQ((*r)["products"].size(), 5u);
  EXPECT_FALSE((*r)["pagination"].contains("cursor"));
  EXPECT_FALSE((*r)["pagination"]["has_next_page"]);
  r = page(R"({"query":"mug"})");
  ASSERT_EQ((*r)["products"].size(), 1u);
  EXPECT_TRUE(std::string((*r)["products"][0]["id"]).starts_with("p"));
  EXPECT_EQ((*r)["products"][0]["variants"][0]["availability"]["status"], "out_of_stock");
  EXPECT_FALSE((*r)["products"][0].contains("media"));
  EXPECT_FALSE((*r)["products"][0]["variants"][0].contains("media"));
  fs::create_directories(tmp_.str() + "/images");
  // The stream is a temporary, so the file is closed and written out before the search looks for
  // it. Its content is no image: for the search it is enough that a file with the SKU's name
  // exists.
  std::ofstream(tmp_.str() + "/images/SH3.jpg") << "x";
  r = page(R"({"query":"shirt","pagination":{"limit":5}})");
  // The shirts come in the order they were added, so index 3 is SH3. Its neighbour at index 2 has
  // no file and so no media key at all.
  EXPECT_EQ((*r)["products"][3]["media"][0]["url"], "http://localhost/products/SH3/photo");
  EXPECT_EQ((*r)["products"][3]["variants"][0]["media"], (*r)["products"][3]["media"]);
  EXPECT_FALSE((*r)["products"][2].contains("media"));
  r = page(R"({"filters":{"price":{"min":3000}}})");
  EXPECT_EQ((*r)["pagination"]["total_count"], 5);  // 30.00 .. 34.00
  r = page(R"({"pagination":{"limit":500}})");
  EXPECT_EQ((*r)["products"].size(), 27u);
  // A wrong type stops the decoding of the body and is reported for the whole of it, as $. A value
  // that decodes but cannot be used is reported at its own path.
  struct {
    const char* body;
    const char* path;
  } bad[] = {{R"({"query":5})", "$"},
             {"[1]", "$"},
             {R"({"pagination":{"cursor":"-1"}})", "$.pagination.cursor"},
             {R"({"pagination":{"cursor":"x1"}})", "$.pagination.cursor"}};
  for (const auto& b : bad) {
    auto x = page(b.body);
    ASSERT_FALSE(x.ok()) << b.body;
    EXPECT_EQ(x.error().As<UcpErr>()->Path, b.path) << b.body;
  }
  auto longQ = page(R"({"query":")" + std::string(201, 'q') + "\"}");
  EXPECT_EQ(longQ.error().As<UcpErr>()->Path, "$.query");
}

TEST_F(UcpTest, RestCheckoutToOrderAndLookup) {
  Product tea = add("Green Tea", 12.5, 5, "TEA");
  int64_t slot = addSlot("Sat 10-12", 3);
  // No workbook exists at this path. The hook is set up all the same, because it also writes
  // orders.csv, which is checked after the order.
  auto file = std::make_shared<ShopFile>(s_, tmp_.str() + "/products.xlsx");
  app::setAfterOrder(s_, file, tmp_.str());
  serve();
  Answer a = call("POST", "/ucp/checkout-sessions", R"({"line_items":[{"item":{"id":"TEA"},"quantity":2}]})");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.body["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(a.body["status"], "incomplete");
  // The codes come in a fixed order: buyer first, then address, then delivery option. The option
  // is asked for because a slot exists; checkouts in shops without slots get ready on an address
  // alone.
  std::vector<std::string> want = {"buyer_name_required", "buyer_contact_required", "address_required",
                                   "fulfillment_option_required"};
  std::vector<std::string> got;
  for (auto& m : a.body["messages"]) got.push_back(m["code"]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.body["totals"][1]["amount"], 2500);
  // Completing now writes nothing, not even the customer.
  a = call("POST", "/ucp/checkout-sessions/" + id + "/complete");
  EXPECT_EQ(a.body["status"], "incomplete");
  // The customer's row must come with the order and not before it, or each abandoned attempt would
  // leave one behind.
  EXPECT_EQ(count("customers"), 0);

  // The blanks around TEA check that an item id is trimmed before the product is looked up.
  std::string body = std::string(R"({"line_items":[{"item":{"id":" TEA "},"quantity":2}],)") + kBuyer + "," +
                     withSlot(slot) + "}";
  a = call("PUT", "/ucp/checkout-sessions/" + id, body);
  ASSERT_EQ(a.body["status"], "ready_for_complete") << a.raw;
  EXPECT_EQ(a.body["buyer"]["email"], "ana@example.com");
  // No UPI id is set in this shop, so the handler named here is not on offer. The refusal must
  // leave the session open, as the next call completes it.
  a = call("POST", "/ucp/checkout-sessions/" + id + "/complete", R"({"payment":{"instruments":[{"handler_id":"upi"}]}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["messages"][0]["path"], "$.payment.instruments[0].handler_id");
  a = call("POST", "/ucp/checkout-sessions/" + id + "/complete");
  ASSERT_EQ(a.body["status"], "completed") << a.raw;
  std::string oid = a.body["order"]["id"];
  EXPECT_EQ(a.body["order"]["label"], "INV-" + oid);
  EXPECT_EQ(a.body["messages"].back()["code"], "payment_offline");
  auto o = s_->Order(std::stoll(oid));
  ASSERT_TRUE(o.ok() && o->has_value());
  EXPECT_EQ((*o)->Channel, "ucp");
  EXPECT_EQ((*o)->Status, "awaiting_payment");
  // The phone wins over the email as the customer's key, with blanks and hyphens taken out.
  EXPECT_EQ((*o)->Customer.Phone, "ucp:+919876543210");
  EXPECT_EQ((*o)->DeliverTo, "1 Main St, Pune");
  // Stock goes from 5 to 3 and the slot's use from 0 to 1, both by the completion.
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT stock FROM products WHERE id=?", tea.ID), 3);
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT used FROM slots WHERE id=?", slot), 1);
  EXPECT_EQ(count("invoices"), 1);
  EXPECT_TRUE(fs::exists(tmp_.str() + "/orders.csv"));
  // Completing again adds nothing.
  a = call("POST", "/ucp/checkout-sessions/" + id + "/complete");
  // The second completion returns the stored outcome. An agent that lost the first answer can
  // repeat the call without ordering twice.
  EXPECT_EQ(a.body["status"], "completed");
  EXPECT_EQ(count("orders"), 1);
  // Unlike a repeated completion, a change or a cancel of a finished checkout is a conflict, since
  // it asks for something that can no longer be done.
  EXPECT_EQ(call("PUT", "/ucp/checkout-sessions/" + id, body).status, 409);
  EXPECT_EQ(call("POST", "/ucp/checkout-sessions/" + id + "/cancel").status, 409);
  // Lookup: one proof suffices; a wrong one is the same 404 as none.
  a = call("GET", "/ucp/orders/" + oid + "?checkout_id=wrong&email=ANA@example.COM");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["com.brevak.vendara.payment"]["status"], "unpaid");
  EXPECT_EQ(a.body["line_items"][0]["status"], "processing");
  EXPECT_EQ(a.body["messages"][0]["content"], "Waiting for payment");
  // The id is trimmed, and %2B91%20987%206543210 decodes to +91 987 6543210, which must match the
  // phone that was ordered with as +91 98765-43210.
  EXPECT_EQ(call("GET", "/ucp/orders/%20" + oid + "%20?phone=%2B91%20987%206543210").status, 200);
  EXPECT_EQ(call("GET", "/ucp/orders/" + oid + "?checkout_id=" + id).status, 200);
  // The last case is the right checkout id less its final character, so a mere prefix does not
  // count as proof.
  for (std::string q : std::vector<std::string>{"?email=bob@example.com", "", "?checkout_id=" + id.substr(0, 35)}) {
    a = call("GET", "/ucp/orders/" + oid + q);
    EXPECT_EQ(a.status, 404) << q;
    EXPECT_EQ(a.body["messages"][0]["code"], "not_found");
  }
  // In turn: 21 digits, a number above the largest 64-bit signed integer, a letter and a sign. The
  // checkout id is valid in each call, so the order id alone causes the 404.
  for (std::string bad : {"000000000000000000001", "9999999999999999999", "12a", "-1"})
    EXPECT_EQ(call("GET", "/ucp/orders/" + bad + "?checkout_id=" + id).status, 404) << bad;
  // A second checkout of the same buyer lands on the same customer.
  std::string second = std::string(R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],)") + kBuyer + "," +
                       withSlot(slot) + "}";
  // The first order left 3 in stock and two places in the slot, so this one can complete and the
  // customer count is what is tested.
  a = call("POST", "/ucp/checkout-sessions", second);
  a = call("POST", "/ucp/checkout-sessions/" + std::string(a.body["id"]) + "/complete");
  EXPECT_EQ(a.body["status"], "completed");
  EXPECT_EQ(count("customers"), 1);
}

// The order id as given may be up to 20 characters, leading zeros and
// blanks included, over REST and over MCP; 21 characters are refused.
TEST_F(UcpTest, OrderIdOfTwentyCharactersIsLookedUp) {
  add("Green Tea", 12.5, 5, "TEA");
  int64_t slot = addSlot("Sat 10-12", 3);
  serve();
  Answer a = call("POST", "/ucp/checkout-sessions",
                  std::string(R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],)") + kBuyer + "," + withSlot(slot) + "}");
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string chk = a.body["id"];
  a = call("POST", "/ucp/checkout-sessions/" + chk + "/complete");
  ASSERT_EQ(a.body["status"], "completed") << a.raw;
  const std::string oid = a.body["order"]["id"];
  // Pads with zeros in front: order 1 becomes nineteen zeros and a 1.
  const std::string twenty = std::string(20 - oid.size(), '0') + oid;
  // A blank counts towards the length, so the limit applies before trimming: a blank and 19 digits
  // pass, a blank and 20 digits do not, although both would trim to the same order.
  struct Case {
    std::string id;  // as given, URL-escaped for the path
    int status;
  } cases[] = {
      {twenty, 200},
      {"%20" + twenty.substr(1), 200},
      {twenty.substr(2) + "%20%20", 200},
      {"0" + twenty, 404},
      {"%20" + twenty, 404},
  };
  for (const Case& c : cases) {
    a = call("GET", "/ucp/orders/" + c.id + "?checkout_id=" + chk);
    EXPECT_EQ(a.status, c.status) << c.id << ": " << a.raw;
    if (c.status == 200) {
      EXPECT_EQ(a.body["id"], oid) << c.id;
    }
  }
  // Sends the id as JSON text, so no escaping is needed. A refusal comes inside the result with
  // isError set, where REST uses the 404 status.
  auto viaMCP = [&](const std::string& id) {
    return call("POST", "/ucp/mcp",
                base::Marshal(Json{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "tools/call"},
                                   {"params", {{"name", "get_order"}, {"arguments", {{"id", id}, {"checkout_id", chk}}}}}}));
  };
  a = viaMCP(twenty);
  EXPECT_FALSE(a.body["result"]["isError"]) << a.raw;
  EXPECT_EQ(a.body["result"]["structuredContent"]["id"], oid);
  a = viaMCP("0" + twenty);
  EXPECT_TRUE(a.body["result"]["isError"]) << a.raw;
  EXPECT_EQ(a.body["result"]["structuredContent"]["messages"][0]["code"], "not_found");
}

// Each writer of the catalogue, also one that bypasses the store's
// functions, shows in the very next search and item lookup.
TEST_F(UcpTest, SearchSeesEveryCatalogueChangeAtOnce) {
  // The ids are asserted because a step below expects them in the answer as p1 and p3.
  ASSERT_EQ(add("Green Tea", 12.5, 5, "TEA").ID, 1);
  ASSERT_EQ(add("Black Coffee", 8, 3, "COF").ID, 2);
  // Shortens each hit to id:stock, such as TEA:5, so that one comparison covers the hits, their
  // order, their ids and their stock.
  auto search = [&](const std::string& query) {
    auto r = e_->search(R"({"query":")" + query + "\"}", "http://localhost");
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& p : (*r)["products"])
      out.push_back(std::string(p["id"]) + ":" + std::to_string(int64_t(p["metadata"]["com.brevak.vendara"]["stock"])));
    return out;
  };
  using V = std::vector<std::string>;
  ASSERT_EQ(search("tea"), V{"TEA:5"});
  // The steps run in order on one database and each builds on the state left before it. Stock 2
  // from the first still shows in the second, and the product added as ICE later shares a SKU,
  // goes inactive and is deleted. When it goes inactive, TEA is unique again and its id turns from
  // p1 back to TEA.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string query;
    V want;
  } steps[] = {
      {"stock by statement", [&] { ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET stock=2 WHERE sku='TEA'").ok()); },
       "tea", {"TEA:2"}},
      {"new words", [&] { ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET keywords='matcha' WHERE sku='TEA'").ok()); },
       "matcha", {"TEA:2"}},
      {"upsert", [&] { add("Green Tea", 12.5, 9, "TEA"); }, "tea", {"TEA:9"}},
      {"new product", [&] { add("Iced Tea", 4, 1, "ICE"); }, "tea", {"TEA:9", "ICE:1"}},
      {"shared sku", [&] { ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET sku='TEA' WHERE sku='ICE'").ok()); }, "tea",
       {"p1:9", "p3:1"}},  // the products' ids in this fresh file
      {"deactivated", [&] { ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET active=0 WHERE name='Iced Tea'").ok()); },
       "tea", {"TEA:9"}},
      {"deleted", [&] { ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("DELETE FROM products WHERE name='Iced Tea'").ok()); }, "tea",
       {"TEA:9"}},
      {"rolled back", [&] {
         // Sets all stock to 0 and takes it back. The search afterwards must show 9, so nothing
         // seen inside the open transaction may stay behind.
         auto tx = shop::StorePeer::DB(*s_).Begin();
         ASSERT_TRUE(tx.ok());
         ASSERT_TRUE(tx->Exec("UPDATE products SET stock=0").ok());
         tx->Rollback();
       }, "tea", {"TEA:9"}},
      {"services shop", [&] { ASSERT_FALSE(s_->Set("sells", "services")); }, "tea", {}},
      {"goods again", [&] { ASSERT_FALSE(s_->Set("sells", "products")); }, "coffee", {"COF:3"}},
  };
  for (auto& st : steps) {
    st.change();
    EXPECT_EQ(search(st.query), st.want) << st.name;
  }
  // The lookup by id must follow the change as the search does: the old SKU stops naming the
  // product at once, and the new one finds the same row with its stock of 3.
  EXPECT_TRUE(e_->findProduct("COF").has_value());
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET sku='COF2' WHERE sku='COF'").ok());
  EXPECT_FALSE(e_->findProduct("COF").has_value());
  EXPECT_EQ(e_->findProduct("COF2")->Stock, 3);
}

// A REST order in a shop fed by a real workbook: the file's stock cell
// follows the sale, as does the next search.
TEST_F(UcpTest, OrderStockReachesTheShopFile) {
  // openpyxl writes the workbook, so the shop reads a file it did not make itself. The script puts
  // it in its own directory, which it takes from its path.
  testpeers::Python(tmp_.str(), R"(
d = sys.argv[0].rsplit('/', 1)[0]
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Products'
ws.append(['sku', 'name', 'price', 'stock'])
ws.append(['TEA', 'Green Tea', 12.5, 5])
ws.append(['COF', 'Black Coffee', 8, 3])
wb.save(d + '/products.xlsx')
)");
  auto file = NewShopFile(s_, tmp_.str() + "/products.xlsx");
  ASSERT_FALSE(file->Load()) << file->Status().Err;
  // Must come before the completion, since this hook carries the sold stock into the workbook.
  app::setAfterOrder(s_, file, tmp_.str());
  serve();
  Answer a = call("POST", "/ucp/catalog/search", R"({"query":"tea"})");
  ASSERT_EQ(a.body["products"][0]["metadata"]["com.brevak.vendara"]["stock"], 5) << a.raw;
  // One request holds all that is needed. The shop has no delivery slots, so an address without a
  // selected option makes the checkout ready.
  a = call("POST", "/ucp/checkout-sessions",
           std::string(R"({"line_items":[{"item":{"id":"TEA"},"quantity":2}],)") + kBuyer +
               R"(,"fulfillment":{"methods":[{"destinations":[{"address_locality":"Pune"}]}]}})");
  ASSERT_EQ(a.body["status"], "ready_for_complete") << a.raw;
  a = call("POST", "/ucp/checkout-sessions/" + std::string(a.body["id"]) + "/complete");
  ASSERT_EQ(a.body["status"], "completed") << a.raw;
  // Reads the saved file with openpyxl again, not with the shop's own reader. Column 1 is the name
  // and column 3 the stock, counted from 0; row 1 holds the headings.
  std::string out = testpeers::Python(tmp_.str(), R"(
d = sys.argv[0].rsplit('/', 1)[0]
wb = openpyxl.load_workbook(d + '/products.xlsx')
print(json.dumps({r[1].value: r[3].value for r in wb['Products'].iter_rows(min_row=2)}))
)");
  auto stock = base::Parse(out);
  ASSERT_TRUE(stock.ok()) << out;
  // Tea falls from 5 to 3 and coffee keeps its 3, so the write touched the sold product and left
  // the other row as it was.
  EXPECT_EQ(*stock, (Json{{"Green Tea", 3}, {"Black Coffee", 3}}));
  EXPECT_EQ(s_->Get("stock_dirty"), "");
  a = call("POST", "/ucp/catalog/search", R"({"query":"tea"})");
  EXPECT_EQ(a.body["products"][0]["metadata"]["com.brevak.vendara"]["stock"], 3);
}

// The creation limit as an agent meets it: status, content type and body.
TEST_F(UcpTest, ThirtyFirstCreateInAMinuteIsRefusedOverHttp) {
  add("Green Tea", 12.5, 5, "TEA");
  serve();
  const std::string good = R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}]})";
  // The clock stands still during the loop, so the 30 creations fall into one minute however long
  // they take.
  for (int i = 0; i < 30; i++) ASSERT_EQ(call("POST", "/ucp/checkout-sessions", good).status, 200) << i;
  // Sent as raw text so that the status line and the content type can be read as they went out.
  // Connection: close has the server end the exchange, so the answer is complete.
  std::string raw = httptest::rawExchange(
      port_, "POST /ucp/checkout-sessions HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good);
  ASSERT_TRUE(raw.starts_with("HTTP/1.1 429")) << raw;
  EXPECT_NE(raw.find("Content-Type: application/json"), std::string::npos) << raw;
  auto body = base::Parse(raw.substr(raw.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body.ok()) << raw;
  // Compares the whole object, so a key added to the error form would fail here too.
  EXPECT_EQ((*body)["ucp"], (Json{{"version", "2026-08-25"}, {"status", "error"}}));
  EXPECT_EQ((*body)["messages"],
            Json::array({{{"type", "error"}, {"code", "rate_limited"},
                          {"content", "too many checkouts, try again in a minute"}, {"severity", "unrecoverable"}}}));
  EXPECT_EQ(count("orders"), 0);
  // After exactly 60 seconds the earlier creations no longer count.
  clock_ += 60;
  EXPECT_EQ(call("POST", "/ucp/checkout-sessions", good).status, 200);
}

// What the route table and the guard answer to HEAD and to methods no
// route takes, switched on and off: unregistered methods are refused by
// the table before the guard runs; everything else meets the switch.
TEST_F(UcpTest, HeadAndUnregisteredMethodsOnAndOff) {
  add("Green Tea", 12.5, 5, "TEA");
  serve();
  // Raw exchanges show what an HTTP client may hide: whether bytes follow the headers of a HEAD
  // answer. The connection is closed after each answer, so what was read is all there is.
  auto exchange = [&](const std::string& method, const std::string& path) {
    return httptest::rawExchange(port_, method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  };
  // A match past the blank line lies in the body and is not a header. The 4 added to the name's
  // length covers the line break before it and the colon and blank after it.
  auto header = [](const std::string& raw, const std::string& name) {
    size_t at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > raw.find("\r\n\r\n")) return std::string("(none)");
    at += name.size() + 4;
    return raw.substr(at, raw.find("\r\n", at) - at);
  };
  auto body = [](const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); };
  // An Allow header from the route table is the same whether the endpoint is on or off, and goes
  // into allow. One that the endpoint writes itself disappears when it is off; such a case leaves
  // allow empty and uses onAllow. GET and DELETE on /ucp/mcp show both kinds: the endpoint says
  // POST, the table says GET, HEAD, POST.
  struct Case {
    std::string method, path;
    int on;           // status while switched on
    int off;          // status while switched off
    std::string allow;  // the Allow header, both ways ("(none)" for none)
    std::string onAllow;  // the Allow header when only the switched-on answer has one
  } cases[] = {
      {"HEAD", "/.well-known/ucp", 200, 404, "(none)", ""},
      {"HEAD", "/ucp/checkout-sessions/chk_none", 404, 404, "(none)", ""},
      {"HEAD", "/ucp/orders/1", 404, 404, "(none)", ""},
      {"HEAD", "/ucp/mcp", 405, 404, "", "POST"},
      {"GET", "/ucp/mcp", 405, 404, "", "POST"},
      {"DELETE", "/ucp/checkout-sessions/chk_none", 405, 405, "GET, HEAD, PUT", ""},
      {"GET", "/ucp/catalog/search", 405, 405, "POST", ""},
      {"PUT", "/.well-known/ucp", 405, 405, "GET, HEAD", ""},
      {"GET", "/ucp/checkout-sessions/chk_none/complete", 405, 405, "POST", ""},
      {"DELETE", "/ucp/mcp", 405, 405, "GET, HEAD, POST", ""},
      {"GET", "/ucp/nothing", 404, 404, "(none)", ""},
  };
  // Taken while the endpoint is on, to compare its size with what the HEAD announces below.
  std::string profile = body(exchange("GET", "/.well-known/ucp"));
  for (bool on : {true, false}) {
    ASSERT_FALSE(s_->Set("ucp_enabled", on ? "on" : ""));
    for (const auto& c : cases) {
      std::string what = c.method + " " + c.path + (on ? " on" : " off");
      std::string raw = exchange(c.method, c.path);
      int want = on ? c.on : c.off;
      ASSERT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(want))) << what << ": " << raw;
      // A fixed value holds both ways. With an empty one, the answer while on must carry onAllow
      // and the answer while off must have no such header.
      std::string allow = c.allow.empty() ? (on ? c.onAllow : "(none)") : c.allow;
      EXPECT_EQ(header(raw, "Allow"), allow) << what;
      if (c.method == "HEAD") {
        EXPECT_EQ(body(raw), "") << what;
      }
    }
  }
  // A HEAD of the profile announces the GET's body without sending it.
  ASSERT_FALSE(s_->Set("ucp_enabled", "on"));
  std::string head = exchange("HEAD", "/.well-known/ucp");
  EXPECT_EQ(header(head, "Content-Type"), "application/json") << head;
  // The length must be that of the GET's body, though none of it is sent.
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(profile.size())) << head;
  ASSERT_FALSE(s_->Set("ucp_enabled", "off"));
  std::string offHead = exchange("HEAD", "/ucp/mcp");
  EXPECT_EQ(header(offHead, "Content-Type").substr(0, 10), "text/plain") << offHead;
}

TEST_F(UcpTest, ServiceCheckoutBooksATime) {
  ASSERT_FALSE(s_->Set("sells", "services"));
  // The stock is 0 and the service can still be booked: time is what runs out here, not stock.
  add("Haircut", 300, 0, "CUT", "service", 45);
  serve();
  auto c = e_->create(R"({"line_items":[{"item":{"id":"CUT"},"quantity":2}],"buyer":{"first_name":"Ravi","email":"r@x.in"}})",
                      "http://localhost");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE(c->contains("fulfillment"));
  auto bk = (*c)["com.brevak.vendara.booking"];
  // Two haircuts of 45 minutes are booked as one stretch of 90.
  EXPECT_EQ(bk["minutes"], 90);
  ASSERT_FALSE(bk["free_starts"].empty()) << c->dump();
  EXPECT_EQ(codes(*c), std::vector<std::string>{"booking_required"});
  std::string start = bk["free_starts"][0];
  std::string id = (*c)["id"];
  // The start is sent back with a blank in place of the T, and both spellings must be accepted.
  // The buyer is left out and stays as given at creation, or the checkout would not be ready.
  auto u = e_->update(id, R"({"line_items":[{"item":{"id":"CUT"},"quantity":2}],"com.brevak.vendara.booking":{"start":")" +
                              base::ReplaceAll(start, "T", " ") + "\"}}",
                      "http://localhost");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)["status"], "ready_for_complete") << u->dump();
  auto done = e_->complete(id, "", "http://localhost");
  ASSERT_TRUE(done.ok());
  ASSERT_EQ((*done)["status"], "completed") << done->dump();
  auto o = s_->Order(std::stoll(std::string((*done)["order"]["id"])));
  EXPECT_EQ((*o)->BookAt, base::ReplaceAll(start, "T", " "));
  EXPECT_EQ((*o)->BookMin, 90);
  EXPECT_EQ((*o)->Customer.Phone, "ucp:r@x.in");
  EXPECT_EQ((*o)->Customer.Name, "Ravi");
  // A service needs no delivery, so the customer is stored without an address.
  EXPECT_EQ((*o)->Customer.Address, "");
  // The same time again: the checkout says it is taken; completing anyway
  // leaves the database row for row as it was.
  auto c2 = e_->create(R"({"line_items":[{"item":{"id":"CUT"},"quantity":1}],"buyer":{"first_name":"Mia","email":"m@x.in"},"com.brevak.vendara.booking":{"start":")" +
                           start + "\"}}",
                       "http://localhost");
  ASSERT_TRUE(c2.ok());
  // A taken start is no error: the checkout is created and says what stands in its way, so the
  // agent can choose another time from it.
  EXPECT_EQ(codes(*c2)[0], "booking_unavailable");
  // A free time that someone else books while the order is being made:
  // the store refuses it at confirmation and nothing of this order stays.
  auto c3 = e_->create(R"({"line_items":[{"item":{"id":"CUT"},"quantity":1}],"buyer":{"first_name":"Mia","email":"m@x.in"}})",
                       "http://localhost");
  ASSERT_TRUE(c3.ok());
  // Taken after the first booking, so it is free at this moment and the update below makes the
  // checkout ready.
  std::string other = (*c3)["com.brevak.vendara.booking"]["free_starts"][0];
  std::string otherAt = base::ReplaceAll(other, "T", " ");
  std::string id3 = (*c3)["id"];
  const std::string body3 = std::string(R"({"line_items":[{"item":{"id":"CUT"},"quantity":1}],)") +
                            R"("com.brevak.vendara.booking":{"start":")" + other + "\"}}";
  auto u3 = e_->update(id3, body3, "http://localhost");
  ASSERT_TRUE(u3.ok());
  ASSERT_EQ((*u3)["status"], "ready_for_complete");
  // The trigger fires inside the completion's own insert, which places the rival booking after the
  // checkout was found ready and before the order is confirmed. No second thread is needed to hit
  // that gap. The WHEN clause limits it to orders of the ucp channel. As the rival's row belongs
  // to the same transaction, it goes with the rollback too.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("CREATE TRIGGER taken AFTER INSERT ON orders WHEN NEW.channel='ucp' BEGIN "
                          "INSERT INTO orders(customer_id, status, created, updated, book_day, book_at, book_min) "
                          "VALUES(NEW.customer_id, 'awaiting_payment', NEW.created, NEW.created, '" +
                          otherAt.substr(0, 10) + "', '" + otherAt + "', 45); END")
                  .ok());
  // Counted just before the attempt, as the first booking has already left an invoice.
  int64_t invoices = count("invoices");
  auto r3 = e_->complete(id3, "", "http://localhost");
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ((*r3)["status"], "incomplete");
  EXPECT_EQ((*r3)["messages"][0]["code"], "booking_unavailable");
  EXPECT_EQ((*r3)["messages"][0]["content"], "that time was just booked by someone else");
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM orders WHERE ucp_checkout=?", id3), 0);
  // Looks for order lines whose order is gone, which a rollback of only part of the work would
  // leave behind.
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM order_items WHERE order_id NOT IN (SELECT id FROM orders)"), 0);
  EXPECT_EQ(count("invoices"), invoices);
}

TEST_F(UcpTest, FailedCompletionRollsBackEverything) {
  // The stock equals the quantity ordered below, so a single unit sold in between is enough to
  // make the completion fail.
  Product tea = add("Green Tea", 12.5, 2, "TEA");
  auto c = e_->create(std::string(R"({"line_items":[{"item":{"id":"TEA"},"quantity":2}],)") + kBuyer +
                          R"(,"fulfillment":{"methods":[{"destinations":[{"address_locality":"Pune"}]}]}})",
                      "http://localhost");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ((*c)["status"], "ready_for_complete") << c->dump();
  // Taken after the checkout was created, so the comparison below covers the completion alone.
  std::string before = dump();
  // The bot sells one while the order is being made: after the view said
  // ready, before the confirmation takes the stock.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("CREATE TRIGGER sold AFTER INSERT ON orders WHEN NEW.channel='ucp' "
                          "BEGIN UPDATE products SET stock=1 WHERE sku='TEA'; END").ok());
  auto r = e_->complete((*c)["id"], "", "http://localhost");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["status"], "incomplete");
  ASSERT_FALSE((*r)["messages"].empty());
  EXPECT_EQ((*r)["messages"][0]["code"], "out_of_stock");
  EXPECT_EQ((*r)["messages"][0]["path"], "$.line_items");
  EXPECT_TRUE(std::string((*r)["messages"][0]["content"]).starts_with("not enough stock")) << r->dump();
  // The trigger must go before the retry, or it would take the stock away again.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("DROP TRIGGER sold").ok());
  // Sets the stock to its starting value directly, so the comparison of the dumps is about the
  // other traces an order could leave.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET stock=2 WHERE id=?", tea.ID).ok());
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(!fs::exists(tmp_.str() + "/invoices") || fs::is_empty(tmp_.str() + "/invoices"));
  // The session stays open: with the stock back it completes.
  auto again = e_->complete((*c)["id"], "", "http://localhost");
  EXPECT_EQ((*again)["status"], "completed");
}

TEST_F(UcpTest, CreateLimitsAndExpiry) {
  add("Green Tea", 12.5, 5, "TEA");
  const std::string good = R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}]})";
  std::string first;
  for (int i = 0; i < 30; i++) {
    // Even turns create a session, odd ones are refused for their empty body. The limit counts
    // attempts, so 15 good and 15 bad ones use it up.
    auto r = e_->create(i % 2 ? "{}" : good, "b");  // refused bodies count too
    if (i == 0) first = (*r)["id"];
  }
  auto r = e_->create(good, "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<UcpErr>()->Status, 429);
  EXPECT_EQ(r.error().message(), "too many checkouts, try again in a minute");
  clock_ += 60;
  EXPECT_TRUE(e_->create(good, "b").ok());
  // A session lives 6 hours, however often it is read.
  clock_ += 6 * 3600 - 60;
  EXPECT_TRUE(e_->get(first, "b").ok());
  clock_ += 1;
  auto gone = e_->get(first, "b");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().As<UcpErr>()->Status, 404);
  // At most 200 open.
  for (int i = 0; i < 200; i++) {
    // Steps past the limit of 30 a minute. The first step also makes the session created after the
    // earlier wait 21541 + 61 = 21602 seconds old, so it has expired and the count starts from
    // none. The seven steps add up to 427 seconds, so none of the 200 expires on the way.
    if (i % 30 == 0) clock_ += 61;
    ASSERT_TRUE(e_->create(good, "b").ok()) << i;
  }
  // Clears the rate limit, so that the refusal below can come from the number of open sessions
  // alone.
  clock_ += 61;
  r = e_->create(good, "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "too many open checkouts, try again later");
}

TEST_F(UcpTest, ApplyChecksAndKeepsSessionOnError) {
  add("Green Tea", 12.5, 5, "TEA");
  auto c = e_->create(std::string(R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],)") + kBuyer + "}", "b");
  ASSERT_TRUE(c.ok());
  std::string id = (*c)["id"];
  // Each body breaks one rule, and the path names the place. Fractions fail in decoding and are
  // reported as $. The quantity is checked before the product is looked up, as NOPE with 0 shows.
  // Two lines of one item are added up: 60 + 50 is more than 99, and the second line, which passes
  // the limit, gets the blame.
  struct {
    std::string body;
    std::string path;
  } bad[] = {
      {"", "$"},
      {R"({"line_items":[]})", "$.line_items"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":1.5}]})", "$"},
      {R"({"line_items":[{"item":{"id":"NOPE"},"quantity":0}]})", "$.line_items[0].quantity"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":60},{"item":{"id":"TEA"},"quantity":50}]})",
       "$.line_items[1].quantity"},
      {R"({"line_items":[{"item":{"id":"T#A"},"quantity":1}]})", "$.line_items[0].item.id"},
      {R"({"line_items":[{"item":{"id":"NOPE"},"quantity":1}]})", "$.line_items[0].item.id"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],"buyer":{"first_name":"a\nb"}})", "$.buyer.first_name"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],"buyer":{"email":"a@b"}})", "$.buyer.email"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],"buyer":{"phone_number":"12345"}})", "$.buyer.phone_number"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],"fulfillment":{"methods":[{"type":"pickup"}]}})",
       "$.fulfillment.methods[0].type"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],"fulfillment":{"methods":[{"destinations":[{"postal_code":"1"}]}]}})",
       "$.fulfillment.methods[0].destinations[0]"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],"fulfillment":{"methods":[{"groups":[{"selected_option_id":"slot_x"}]}]}})",
       "$.fulfillment.methods[0].groups[0].selected_option_id"},
      {R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],"com.brevak.vendara.booking":{"start":"21-11-2026 10:00"}})",
       "$['com.brevak.vendara.booking'].start"},
  };
  for (const auto& b : bad) {
    auto r = e_->update(id, b.body, "b");
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_EQ(r.error().As<UcpErr>()->Path, b.path) << b.body << ": " << r.error().message();
  }
  // Several of the bodies hold a valid item line next to the bad part. An update must therefore be
  // checked as a whole before any of it is stored.
  auto after = e_->get(id, "b");
  EXPECT_EQ((*after)["buyer"], (*c)["buyer"]);
  EXPECT_EQ((*after)["line_items"], (*c)["line_items"]);
  // Only line_items keeps the buyer; a buyer with only an email drops the rest.
  auto u = e_->update(id, R"({"line_items":[{"item":{"id":"TEA"},"quantity":60},{"item":{"id":"TEA"},"quantity":39}]})", "b");
  // 60 + 39 is exactly 99, the most allowed, and the two lines become one.
  EXPECT_EQ((*u)["line_items"][0]["quantity"], 99);
  EXPECT_EQ((*u)["buyer"]["first_name"], "Ana");
  // A buyer that is given replaces the old one as a whole; fields are not merged. The email is put
  // in lower case.
  u = e_->update(id, R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],"buyer":{"email":"X@Y.IN"}})", "b");
  EXPECT_EQ((*u)["buyer"].dump(), R"({"email":"x@y.in"})");
  // Session ids are compared with case, unlike emails.
  EXPECT_FALSE(e_->get(base::ToUpperAscii(id), "b").ok());
  // Cancel twice, then update: 409.
  EXPECT_EQ((*e_->cancel(id, "b"))["status"], "canceled");
  // Cancelling again gives the same answer, so a repeated request does no harm. Other changes to a
  // closed session are conflicts.
  EXPECT_EQ((*e_->cancel(id, "b"))["status"], "canceled");
  auto closed = e_->update(id, R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}]})", "b");
  EXPECT_EQ(closed.error().message(), "this checkout is canceled");
  EXPECT_EQ(e_->complete(id, "", "b").error().As<UcpErr>()->Status, 409);
}

// The fault file system fails the Nth write or sync of a completion, once
// or from then on (a dying disk), for every N a completion reaches; after
// each attempt the file is opened again, as by a restarted shop. Each
// completion leaves its order wholly placed (order, line, stock, invoice)
// or wholly absent.
TEST_F(UcpTest, FaultAtEveryWriteLeavesOrderWholeOrAbsent) {
  // The file system must be registered with SQLite before open() can ask for it by name.
  ASSERT_TRUE(faultvfs::Register());
  const std::string body = std::string(R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],)") + kBuyer +
                           R"(,"fulfillment":{"methods":[{"destinations":[{"address_locality":"Pune"}]}]}})";
  for (bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "failing from the Nth on" : "failing the Nth only");
    // The endpoint goes first because it holds the store as well; the files are removed once both
    // are released.
    e_.reset();
    s_.reset();
    // The log and its index belong to the database file. Left behind, they would be matched with
    // the new file of the same name.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(tmp_.str() + "/vendara.db" + suffix);
    open(faultvfs::kName);
    // Each attempt may sell one unit, and there are at most 79, so the stock cannot run out and be
    // mistaken for a fault.
    add("Green Tea", 12.5, 500, "TEA");
    bool sawSuccess = false;
    // N grows until a completion runs through without reaching the Nth write. That attempt shows
    // that all the earlier ones have been covered, and the bound of 80 stops a loop that would not
    // get there.
    for (int n = 1; n < 80 && !sawSuccess; n++) {
      auto c = e_->create(body, "b");
      ASSERT_TRUE(c.ok());
      const int64_t ordersBefore = count("orders");
      const int64_t stockBefore = *shop::StorePeer::DB(*s_).QueryInt("SELECT stock FROM products WHERE sku='TEA'");
      // Armed after the creation and the reads of the state before, so that N counts the
      // completion's writes alone.
      faultvfs::Arm(n, sticky);
      auto r = e_->complete((*c)["id"], "", "b");
      faultvfs::Disarm();
      const bool fired = faultvfs::Fired();
      const bool completed = r.ok() && (*r)["status"] == "completed";
      // The shop starts again on the file as the failure left it.
      e_.reset();
      (void)s_->Close();
      s_.reset();
      open(faultvfs::kName);
      Store& st = *s_;
      base::sqlite::Database& db = shop::StorePeer::DB(st);
      EXPECT_EQ(db.QueryText("PRAGMA integrity_check").value_or("?"), "ok") << n;
      const int64_t orders = count("orders");
      const int64_t stock = *db.QueryInt("SELECT stock FROM products WHERE sku='TEA'");
      // A success that was reported must have survived the restart. After a failure the order may
      // be there too, since the fault can hit once the order is already durable; then the answer
      // is an error and the order still whole.
      if (completed) {
        EXPECT_EQ(orders, ordersBefore + 1) << n;
        EXPECT_EQ(stock, stockBefore - 1) << n;
      } else {
        EXPECT_TRUE(orders == ordersBefore || orders == ordersBefore + 1) << n;
      }
      // Whatever the answer was, what the file holds is whole.
      EXPECT_EQ(stockBefore - stock, orders - ordersBefore) << n;
      // Each order has one line and one invoice, so all three counts must agree over all attempts
      // so far, not just for the last one.
      EXPECT_EQ(count("invoices"), orders) << n;
      EXPECT_EQ(count("order_items"), orders) << n;
      EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM orders WHERE status<>'awaiting_payment'"), 0) << n;
      EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM orders WHERE ucp_checkout=''"), 0) << n;
      if (!fired) sawSuccess = true;
    }
    // Without this the loop could end at its bound with writes left untested.
    EXPECT_TRUE(sawSuccess);
  }
}

// A full disk (the file cannot grow, as with ENOSPC): a completion answers
// the failure that stopped it, never a later error it caused, leaves no
// order, and the shop's log says what failed, once per kind of failure
// however often it repeats.
TEST_F(UcpTest, DiskFullIsReportedAndLogged) {
  ASSERT_TRUE(faultvfs::Register());
  e_.reset();
  s_.reset();
  fs::remove(tmp_.str() + "/vendara.db");
  open(faultvfs::kName);
  // Added while the disk still has room, since the product must be stored for the checkouts below.
  add("Green Tea", 12.5, 50, "TEA");
  // The completions run on the server's side, so a log line may arrive from another thread than
  // the one that reads the list.
  std::mutex mu;
  std::vector<std::string> logged;
  // Without the prefix a line is the bare message, which the checks below compare from its first
  // character.
  base::SetLogPrefix(false);
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    logged.emplace_back(line);
  });
  const std::string body = std::string(R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}],)") + kBuyer +
                           R"(,"fulfillment":{"methods":[{"destinations":[{"address_locality":"Pune"}]}]}})";
  // Fill the log file's room so that the next write must grow a file.
  (void)shop::StorePeer::DB(*s_).ExecScript("PRAGMA wal_checkpoint(TRUNCATE);");
  faultvfs::DiskFull(true);
  serve();
  for (int i = 0; i < 5; i++) {
    // Creating a checkout succeeds on the full disk, so it does not depend on a database write.
    // The failure comes with the completion.
    auto c = e_->create(body, "b");
    ASSERT_TRUE(c.ok());
    Answer a = call("POST", "/ucp/checkout-sessions/" + std::string((*c)["id"]) + "/complete");
    EXPECT_EQ(a.status, 500) << i << ": " << a.raw;
    EXPECT_EQ(a.body["messages"][0]["code"], "internal_error") << i;
    // The same text is expected in all five rounds: the first cause, not an error from the
    // rollback or from a statement after it.
    EXPECT_EQ(a.body["messages"][0]["content"], "database or disk is full") << i;
  }
  ASSERT_TRUE(faultvfs::Fired());
  faultvfs::DiskFull(false);
  // The sink refers to the mutex and the list of this test, so it must be removed before they go
  // out of scope.
  base::SetLogSink(nullptr);
  base::SetLogPrefix(true);
  EXPECT_EQ(count("orders"), 0);
  EXPECT_EQ(count("invoices"), 0);
  ASSERT_FALSE(logged.empty());
  // A set drops repeats, so equal sizes mean that no line was logged twice in five failing rounds.
  // More than one line is allowed, for failures of different kinds.
  std::set<std::string> distinct(logged.begin(), logged.end());
  EXPECT_EQ(distinct.size(), logged.size()) << "a repeated failure is logged once";
  for (const std::string& l : logged) EXPECT_EQ(l.rfind("store: database or disk is full (", 0), 0u) << l;
  // With room again the same completion goes through.
  auto c = e_->create(body, "b");
  // Uses the same endpoint and store as the failures, with no reopening: the full disk has left
  // neither of them unusable.
  auto r = e_->complete((*c)["id"], "", "b");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["status"], "completed");
}

TEST_F(UcpTest, McpBinding) {
  add("Green Tea", 12.5, 5, "TEA");
  serve();
  auto rpc = [&](const std::string& body) { return call("POST", "/ucp/mcp", body); };
  // A batch is not supported. The answer has a null id, because no single request can be named.
  Answer a = rpc(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"]["code"], -32700);
  EXPECT_TRUE(a.body["id"].is_null());
  a = rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.raw, "");
  // A null id is treated like a missing one: the message is a notification and gets no answer, not
  // even an error for its unknown method.
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":null,"method":"x"})").status, 202);
  a = rpc(R"({"jsonrpc":"2.0","id":"abc","method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(a.body["id"], "abc");
  EXPECT_EQ(a.body["result"]["protocolVersion"], "2025-06-18");
  // A protocol version the endpoint does not speak is no error. It answers with its own, and the
  // client decides whether to go on; the version in the call above was known and came back
  // unchanged.
  a = rpc(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(a.body["id"], 7);
  EXPECT_EQ(a.body["result"]["protocolVersion"], "2025-11-25");
  a = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(a.body["result"]["tools"].size(), 7u);
  EXPECT_EQ(a.body["result"]["tools"][6]["name"], "get_order");
  a = rpc(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})");
  EXPECT_EQ(a.body["error"]["message"], "method not found: resources/list");
  // An argument of the wrong type is an error of the protocol. An unknown id of the right type, as
  // in the next call, is a failed tool result instead, which an agent can read and act on.
  a = rpc(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_checkout","arguments":{"id":5}}})");
  EXPECT_EQ(a.body["error"]["code"], -32602);
  a = rpc(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_checkout","arguments":{"id":"chk_x"}}})");
  EXPECT_TRUE(a.body["result"]["isError"]);
  EXPECT_EQ(a.body["result"]["structuredContent"]["messages"][0]["severity"], "unrecoverable");
  a = rpc(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search_catalog"}})");
  // Arguments may be left out altogether; the search then covers the whole catalogue of one
  // product.
  EXPECT_EQ(a.body["result"]["structuredContent"]["pagination"]["total_count"], 1);
  // The text content carries the same JSON as the structured part, for clients that read text
  // alone.
  EXPECT_EQ(base::Parse(std::string(a.body["result"]["content"][0]["text"])).value(),
            a.body["result"]["structuredContent"]);
  // Each of these is refused for its empty checkout and still counts, as over REST. The next one
  // meets the limit, which comes as a JSON-RPC error and not as a tool result.
  for (int i = 0; i < 30; i++)
    rpc(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"create_checkout","arguments":{"checkout":{}}}})");
  a = rpc(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"create_checkout","arguments":{"checkout":{}}}})");
  EXPECT_EQ(a.body["error"]["code"], -32000);
  EXPECT_EQ(a.body["error"]["message"], "too many checkouts, try again in a minute");
  // 70000 letters are more than the 65536 bytes allowed. The refusal keeps the JSON-RPC form.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")" + std::string(70000, 'x') + "\"}";
  a = rpc(big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body["error"]["code"], -32600);
}

// The MCP binding answers with the id as the client wrote it, byte for
// byte, whatever JSON value it is.
TEST_F(UcpTest, McpIdsComeBackAsTheyWereSent) {
  add("Green Tea", 12.5, 5, "TEA");
  serve();
  // Values that change when parsed and written again: the long number would lose digits, 1e2 could
  // turn into 100, -0 could lose its sign, 2.50 its last digit and the object its blanks. The id
  // must be copied from the request's text.
  for (const std::string& id : std::vector<std::string>{"123456789012345678901234567890", "1e2", "-0", R"("x")",
                                                        R"({"a":1})", R"({"b": [1, 2.50]})"}) {
    SCOPED_TRACE(id);
    Answer ping = call("POST", "/ucp/mcp", R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    EXPECT_EQ(ping.status, 200);
    // Compared as raw text with the final line break, since a comparison of parsed JSON would hide
    // such changes.
    EXPECT_EQ(ping.raw, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" "\n");
    Answer nope = call("POST", "/ucp/mcp", R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"resources/list"})");
    EXPECT_EQ(nope.raw, R"({"jsonrpc":"2.0","id":)" + id +
                            R"(,"error":{"code":-32601,"message":"method not found: resources/list"}})" "\n");
    Answer found = call("POST", "/ucp/mcp",
                        R"({"jsonrpc":"2.0","id":)" + id +
                            R"(,"method":"tools/call","params":{"name":"search_catalog","arguments":{"catalog":{"query":"tea"}}}})");
    // Checks the start of the answer alone, as the rest holds the search result. The order of the
    // keys is part of it.
    EXPECT_EQ(found.raw.rfind(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"structuredContent":)", 0), 0u)
        << found.raw;
    EXPECT_EQ(found.body["result"]["structuredContent"]["pagination"]["total_count"], 1);
  }
}

// Every photo address the endpoint writes is served by the console's photo
// route, also for a SKU outside ASCII.
TEST(UcpCompose, PhotoAddressesAreServed) {
  vendara_test::TempDir tmp;
  auto s = OpenTestStore(tmp.str() + "/vendara.db");
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Set("ucp_enabled", "on"));
  ASSERT_FALSE((*s)->Set("shop_name", "Demo Shop"));
  const std::string png = formats::samples::Png(4, 4);
  fs::create_directories(tmp.str() + "/images");
  // The first SKU has a letter of two bytes in UTF-8, the second a blank. Both must be escaped in
  // an address and found again as a file name.
  for (const std::string sku : {"CAF\xc3\x89-1", "Tea 01"}) {
    Product p;
    p.Name = "Item " + sku;
    p.SKU = sku;
    p.Price = 1;
    p.Stock = 3;
    p.Kind = "product";
    ASSERT_FALSE((*s)->UpsertProduct(p));
    // Written in binary mode, so that the bytes served can be compared with png. The temporary
    // stream closes the file at the end of the statement.
    std::ofstream(tmp.str() + "/images/" + sku + ".png", std::ios::binary) << png;
  }
  auto bot = std::make_shared<Bot>();
  bot->S = *s;
  // Takes the whole console's routes rather than the endpoint's alone, because the photo addresses
  // lead to a route outside the endpoint.
  auto router = app::webRoutes(app::WebParts{*s, bot, nullptr, nullptr, tmp.str()});
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  httptest::ServeLocal(*router, &server, &url);
  base::HttpClient http;
  Answer a = httptest::Fetch(http, httptest::Req("POST", url + "/ucp/catalog/search", "{}", "application/json"));
  ASSERT_EQ(a.status, 200) << a.raw;
  std::vector<std::string> photos;
  for (const Json& p : a.body["products"]) photos.push_back(p["media"][0]["url"]);
  // Here the letter is written as a JSON escape, while the product was stored with its UTF-8
  // bytes; both must name the same product.
  a = httptest::Fetch(http, httptest::Req("POST", url + "/ucp/checkout-sessions",
                                          R"({"line_items":[{"item":{"id":"CAF\u00c9-1"},"quantity":1}]})",
                                          "application/json"));
  ASSERT_EQ(a.status, 200) << a.raw;
  photos.push_back(a.body["line_items"][0]["item"]["image_url"]);
  // Two addresses from the search and one from the checkout's line item.
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[2], url + "/products/CAF%C3%89-1/photo");
  // Each address is fetched as it was given, with nothing added, so it must be complete and reach
  // this server.
  for (const std::string& photo : photos) {
    Answer got = httptest::Fetch(http, httptest::Req("GET", photo));
    EXPECT_EQ(got.status, 200) << photo;
    EXPECT_EQ(got.raw, png) << photo;
  }
  server->Stop();
}

TEST(UcpCompose, StartOverEmptiesCheckoutSessions) {
  vendara_test::TempDir tmp;
  auto s = OpenTestStore(tmp.str() + "/vendara.db");
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Set("ucp_enabled", "on"));
  ASSERT_FALSE((*s)->Set("shop_name", "Demo Shop"));
  Product p;
  p.Name = "Tea";
  p.SKU = "TEA";
  p.Price = 1;
  p.Stock = 3;
  p.Kind = "product";
  ASSERT_FALSE((*s)->UpsertProduct(p));
  auto bot = std::make_shared<Bot>();
  bot->S = *s;
  // The endpoint and the console's start-over form come from one set of routes, so the form can
  // reach the sessions.
  app::WebParts parts{*s, bot, nullptr, nullptr, tmp.str()};
  auto router = app::webRoutes(parts);
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  httptest::ServeLocal(*router, &server, &url);
  base::HttpClient http;
  Answer a = httptest::Fetch(http, httptest::Req("POST", url + "/ucp/checkout-sessions",
                                                 R"({"line_items":[{"item":{"id":"TEA"},"quantity":1}]})",
                                                 "application/json"));
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.body["id"];
  // Shows that the session can be read before the clear, so the 404 at the end is due to the
  // clear.
  EXPECT_EQ(httptest::Fetch(http, httptest::Req("GET", url + "/ucp/checkout-sessions/" + id)).status, 200);
  // The form must repeat the shop's name. The plus sign is a blank in this encoding, so the text
  // matches the Demo Shop set above.
  a = httptest::Fetch(http, httptest::Req("POST", url + "/start-over/clear", "confirm=Demo+Shop",
                                          "application/x-www-form-urlencoded"));
  // The form answers with a redirect to the console's pages; what matters
  // here is what the clear did to the sessions.
  EXPECT_EQ(httptest::Fetch(http, httptest::Req("GET", url + "/ucp/checkout-sessions/" + id)).status, 404);
  server->Stop();
}

}  // namespace
}  // namespace shop::ucp
