// The orders page through the whole web application's router on a real
// listener: the page and its escaping, status moves with their customer
// messages (web chat and the real WhatsApp client stand-in, through the
// real send guard), receipts, replies, delivery addresses, booked times and
// the orders export download.
#include "shop/console/orders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/os/env.h"
#include "base/strings.h"
#include "shop/channels/whatsapp.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "shop/store/types.h"
#include "tests/common/wait.h"
#include "tests/shop/channels/whatsapp_fixture.h"
#include "tests/shop/console/shop_rig.h"
#include "tests/shop/store/store_peer.h"

namespace shop::console {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// "YYYY-MM-DD" of the Monday after the rig's present.
std::string futureMonday() { return "2026-03-09"; }

// Googletest builds a new fixture for each test, so each starts with its own rig and store. Tests
// may therefore count on the first order they place getting id 1042, and no test sees another's
// stock, messages or files.
class OrdersPage : public ::testing::Test {
 protected:
  // Returns the row as the store lists it after the save, because AddItem needs the stored product
  // and not the local one built here. The lookup is by name, so a test must give its products
  // different names. If the row is not found, the test is marked failed and the unsaved product
  // comes back.
  Product product(const std::string& name, double price, int64_t stock, const std::string& kind = "product",
                  int64_t minutes = 0) {
    Product p;
    p.Name = name;
    p.Price = price;
    p.Stock = stock;
    p.Kind = kind;
    p.Minutes = minutes;
    // Store writes return an error that tests true when something went wrong, so EXPECT_FALSE
    // means the write succeeded. The same holds for the file calls below.
    EXPECT_FALSE(rig.store->UpsertProduct(p));
    auto all = rig.store->Products();
    for (const Product& q : all.ok() ? *all : std::vector<Product>{}) {
      if (q.Name == name) return q;
    }
    ADD_FAILURE() << "no product " << name;
    return p;
  }
  // Writes the row straight into the table, with room for 5 and none used, then finds its id by
  // label. Labels must be unique within a test, or the lookup could return an earlier slot.
  int64_t slot(const std::string& label) {
    EXPECT_TRUE(shop::StorePeer::DB(*rig.store).Exec("INSERT INTO slots(label, capacity, used) VALUES (?,5,0)", label).ok());
    return *shop::StorePeer::DB(*rig.store).QueryInt("SELECT id FROM slots WHERE label=?", label);
  }
  // A confirmed order of `c` (awaiting payment); booked at `at` when given.
  int64_t place(const Customer& c, const std::vector<std::pair<Product, int64_t>>& lines, int64_t slotID = 0,
                const std::string& at = "") {
    // The cart belongs to the customer and becomes the order itself: the id read here is the one
    // returned. Once it is confirmed, another call for the same customer gives a separate order,
    // which several tests rely on.
    auto cart = rig.store->EnsureCart(c.ID);
    EXPECT_TRUE(cart.ok() && *cart);
    const int64_t id = (*cart)->ID;
    for (const auto& [p, q] : lines) EXPECT_FALSE(rig.store->AddItem(id, p, q));
    if (slotID) {
      EXPECT_FALSE(rig.store->SetSlot(id, slotID));
    }
    // The 30 equals the Minutes of the Haircut service that the booking tests create; a service of
    // another length would need this changed too.
    if (!at.empty()) SetBookAt(*rig.store, id, at, 30);
    // The order is read again here, after its items, slot and booking are stored, because the cart
    // fetched above predates them.
    auto inv = rig.store->Confirm(order(id));
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    return id;
  }
  // On a failed read the test is marked failed and an empty Order is returned, so a caller's field
  // checks fail in turn instead of dereferencing nothing.
  Order order(int64_t id) {
    auto o = rig.store->Order(id);
    EXPECT_TRUE(o.ok() && *o);
    return o.ok() && *o ? **o : Order{};
  }
  std::string page() {
    base::HttpResponse r = rig.Get("/orders");
    EXPECT_EQ(r.Status, 200) << r.Body;
    return r.Body;
  }
  // The card of order `id` on the page.
  std::string card(int64_t id) {
    // Cuts the page from the order's id attribute to the next closing section tag. The closing
    // quote in the search matters: without it order 104 would match order-1042, and the time
    // field's id order-1042-at would match too. An order with no card gives an empty string.
    const std::string html = page();
    size_t at = html.find("id=\"order-" + std::to_string(id) + "\"");
    if (at == std::string::npos) return "";
    return html.substr(at, html.find("</section>", at) - at);
  }
  // Posts the form a status button would send and returns the feedback line shown to the owner.
  // The value goes in unescaped, which works because status names are plain lowercase words with
  // underscores.
  std::string status(int64_t id, const std::string& to) {
    return rig.Post("/orders/" + std::to_string(id) + "/status", "to=" + to, "/orders");
  }

