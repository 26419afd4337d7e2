// Real clients against the commerce endpoint on 127.0.0.1: a REST client
// in Python's standard library and the official MCP TypeScript SDK (from
// tests/peers, installed by scripts/install-npm.sh), each running a whole
// checkout to an order.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "base/os/env.h"
#include "shop/bot/actions.h"
#include "shop/bot/templates.h"
#include "shop/store/db.h"
#include "shop/ucp/ucp.h"
#include "tests/common/http_helpers.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop::ucp {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The REST client both Python checkouts share: one call, its status and JSON.
const char* kPythonClient = R"py(
import json, sys, urllib.request, urllib.error
base = sys.argv[1]
def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())
)py";

// Runs after kPythonClient in the same script file, so it uses that part's call, base, sys and
// json. Each step takes its ids from the answer before it: the item from the search, the slot and
// session id from the new checkout, the order id from the completion. The PUT repeats line_items
// along with buyer and delivery. A failed assert or a missing key ends Python with a non-zero
// status, which run() reports. Stdout must carry the one JSON object and nothing else, because
// run() parses the whole output.
const char* kPython = R"py(
out = {}
_, prof = call("GET", "/.well-known/ucp")
rest = prof["ucp"]["services"]["dev.ucp.shopping"][0]["endpoint"]
assert rest == base + "/ucp", rest
_, found = call("POST", "/ucp/catalog/search", {"query": "tea"})
item = found["products"][0]["id"]
_, chk = call("POST", "/ucp/checkout-sessions", {"line_items": [{"item": {"id": item}, "quantity": 2}]})
out["created"] = chk["status"]
slot = chk["fulfillment"]["methods"][0]["groups"][0]["options"][0]["id"]
_, chk = call("PUT", "/ucp/checkout-sessions/" + chk["id"], {
    "line_items": [{"item": {"id": item}, "quantity": 2}],
    "buyer": {"first_name": "Ana", "email": "ana@example.com"},
    "fulfillment": {"methods": [{"type": "shipping", "destinations": [{"street_address": "1 Main St"}],
                                  "groups": [{"selected_option_id": slot}]}]}})
out["updated"] = chk["status"]
_, chk = call("POST", "/ucp/checkout-sessions/" + chk["id"] + "/complete", {})
out["completed"] = chk["status"]
oid = chk["order"]["id"]
status, order = call("GET", "/ucp/orders/" + oid + "?email=ANA%40EXAMPLE.COM")
out["lookup"] = status
out["order_total"] = order["totals"][1]["amount"]
status, _ = call("GET", "/ucp/orders/" + oid + "?email=eve%40example.com")
out["wrong_proof"] = status
print(json.dumps(out))
)py";

// A services shop: the agent picks one of the offered start times.
const char* kPythonBooking = R"py(
out = {}
_, found = call("POST", "/ucp/catalog/search", {"query": "haircut"})
item = found["products"][0]["id"]
out["kind"] = found["products"][0]["metadata"]["com.brevak.vendara"]["kind"]
line = [{"item": {"id": item}, "quantity": 1}]
_, chk = call("POST", "/ucp/checkout-sessions", {"line_items": line})
out["created"] = chk["status"]
out["created_codes"] = [m["code"] for m in chk["messages"]]
out["delivery"] = "fulfillment" in chk
start = chk["com.brevak.vendara.booking"]["free_starts"][0]
out["start"] = start
cid = chk["id"]
_, chk = call("PUT", "/ucp/checkout-sessions/" + cid, {
    "line_items": line,
    "buyer": {"first_name": "Ravi", "email": "Ravi@Example.com"},
    "com.brevak.vendara.booking": {"start": start}})
out["updated"] = chk["status"]
out["booked"] = chk["com.brevak.vendara.booking"].get("start")
_, chk = call("POST", "/ucp/checkout-sessions/" + cid + "/complete", {})
out["completed"] = chk["status"]
oid = chk["order"]["id"]
out["order_id"] = oid
status, order = call("GET", "/ucp/orders/" + oid + "?email=RAVI%40example.COM")
out["lookup"] = status
out["booking_label"] = order["com.brevak.vendara.order"]["booking"]
out["lookup_by_checkout"] = call("GET", "/ucp/orders/" + oid + "?checkout_id=" + cid)[0]
out["wrong_proof"] = call("GET", "/ucp/orders/" + oid + "?email=eve%40example.com")[0]
_, again = call("POST", "/ucp/checkout-sessions", {"line_items": line})
out["offered_again"] = start in again["com.brevak.vendara.booking"]["free_starts"]
print(json.dumps(out))
)py";