  console_test::ShopRig rig;
};

TEST_F(OrdersPage, ShowsEachOrderWithItsLinesTotalsAndForms) {
  EXPECT_THAT(page(), HasSubstr("<div class=\"card\">No orders yet.</div>"));

  Customer asha = rig.webCustomer("asha", "Asha");
  Product honey = product("Honey", 250, 10);
  Product tea = product("Tea", 12.5, 10);
  // Two of 250 make 500.00 and three of 12.50 make 37.50, hence the total of 537.50 expected
  // below. The fractional price checks that two decimals are kept.
  const int64_t id = place(asha, {{honey, 2}, {tea, 3}}, slot("Sat 10-12"));
  // Asserted, not just expected, because the literals below spell out 1042 in titles, form actions
  // and the invoice number.
  ASSERT_EQ(id, 1042);

  const std::string html = page();
  for (const std::string& want : {
           std::string("<h1>Orders</h1>"),
           "Also in <code class=\"path\">" + rig.dir.str("orders.csv") + "</code> (opens in Excel), kept up to date.",
           std::string("<a id=\"orders-csv\" href=\"/orders.csv\">Download</a>"),
           std::string("aria-current=\"page\">Orders</a>"),
       }) {
    EXPECT_THAT(html, HasSubstr(want));
  }
  // These texts are looked for in the card alone, so nothing in the page's navigation or in
  // another card can satisfy them.
  const std::string c = card(id);
  for (const char* want : {
           "<b>Order 1042</b> <span class=\"pill\">Waiting for payment</span>",
           "Asha web:asha (web) - ",
           " - delivery Sat 10-12</small>",
           "<th>Item</th><th class=\"num\">Qty</th><th class=\"num\">Unit</th><th class=\"num\">Amount</th>",
           "<td>Honey</td><td class=\"num\">2</td><td class=\"num\">250.00</td><td class=\"num\">500.00</td>",
           "<td>Tea</td><td class=\"num\">3</td><td class=\"num\">12.50</td><td class=\"num\">37.50</td>",
           "<th>Total</th><td colspan=\"2\"><small>INV-1042 unpaid</small></td><td class=\"num\"><b>INR 537.50</b>",
           "action=\"/orders/1042/status\"",
           "action=\"/orders/1042/deliver\"", "name=\"deliver_to\" value=\"\" placeholder=\"No address yet\"",
           ">Save</button>", "action=\"/orders/1042/reply\"", "name=\"text\" placeholder=\"Reply to Asha\"",
           ">Send</button>",
       }) {
    EXPECT_THAT(c, HasSubstr(want));
  }
  // The optional parts must be absent here: the order came by web chat, is unpaid, has a delivery
  // slot but no booked time, and has no address to link to a map.
  EXPECT_THAT(c, Not(HasSubstr("From an AI agent (UCP)")));
  EXPECT_THAT(c, Not(HasSubstr("Receipt:")));
  EXPECT_THAT(c, Not(HasSubstr("Booked for")));  // not a booking
  EXPECT_THAT(c, Not(HasSubstr(">map</a>")));

  // An order an AI agent placed carries the second pill.
  ASSERT_TRUE(shop::StorePeer::DB(*rig.store).Exec("UPDATE orders SET channel='ucp' WHERE id=?", id).ok());
  // Calling card again fetches the page anew, so it shows the channel just changed in the
  // database.
  EXPECT_THAT(card(id), HasSubstr("<span class=\"pill\">From an AI agent (UCP)</span>"));
}

TEST_F(OrdersPage, StatusButtonsFollowTheOneNextStatus) {
  Customer c = rig.webCustomer("ravi", "Ravi");
  Product rice = product("Rice", 80, 50);
  const int64_t id = place(c, {{rice, 1}});
  const std::vector<std::string> steps = {"paid", "packed", "shipped", "delivered"};
  // Builds the whole button tag, so a match also proves its state: an enabled button closes right
  // after the value, while a disabled one has the extra word before the bracket.
  auto button = [](const std::string& s, bool on) {
    return "<button type=\"submit\" name=\"to\" value=\"" + s + "\"" + (on ? "" : " disabled") + ">" +
           std::string(statusLabel(s)) + "</button>";
  };
  // Walk the order along; at each status exactly the next step is enabled.
  for (size_t at = 0; at < steps.size(); at++) {
    // At index 0 the order awaits payment, so only "paid" is enabled and the other three are
    // disabled. The post at the end of the pass makes that move, and the next pass expects
    // "packed".
    const std::string c = card(id);
    for (const std::string& s : steps) EXPECT_THAT(c, HasSubstr(button(s, s == steps[at]))) << "at " << at;
    // Cancelling is offered at all four statuses before delivery, and the question asked names the
    // order and says its stock returns.
    EXPECT_THAT(c, HasSubstr("value=\"cancelled\" data-ask=\"Cancel order " + std::to_string(id) +
                             "? Its items go back in stock.\" onclick=\"return confirm(this.dataset.ask)\">Cancel"));
    // Only the start is compared, since the rest of the feedback tells how the customer's message
    // went.
    EXPECT_THAT(status(id, steps[at]),
                StartsWith("Order " + std::to_string(id) + " is now " + std::string(statusLabel(steps[at])) + "."));
  }
  EXPECT_EQ(order(id).Status, "delivered");
  // Delivered is final, so the card has no status form left at all, not merely disabled buttons.
  EXPECT_THAT(card(id), Not(HasSubstr("/status")));
  // A post made without the form is still refused, so the rule is kept by the server and not just
  // by hiding the buttons.
  EXPECT_THAT(status(id, "cancelled"),
              "order " + std::to_string(id) + " is \"Delivered\"; it cannot be cancelled");

  // A cancelled order shows no status form either, and its stock is back.
  const int64_t other = place(c, {{rice, 5}});
  // Placing an order already takes its stock: 50 less 1 for the delivered order and 5 for this one
  // leaves 44.
  EXPECT_EQ(shop::StorePeer::DB(*rig.store).QueryInt("SELECT stock FROM products WHERE name='Rice'").value_or(0), 44);
  EXPECT_THAT(status(other, "cancelled"), StartsWith("Order " + std::to_string(other) + " is now Cancelled."));
  // Cancelling puts back only this order's 5, giving 49; the one delivered stays sold.
  EXPECT_EQ(shop::StorePeer::DB(*rig.store).QueryInt("SELECT stock FROM products WHERE name='Rice'").value_or(0), 49);
  EXPECT_THAT(card(other), Not(HasSubstr("/status")));
}

TEST_F(OrdersPage, RefusedMovesChangeNothingAndSendNothing) {
  Customer c = rig.webCustomer("asha", "Asha");
  const int64_t id = place(c, {{product("Honey", 250, 10), 1}});
  ASSERT_EQ(id, 1042);
  // The cases are a skipped step, a move to the current status, an empty target, an unknown order,
  // an id with trailing text, and a 20-digit id too large for 64 bits. The feedback is compared
  // whole.
  struct Case {
    std::string path, form, want;
  } cases[] = {
      {"/orders/1042/status", "to=packed",
       "order 1042 is \"Waiting for payment\"; it cannot move to \"Packed\""},
      {"/orders/1042/status", "to=awaiting_payment",
       "order 1042 is \"Waiting for payment\"; it cannot move to \"Waiting for payment\""},
      {"/orders/1042/status", "to=", "order 1042 is \"Waiting for payment\"; it cannot move to \"\""},
      {"/orders/999/status", "to=paid", "order 999 not found"},
      {"/orders/1042x/status", "to=paid", "order 0 not found"},  // an id that does not parse is 0
      {"/orders/99999999999999999999/status", "to=paid", "order 0 not found"},
  };
  for (const Case& k : cases) EXPECT_EQ(rig.Post(k.path, k.form, "/orders"), k.want) << k.path << " " << k.form;
  // All six refusals are followed by one check of the side effects: the status stands, nothing is
  // logged or sent to the chat, and no receipt image has been drawn.
  EXPECT_EQ(order(id).Status, "awaiting_payment");
  EXPECT_TRUE(rig.ownerLines().empty());
  EXPECT_TRUE(rig.webChatOf("asha").empty());
  EXPECT_FALSE(base::Env::Default()->Stat(rig.dir.str("receipts/receipt-1042.png"))->exists);
}

TEST_F(OrdersPage, PaidWritesTheReceiptTellsTheWebChatCustomerAndUpdatesTheExport) {
  Customer c = rig.webCustomer("asha", "Asha");
  const int64_t id = place(c, {{product("Honey", 250, 10), 2}});
  ASSERT_EQ(id, 1042);

  EXPECT_EQ(status(id, "paid"), "Order 1042 is now Payment received. Customer notified.");

  // The receipt is drawn, stored and recorded with the order.
  const std::string receipt = rig.dir.str("receipts/receipt-1042.png");
  // The file is read as soon as the post returns, with no waiting, so the receipt must be on disk
  // before the feedback is given.
  auto png = base::Env::Default()->ReadFile(receipt);
  ASSERT_TRUE(png.ok()) << png.error().message();
  // These eight bytes are the standard PNG signature, enough to show that a real image was
  // written.
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  Order o = order(id);
  EXPECT_EQ(o.Status, "paid");
  EXPECT_TRUE(o.Paid);
  // The order keeps the full path of the image, not just its name; the WhatsApp test sends the
  // file by this same path.
  EXPECT_EQ(o.Receipt, receipt);

  // One owner line in the log, the update with its image, as it went out.
  std::vector<std::string> lines = rig.ownerLines();
  ASSERT_EQ(lines.size(), 1u);
  // A log line reads direction, customer key, message text, then the image path in brackets when
  // there is one.
  EXPECT_THAT(lines[0], StartsWith("out web:asha "));
  EXPECT_THAT(lines[0], EndsWith(" [image " + receipt + "]"));

  // The customer sees it in their web chat, with the receipt.
  std::vector<base::Json> chat = rig.webChatOf("asha");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]["direction"], "out");
  // The browser is given a URL under the web chat's image route, while the stored message keeps
  // the path on disk, as checked next. The path itself is not what the chat shows.
  EXPECT_THAT(chat[0]["image"].get<std::string>(), StartsWith("/webchat/image/"));
  auto stored = channels::webMsgs(*rig.store, "asha", 0);
  // The second half of the pair is the error, so it has to be checked before the messages are
  // used.
  ASSERT_FALSE(stored.second);
  ASSERT_EQ(stored.first.size(), 1u);
  EXPECT_EQ(stored.first[0].Path, receipt);
  // The log and the chat must carry the same wording; it is a substring because the log adds the
  // key before it and the image after it.
  EXPECT_THAT(lines[0], HasSubstr(chat[0]["text"].get<std::string>()));
  EXPECT_THAT(chat[0]["text"].get<std::string>(), HasSubstr("1042"));

  // The page links the receipt; the export shows the new status.
  EXPECT_THAT(card(id), HasSubstr("<span class=\"pill\">Payment received</span>"));
  EXPECT_THAT(card(id), HasSubstr("<small>INV-1042 paid " + o.PaidAt + "</small>"));
  EXPECT_THAT(card(id), HasSubstr("Receipt: <a href=\"/orders/1042/receipt.png\" target=\"_blank\" rel=\"noopener\">view</a> "
                                  "<a href=\"/orders/1042/receipt.png?download=1\">download</a>"));
  // The after-order hook rewrote the export with the change already.
  EXPECT_THAT(base::Env::Default()->ReadFile(rig.dir.str("orders.csv")).value_or(""),
              HasSubstr("Payment received"));
  // The file on disk had to be checked before this request. The download rewrites the export
  // itself, so a check made afterwards could not tell whether the hook had done its work.
  base::HttpResponse csv = rig.Get("/orders.csv");
  ASSERT_EQ(csv.Status, 200);
  EXPECT_EQ(csv.Headers.Get("Content-Disposition"), "attachment; filename=\"orders.csv\"");
  EXPECT_THAT(csv.Body, HasSubstr("1042"));
  EXPECT_THAT(csv.Body, HasSubstr("Payment received"));
  EXPECT_THAT(csv.Body, Not(HasSubstr("Waiting for payment")));
  EXPECT_EQ(csv.Body, base::Env::Default()->ReadFile(rig.dir.str("orders.csv")).value_or(""));
}