// The script lies in the temporary directory, where require would not find the SDK by name, so the
// modules path comes in as the first argument. The inner call helper turns an isError result into
// an exception and so stops the checkout at the first refused step. The lookup of chk_none goes
// through client.callTool directly, since there the error is the expected answer. Stdout holds the
// result JSON alone; a failure goes to stderr with exit status 1.
const char* kNode = R"js(
const [modules, url] = process.argv.slice(2);
const { Client } = require(modules + '/@modelcontextprotocol/sdk/dist/cjs/client/index.js');
const { StreamableHTTPClientTransport } = require(modules + '/@modelcontextprotocol/sdk/dist/cjs/client/streamableHttp.js');
(async () => {
  const client = new Client({ name: 'peer', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  const out = { server: client.getServerVersion() };
  const tools = await client.listTools();
  out.tools = tools.tools.map((t) => t.name);
  out.schemas = tools.tools.every((t) => t.inputSchema && t.inputSchema.type === 'object');
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    if (r.isError) throw new Error(name + ': ' + JSON.stringify(r.structuredContent));
    return r.structuredContent;
  };
  const found = await call('search_catalog', { catalog: { query: 'tea' } });
  const item = found.products[0].id;
  let chk = await call('create_checkout', { checkout: { line_items: [{ item: { id: item }, quantity: 1 }] } });
  const slot = chk.fulfillment.methods[0].groups[0].options[0].id;
  chk = await call('update_checkout', { id: chk.id, checkout: {
    line_items: [{ item: { id: item }, quantity: 1 }],
    buyer: { first_name: 'Ravi', phone_number: '+91 90000 11111' },
    fulfillment: { methods: [{ destinations: [{ address_locality: 'Pune' }], groups: [{ selected_option_id: slot }] }] } } });
  out.updated = chk.status;
  chk = await call('complete_checkout', { id: chk.id });
  out.completed = chk.status;
  const order = await call('get_order', { id: chk.order.id, buyer: { phone_number: '919000011111' } });
  out.order = order.id === chk.order.id;
  const missing = await client.callTool({ name: 'get_checkout', arguments: { id: 'chk_none' } });
  out.missing = missing.isError;
  await client.close();
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { process.stderr.write(String(e && e.stack || e)); process.exit(1); });
)js";

// One shop with one product, one delivery slot and a live listener, ready before the test body
// starts. The clients are separate processes that know just the address in url_, so what they did
// is checked from their printed JSON and from the store behind s_.
class UcpPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenTestStore(tmp_.str() + "/vendara.db");
    ASSERT_TRUE(s.ok());
    s_ = *s;
    ASSERT_FALSE(s_->Set("ucp_enabled", "on"));
    ASSERT_FALSE(s_->Set("shop_name", "Demo Shop"));
    Product p;
    p.Name = "Green Tea";
    p.SKU = "TEA";
    p.Price = 12.5;
    p.Stock = 10;
    p.Kind = "product";
    ASSERT_FALSE(s_->UpsertProduct(p));
    // The goods checkouts pick options[0] of the first delivery group, so at least one slot with
    // room must exist before the script runs.
    ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO slots(label, capacity, used) VALUES ('Sat 10-12', 5, 0)").ok());
    Deps d;
    d.S = s_;
    d.Keys = [](std::string_view t) { return keySet(t); };
    // The lambda holds its own reference to the store, so rendering the payment text does not
    // depend on s_ still being set.
    d.PayText = [s = s_](const Order& o) { return render("pay", payDetails(*s, o)); };
    e_ = std::make_shared<Endpoint>(d);
    ASSERT_FALSE(Endpoint::Routes(e_, router_));
    httptest::ServeLocal(router_, &server_, &url_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // Runs one client to its end and returns the JSON it printed. The checks are EXPECT, as a
  // function that returns a value cannot use ASSERT. They also let the test go on, so a bad exit
  // status is shown together with the output that explains it.
  Json run(const std::string& cmd) {
    testshell::ShellResult r = testshell::RunShell(cmd, testshell::ErrStream::kInherited);
    EXPECT_EQ(r.status, 0) << r.output;
    auto parsed = base::Parse(r.output);
    EXPECT_TRUE(parsed.ok()) << r.output;
    // A failed parse yields a default value instead of dereferencing an error; the caller's
    // comparisons then fail one by one.
    return parsed.ok() ? *parsed : Json();
  }
  vendara_test::TempDir tmp_;
  std::shared_ptr<Store> s_;
  std::shared_ptr<Endpoint> e_;
  base::Router router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string url_;
};

TEST_F(UcpPeers, PythonRestClientRunsACheckout) {
  std::string script = tmp_.str() + "/peer.py";
  // The shared client comes first in the joined text, because the checkout part calls its function
  // at top level.
  ASSERT_FALSE(base::Env::Default()->WriteFile(script, std::string(kPythonClient) + kPython));
  Json out = run("/usr/bin/python3 '" + script + "' '" + url_ + "'");
  EXPECT_EQ(out["created"], "incomplete");
  EXPECT_EQ(out["updated"], "ready_for_complete");
  EXPECT_EQ(out["completed"], "completed");
  EXPECT_EQ(out["lookup"], 200);
  // Two units at 12.50 are 25.00, sent in minor units as 2500.
  EXPECT_EQ(out["order_total"], 2500);
  // A foreign email gets 404 rather than a refusal, so the answer does not tell whether the order
  // exists.
  EXPECT_EQ(out["wrong_proof"], 404);
  // The stock started at 10 and the order took 2.
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT stock FROM products WHERE sku='TEA'"), 8);
}

TEST_F(UcpPeers, PythonRestClientBooksAService) {
  // The shop is switched to services before the product is added and the client starts, so the
  // checkout asks for a time instead of a delivery.
  ASSERT_FALSE(s_->Set("sells", "services"));
  Product cut;
  cut.Name = "Haircut";
  cut.SKU = "CUT";
  cut.Price = 300;
  cut.Kind = "service";
  cut.Minutes = 45;
  ASSERT_FALSE(s_->UpsertProduct(cut));
  std::string script = tmp_.str() + "/booking.py";
  ASSERT_FALSE(base::Env::Default()->WriteFile(script, std::string(kPythonClient) + kPythonBooking));
  Json out = run("/usr/bin/python3 '" + script + "' '" + url_ + "'");
  EXPECT_EQ(out["kind"], "service");
  EXPECT_EQ(out["created"], "incomplete");
  // Arrays compare in order, so this pins the sequence as well as the set: name, contact, then the
  // booking. No address or delivery option is asked for.
  EXPECT_EQ(out["created_codes"], Json::array({"buyer_name_required", "buyer_contact_required", "booking_required"}));
  EXPECT_EQ(out["delivery"], false);
  EXPECT_EQ(out["updated"], "ready_for_complete");
  EXPECT_EQ(out["booked"], out["start"]);
  EXPECT_EQ(out["completed"], "completed");
  EXPECT_EQ(out["lookup"], 200);
  EXPECT_EQ(out["lookup_by_checkout"], 200);
  EXPECT_EQ(out["wrong_proof"], 404);
  // The script opens a second checkout after completing the first; the start it booked must be
  // gone from the new list of free times.
  EXPECT_EQ(out["offered_again"], false);
  // Checked before std::stoll, which throws on text that is no number.
  ASSERT_TRUE(out["order_id"].is_string());
  // The booking is the shop's own: on the order, in the calendar's terms.
  auto o = s_->Order(std::stoll(std::string(out["order_id"])));
  ASSERT_TRUE(o.ok() && o->has_value());
  std::string start = out["start"];
  // The endpoint writes a start with a T between day and time, the order with a blank. Position 10
  // is that separator: 2030-05-04T10:00 becomes 2030-05-04 10:00.
  EXPECT_EQ((*o)->BookAt, start.replace(10, 1, " "));
  EXPECT_EQ((*o)->BookMin, 45);
  EXPECT_EQ((*o)->Channel, "ucp");
  EXPECT_EQ((*o)->Status, "awaiting_payment");
  EXPECT_EQ((*o)->Customer.Phone, "ucp:ravi@example.com");
  EXPECT_EQ(out["booking_label"], (*o)->SlotLabel);
  EXPECT_FALSE((*o)->SlotLabel.empty());
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(UcpPeers, McpSdkClientRunsACheckout) {
  // VENDARA_SOURCE_DIR comes from the build, so the modules are found whatever directory the test
  // runs in. Where they or node are absent the test is skipped, not failed.
  fs::path modules = fs::path(VENDARA_SOURCE_DIR) / "tests" / "peers" / "node_modules";
  if (!fs::exists(modules / "@modelcontextprotocol" / "sdk") || !fs::exists("/usr/bin/node"))
    GTEST_SKIP() << "node or the npm test peers are missing";
  std::string script = tmp_.str() + "/peer.js";
  ASSERT_FALSE(base::Env::Default()->WriteFile(script, kNode));
  // The arguments follow the order in which the script reads them: modules directory, then
  // endpoint address. The client is given the MCP address itself and does not look it up in the
  // profile.
  Json out = run("/usr/bin/node '" + script + "' '" + modules.string() + "' '" + url_ + "/ucp/mcp'");
  EXPECT_EQ(out["server"]["name"], "vendara-ucp");
  // The order of the tools is part of the check, as the arrays are compared element by element.
  EXPECT_EQ(out["tools"], Json::array({"search_catalog", "create_checkout", "get_checkout", "update_checkout",
                                       "complete_checkout", "cancel_checkout", "get_order"}));
  EXPECT_EQ(out["schemas"], true);
  EXPECT_EQ(out["updated"], "ready_for_complete");
  EXPECT_EQ(out["completed"], "completed");
  // The script looked the order up with 919000011111 after ordering with +91 90000 11111, so this
  // holds only if both spellings count as the same phone.
  EXPECT_EQ(out["order"], true);
  EXPECT_EQ(out["missing"], true);
  // Read from the database, so that the client's own report of a completed order is confirmed by a
  // row.
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM orders WHERE channel='ucp' AND status='awaiting_payment'"), 1);
}

}  // namespace
}  // namespace shop::ucp