// A double click, eight times over: eight "Payment received" posts at once
// move the order once, draw one receipt and tell the customer once; every
// other post gets the store's refusal and sends nothing.
TEST_F(OrdersPage, ConcurrentPaymentReceivedPostsActOnce) {
  Customer c = rig.webCustomer("asha", "Asha");
  const int64_t id = place(c, {{product("Honey", 250, 10), 2}});
  ASSERT_EQ(id, 1042);
  // Posts the same move from eight requests at once and collects the eight feedback lines. Which
  // request wins is not fixed, so the loop below accepts either answer and counts the winners.
  const std::vector<std::string> feedback = rig.PostAtOnce("/orders/1042/status", "to=paid", 8);
  int moved = 0;
  for (const std::string& f : feedback) {
    if (f == "Order 1042 is now Payment received. Customer notified.") {
      ++moved;
    } else {
      // A losing post is told the order is already at "Payment received", so it was judged against
      // the status after the winner's move, not one read before it.
      EXPECT_EQ(f, "order 1042 is \"Payment received\"; it cannot move to \"Payment received\"");
    }
  }
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(order(id).Status, "paid");
  const std::vector<std::string> lines = rig.ownerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith(" [image " + rig.dir.str("receipts/receipt-1042.png") + "]"));
  EXPECT_EQ(rig.webChatOf("asha").size(), 1u);
  // The fallback of -1 keeps a failed query from passing as a count.
  EXPECT_EQ(shop::StorePeer::DB(*rig.store).QueryInt("SELECT COUNT(*) FROM receipts").value_or(-1), 1);
}

TEST_F(OrdersPage, ReceiptIsServedViewedOrDownloadedAndMissingOnesAre404) {
  Customer c = rig.webCustomer("asha", "Asha");
  const int64_t id = place(c, {{product("Honey", 250, 10), 1}});
  // A second order of the same customer, left unpaid so that it has no receipt to serve.
  const int64_t unpaid = place(c, {{product("Tea", 10, 10), 1}});
  ASSERT_THAT(status(id, "paid"), EndsWith("Customer notified."));
  const std::string file = base::Env::Default()->ReadFile(order(id).Receipt).value_or("");
  // An empty file would let the comparisons below pass on empty bodies, so the test stops here
  // instead.
  ASSERT_FALSE(file.empty());

  base::HttpResponse view = rig.Get("/orders/1042/receipt.png");
  ASSERT_EQ(view.Status, 200);
  EXPECT_EQ(view.Headers.Get("Content-Type"), "image/png");
  // Reading a header that is not set gives an empty string, so this says the image is shown in the
  // browser and not offered as a download.
  EXPECT_EQ(view.Headers.Get("Content-Disposition"), "");
  EXPECT_EQ(view.Body, file);
  base::HttpResponse down = rig.Get("/orders/1042/receipt.png?download=1");
  ASSERT_EQ(down.Status, 200);
  EXPECT_EQ(down.Headers.Get("Content-Disposition"), "attachment; filename=\"receipt-1042.png\"");
  EXPECT_EQ(down.Body, file);
  // Range ends are inclusive, so bytes 0-7 are the first eight.
  base::HttpResponse range = rig.Do("GET", "/orders/1042/receipt.png", "", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(range.Status, 206);
  EXPECT_EQ(range.Body, file.substr(0, 8));

  // An unpaid order, an unknown id and an id that is not a number all give the same plain 404. The
  // first also asks for a download: the attachment header must not be set, or the browser would
  // save the error text as a file.
  for (const std::string& path : {"/orders/" + std::to_string(unpaid) + "/receipt.png?download=1",
                                  std::string("/orders/999/receipt.png"), std::string("/orders/abc/receipt.png")}) {
    base::HttpResponse r = rig.Get(path);
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.Body, "404 page not found\n") << path;
    EXPECT_EQ(r.Headers.Get("Content-Disposition"), "") << path;
  }
}

TEST_F(OrdersPage, WalkInStatusChangeStandsButSaysTheMessageWasNotSent) {
  Customer walkin = rig.customer("walkin:1", "Meera", "", "", "");
  const int64_t id = place(walkin, {{product("Honey", 250, 10), 1}});
  // Sending fails after the move is stored, so the feedback carries both halves: the new status
  // and the reason no message went out.
  EXPECT_EQ(status(id, "paid"), "Order " + std::to_string(id) +
                                    " is now Payment received. The message to the customer was NOT sent: walkin:1 "
                                    "never wrote to the shop; Vendara AI only replies");
  EXPECT_EQ(order(id).Status, "paid");
}

// A change that quotes a very long text in its feedback is stored and
// answered: the walk-in booking of a 100 KB name, and the status moves of
// its order, each get their redirect with the line cut inside the name.
TEST_F(OrdersPage, LongQuotedTextsStillGetTheirAnswer) {
  ASSERT_FALSE(rig.store->Set("sells", "services"));
  // The returned row is not needed, as the booking form picks the service by its name.
  product("Haircut", 300, 0, "service", 30);
  const std::string day = futureMonday();
  // The name is 102,400 letters x between two distinct ends, so the checks below can tell whether
  // both the start and the end survive the cut.
  const std::string name = "Asha" + std::string(100 * 1024, 'x') + "Rao";
  const std::string ell = "\xe2\x80\xa6";

  // Sent with Do instead of Post, because the test needs the raw redirect and its Location header.
  base::HttpResponse r = rig.Do("POST", "/calendar/book",
                                "name=" + name + "&service=Haircut&at=" + day + "T10:00&week=" + day + "&day=" + day);
  ASSERT_EQ(r.Status, 303) << r.Body;
  const std::string loc = r.Headers.Get("Location");
  // A percent-escaped byte takes three characters in a URL, so a line can grow threefold there;
  // the factor of four leaves room for that and for the rest of the address.
  EXPECT_LT(loc.size(), 4 * kMaxFeedback);
  const std::string msg = base::ParseQuery(loc.substr(loc.find('?') + 1)).Get("msg");
  EXPECT_THAT(msg, StartsWith("Booked Ashaxxx"));
  // An ellipsis with an x on either side shows that the cut fell inside the name, leaving the text
  // around it whole.
  EXPECT_THAT(msg, HasSubstr("x" + ell + "x"));
  // The booking's number is not known yet, so a pattern stands in for it.
  EXPECT_THAT(msg, ::testing::MatchesRegex(".*xxxRao at " + day + " 10:00 \\(booking [0-9]+\\)\\."));
  // The page the redirect leads to shows it.
  base::HttpResponse shown = rig.Get(loc);
  EXPECT_EQ(shown.Status, 200);
  EXPECT_THAT(shown.Body, HasSubstr("xRao at " + day + " 10:00 (booking "));

  // The customer is found by the full name and has the booking, so only the feedback was shortened
  // and not what was stored.
  auto c = rig.store->Customer("walkin:" + name, "", "");
  ASSERT_TRUE(c.ok());
  auto booked = rig.store->LatestOrder(c->ID);
  ASSERT_TRUE(booked.ok() && *booked);
  const int64_t id = (*booked)->ID;
  const std::string moved = status(id, "paid");
  EXPECT_THAT(moved, StartsWith("Order " + std::to_string(id) +
                                " is now Payment received. The message to the customer was NOT sent: walkin:Ashaxxx"));
  // The refusal quotes the customer's key, which holds the same long name, so this line needs the
  // cut as well and must keep its closing reason.
  EXPECT_THAT(moved, EndsWith("xxxRao never wrote to the shop; Vendara AI only replies"));
  EXPECT_EQ(order(id).Status, "paid");
  EXPECT_THAT(status(id, "packed"), StartsWith("Order " + std::to_string(id) + " is now Packed."));
  EXPECT_EQ(order(id).Status, "packed");
}

TEST_F(OrdersPage, RepliesReachTheCustomerOrSayWhyNot) {
  Customer asha = rig.webCustomer("asha", "Asha");
  const int64_t id = place(asha, {{product("Honey", 250, 10), 1}});
  const std::string reply = "/orders/" + std::to_string(id) + "/reply";

  // The form value decodes to a space, a tab and a space, which counts as empty, just like a
  // missing field.
  EXPECT_EQ(rig.Post(reply, "text=+%09+", "/orders"), "Nothing to send.");
  EXPECT_EQ(rig.Post(reply, "", "/orders"), "Nothing to send.");
  EXPECT_EQ(rig.Post("/orders/999/reply", "text=hello", "/orders"), "Nothing to send.");
  EXPECT_TRUE(rig.ownerLines().empty());

  // Blanks around the text are trimmed before it is logged and sent; those between the words stay.
  EXPECT_EQ(rig.Post(reply, "text=++Your+parcel+leaves+today.+", "/orders"), "Reply sent.");
  EXPECT_THAT(rig.ownerLines(), ElementsAre("out web:asha Your parcel leaves today."));
  std::vector<base::Json> chat = rig.webChatOf("asha");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]["text"], "Your parcel leaves today.");

  // A customer on a channel that is not running: the hub's reason.
  Customer tg = rig.customer("tg:42", "Tom", "42", "telegram", "bot1");
  // No account named bot1 was added to the hub, so the reply fails there and its reason reaches
  // the owner word for word.
  const int64_t tgOrder = place(tg, {{product("Tea", 10, 10), 1}});
  EXPECT_EQ(rig.Post("/orders/" + std::to_string(tgOrder) + "/reply", "text=hi", "/orders"),
            "Not sent: telegram account \"bot1\" is not connected");
  // Logged as the owner's, whether or not it could be delivered.
  EXPECT_EQ(rig.ownerLines().back(), "out tg:42 hi");
}

TEST_F(OrdersPage, DeliveryAddressIsSavedOnOrderAndCustomerWithoutMessaging) {
  Customer c = rig.webCustomer("asha", "Asha");
  const int64_t id = place(c, {{product("Honey", 250, 10), 1}});
  const std::string path = "/orders/" + std::to_string(id) + "/deliver";
  const std::string link = "https://maps.google.com/?q=12.971599,77.594566";

  // The link has to be escaped, since its own question mark, equals sign and comma travel inside a
  // form value. The plus signs at both ends decode to blanks, which are trimmed.
  EXPECT_EQ(rig.Post(path, "deliver_to=+12+MG+Road+" + base::QueryEscape(link) + "+", "/orders"),
            "Delivery address of order " + std::to_string(id) + " saved.");
  EXPECT_EQ(order(id).DeliverTo, "12 MG Road " + link);
  // The customer's own record takes the address too, not only this order.
  EXPECT_EQ(rig.store->CustomerByID(c.ID)->Address, "12 MG Road " + link);
  const std::string shown = card(id);
  EXPECT_THAT(shown, HasSubstr("value=\"12 MG Road " + link + "\""));
  // The map link is picked out of the middle of the address text, while the input above it keeps
  // the whole text.
  EXPECT_THAT(shown, HasSubstr("<a href=\"" + link + "\" target=\"_blank\" rel=\"noopener\">map</a>"));

  // An empty value clears it; an unknown order is refused, not "saved".
  EXPECT_EQ(rig.Post(path, "deliver_to=+", "/orders"), "Delivery address of order " + std::to_string(id) + " saved.");
  EXPECT_EQ(order(id).DeliverTo, "");
  EXPECT_EQ(rig.Post("/orders/999/deliver", "deliver_to=Elsewhere", "/orders"), "order 999 not found");
  // The refused address must not reach any customer. A failed query gives -1 and so cannot pass
  // for the expected 0.
  EXPECT_EQ(shop::StorePeer::DB(*rig.store).QueryInt("SELECT COUNT(*) FROM customers WHERE address='Elsewhere'").value_or(-1), 0);
  EXPECT_TRUE(rig.ownerLines().empty());
}

TEST_F(OrdersPage, BookedTimeMovesOnlyToAFreeTimeAndTellsTheCustomer) {
  ASSERT_FALSE(rig.store->Set("sells", "services"));
  Product cut = product("Haircut", 300, 0, "service", 30);
  const std::string day = futureMonday();
  Customer asha = rig.webCustomer("asha", "Asha");
  Customer walkin = rig.customer("walkin:7", "Meera", "", "", "");
  const int64_t id = place(asha, {{cut, 1}}, 0, day + " 10:00");
  // This second booking exists to occupy 14:00, the time the first one tries to take below.
  const int64_t other = place(walkin, {{cut, 1}}, 0, day + " 14:00");
  const std::string path = "/orders/" + std::to_string(id) + "/book";

  const std::string c = card(id);
  EXPECT_THAT(c, HasSubstr("<label for=\"order-" + std::to_string(id) + "-at\">Booked for</label>"));
  // The store keeps a blank between date and time, but a datetime-local input needs a T, so the
  // page converts the value on its way out and the post converts it back.
  EXPECT_THAT(c, HasSubstr("type=\"datetime-local\" id=\"order-" + std::to_string(id) + "-at\" name=\"at\" value=\"" +
                           day + "T10:00\""));
  EXPECT_THAT(c, HasSubstr(">Change time</button>"));

  // A taken time: the store's text, the booking stays, nobody is told.
  EXPECT_EQ(rig.Post(path, "at=" + day + "T14:00", "/orders"), day + " 14:00 is not a free time");
  EXPECT_EQ(order(id).BookAt, day + " 10:00");
  EXPECT_EQ(rig.Post("/orders/999/book", "at=" + day + "T11:00", "/orders"), "order 999 not found");
  EXPECT_TRUE(rig.ownerLines().empty());

  // The browser's value, or one with a blank: moved, and the customer told.
  EXPECT_EQ(rig.Post(path, "at=" + day + "T11:00", "/orders"),
            "Order " + std::to_string(id) + " is now booked for " + bookLabel(day + " 11:00") + ".");
  EXPECT_EQ(order(id).BookAt, day + " 11:00");
  std::vector<std::string> lines = rig.ownerLines();
  ASSERT_EQ(lines.size(), 1u);
  // The customer hears the current status along with the new time, and the message speaks of a
  // booking, not an order.
  EXPECT_EQ(lines[0], "out web:asha Booking " + std::to_string(id) + ": Waiting for payment. Time: " +
                          bookLabel(day + " 11:00") + ".");
  EXPECT_EQ(rig.webChatOf("asha").size(), 1u);
  // Decodes to the date and time with a blank between them and blanks around them; this form is
  // accepted like the browser's.
  EXPECT_EQ(rig.Post(path, "at=+" + day + "+12:00+", "/orders"),
            "Order " + std::to_string(id) + " is now booked for " + bookLabel(day + " 12:00") + ".");
  EXPECT_EQ(order(id).BookAt, day + " 12:00");

  // A walk-in's booking moves without a message.
  EXPECT_THAT(rig.Post("/orders/" + std::to_string(other) + "/book", "at=" + day + "T15:00", "/orders"),
              StartsWith("Order " + std::to_string(other) + " is now booked for "));
  // Two lines, one for each of the first customer's moves; the walk-in's move added none, and its
  // feedback reports no failed message.
  EXPECT_EQ(rig.ownerLines().size(), 2u);
}

TEST_F(OrdersPage, ExportDownloadIsRewrittenBeforeItIsServed) {
  Customer c = rig.webCustomer("asha", "Asha");
  const int64_t id = place(c, {{product("Honey", 250, 10), 1}});
  // Something stale (or nothing at all) in its place is replaced on request.
  ASSERT_FALSE(base::Env::Default()->WriteFile(rig.dir.str("orders.csv"), "stale"));
  base::HttpResponse r = rig.Get("/orders.csv");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.Get("Content-Disposition"), "attachment; filename=\"orders.csv\"");
  EXPECT_THAT(r.Body, Not(HasSubstr("stale")));
  EXPECT_THAT(r.Body, HasSubstr(std::to_string(id)));
  // The body equals the file on disk, so the stale file was itself replaced and not just bypassed
  // for this answer.
  EXPECT_EQ(r.Body, base::Env::Default()->ReadFile(rig.dir.str("orders.csv")).value_or(""));
  ASSERT_FALSE(base::Env::Default()->Remove(rig.dir.str("orders.csv")));
  // With the file gone, the request has to create it again; a missing export is not an error.
  EXPECT_EQ(rig.Get("/orders.csv").Status, 200);
}

TEST_F(OrdersPage, CustomerTextIsEscapedEverywhere) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  Customer c = rig.customer("+15550001111", evil, "15550001111@s.whatsapp.net", "whatsapp", "shop1");
  const int64_t id = place(c, {{product("Tea </script><b>", 10, 10), 1}});
  // The leading quote and bracket would close the input's value attribute if written as they are,
  // which tests another place than the two names above.
  ASSERT_FALSE(rig.store->SetDeliverTo(id, "\"><script>alert(2)</script>"));
  const std::string html = page();
  EXPECT_THAT(html, Not(HasSubstr(evil)));
  EXPECT_THAT(html, Not(HasSubstr("</script><b>")));
  EXPECT_THAT(html, Not(HasSubstr("<script>alert(2)")));
  // The checks above would also pass if the texts were simply left out; these show that they are
  // there, in escaped form, both as page text and inside an attribute.
  EXPECT_THAT(html, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(html, HasSubstr("Tea &lt;/script&gt;&lt;b&gt;"));
  EXPECT_THAT(html, HasSubstr("placeholder=\"Reply to &lt;img src=x onerror=alert(1)&gt;\""));
}

TEST_F(OrdersPage, GuardedAndFailingReadsAnswerErrors) {
  // A form posted from another site is refused before anything changes.
  Customer c = rig.webCustomer("asha", "Asha");
  const int64_t id = place(c, {{product("Honey", 250, 10), 1}});
  // Do is used because it can set the Origin header, which names a different site than the one
  // being posted to.
  base::HttpResponse r = rig.Do("POST", "/orders/" + std::to_string(id) + "/status", "to=paid",
                                {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(order(id).Status, "awaiting_payment");
  // A foreign Host is refused even for a plain read, so the order list cannot be fetched under
  // another site's name.
  EXPECT_EQ(rig.Do("GET", "/orders", "", {{"Host", "evil.example"}}).Status, 403);

  // The order list cannot be read: 500 with the error, no page.
  ASSERT_TRUE(shop::StorePeer::DB(*rig.store).Exec("ALTER TABLE order_items RENAME TO gone").ok());
  // The renamed table makes reading the order lines fail. This comes last because the store is of
  // no use to the test afterwards.
  base::HttpResponse broken = rig.Get("/orders");
  EXPECT_EQ(broken.Status, 500);
  EXPECT_THAT(broken.Body, HasSubstr("order_items"));
  // No heading may appear, so the answer is the error alone and not a page broken off halfway.
  EXPECT_THAT(broken.Body, Not(HasSubstr("<h1>")));
}

// A WhatsApp customer: the owner's messages go out as the client's own
// commands (the real stand-in), paced by the guard like the bot's replies.
TEST_F(OrdersPage, WhatsAppCustomerGetsReceiptPhotoAndRepliesThroughTheClient) {
  const std::string store = rig.dir.str("wa");
  ASSERT_FALSE(base::Env::Default()->MkdirAll(store, 0700));
  ASSERT_FALSE(base::Env::Default()->WriteFile(store + "/session.json",
                                               base::Marshal(base::Json{{"jid", "15550009999@s.whatsapp.net"}})));
  auto wa = std::make_shared<channels::Wacli>(wa_test::wacliBin(), "shop1", store);
  // Short retry delays keep the test quick. They are set before the client is handed to the hub,
  // as it may be running from then on.
  wa->busyRetry = 100ms;
  wa->startRetry = 100ms;
  wa->reconnect = 100ms;
  wa->runTimeout = 10000ms;
  wa->linkedTimeout = 10000ms;
  ASSERT_FALSE(rig.hub->Add(wa));
  // Sending before the client is connected would be refused, so the test waits here and stops if
  // it never happens.
  ASSERT_TRUE(vendara_test::eventually([&] { return wa->Status() == "connected"; })) << wa->Status();
  auto outbox = [&] {
    std::vector<base::Json> out;
    for (const std::string& line :
         base::Split(base::Env::Default()->ReadFile(store + "/outbox.jsonl").value_or(""), "\n")) {
      auto j = base::Parse(line);
      if (j.ok()) out.push_back(*j);
    }
    return out;
  };

  Customer c = rig.customer("+15551230000", "Ravi", "15551230000@s.whatsapp.net", "whatsapp", "shop1");
  const int64_t id = place(c, {{product("Honey", 250, 10), 1}});
  EXPECT_EQ(status(id, "paid"), "Order " + std::to_string(id) + " is now Payment received. Customer notified.");
  EXPECT_EQ(rig.Post("/orders/" + std::to_string(id) + "/reply", "text=Thank+you%21", "/orders"), "Reply sent.");

  std::vector<base::Json> sent;
  // Only the two sending commands are kept, so anything else the client was asked to do does not
  // upset the count or the order.
  for (const base::Json& j : outbox()) {
    if (j["command"] == "send text" || j["command"] == "send file") sent.push_back(j);
  }
  ASSERT_EQ(sent.size(), 2u);
  // The status message goes out as a single photo with the text as its caption, so paying costs
  // one message and not two.
  EXPECT_EQ(sent[0]["command"], "send file");
  EXPECT_EQ(sent[0]["jid"], "15551230000@s.whatsapp.net");
  EXPECT_EQ(sent[0]["as"], "image");
  EXPECT_EQ(sent[0]["file"], order(id).Receipt);
  EXPECT_THAT(sent[0]["caption"].get<std::string>(), HasSubstr(std::to_string(id)));
  EXPECT_EQ(sent[1]["command"], "send text");
  EXPECT_EQ(sent[1]["jid"], "15551230000@s.whatsapp.net");
  EXPECT_EQ(sent[1]["message"], "Thank you!");
  // Typing shown and paced like the bot's own replies, and counted.
  EXPECT_GE(rig.paused().size(), 2u);
  // The photo and the reply each count once towards the guard's number for the day.
  EXPECT_EQ(rig.guard->sentToday(c).second, 2);

  // The hub is closed first and the client then given up to ten seconds to stop and finish its
  // deliveries, so nothing is still using the rig's directory when the fixture is torn down. The
  // test's own pointer keeps the client alive for these waits.
  rig.hub->Close();
  EXPECT_TRUE(wa->WaitStopped(10s));
  EXPECT_TRUE(wa->WaitDelivered(10s));
}

}  // namespace
}  // namespace shop::console
