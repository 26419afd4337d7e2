/*
 * Checks the shop's customer replies word for word, first by rendering the reply definitions
 * directly and then through a bot working on a store in a temporary folder. The rendering tests
 * build orders, products and slots by hand, turn them into template values and compare the result
 * of render() with a literal, line breaks and trailing blanks included. The fixture tests create
 * orders in the store and move them through their statuses, let the bot take its wording from the
 * shop's settings, and send owner messages through the chat log to a recording sender. Both halves
 * share one sentence, kHandoff, which is a reply of its own and also what comes back when a
 * rendering fails.
 */
#include "shop/bot/templates.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shop/bot/bot.h"
#include "shop/store/db.h"
#include "shop/bot/guard.h"
#include "tests/shop/bot/bot_peer.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;
using base::TemplateMap;
using base::TemplateValue;
using shop::render;

// Spelled out here rather than rendered, so the tests notice a change of the text. It has to match
// both the handoff definition and the fallback of render().
const std::string kHandoff = "Thanks for your message. The shop will reply shortly.";

// The expected wording, kept as a second copy of what the bot's words() returns;
// WordingFollowsTheSellsSetting compares the two, so a wording change has to be made in both
// places. order and Order differ only in the capital, for use inside and at the start of a
// sentence. Slot labels the chosen slot in carts and invoices, SlotFull in the status reply:
// "Delivery: Sat 10-12" against "Delivery slot: Sat 10-12.".
TemplateMap wordsFor(bool services) {
  TemplateMap w;
  w["order"] = services ? "booking" : "order";
  w["Order"] = services ? "Booking" : "Order";
  w["Pick"] = services ? "Pick a time" : "Pick a delivery slot";
  w["Slot"] = services ? "Time" : "Delivery";
  w["SlotFull"] = services ? "Time" : "Delivery slot";
  return w;
}

// Lines made here share ProductID 1 whatever their name. That is enough for rendering, which
// prints name, quantity and price; lines that go into the store are added through AddItem in
// orderAt instead.
shop::Item item(const std::string& name, int64_t qty, double price, bool service = false, int64_t minutes = 0) {
  shop::Item it;
  it.ProductID = 1;
  it.Name = name;
  it.Qty = qty;
  it.Price = price;
  it.Service = service;
  it.Minutes = minutes;
  return it;
}

// A service is given with stock 0 and its length in minutes, since its search line shows the
// length and price and no stock.
shop::Product product(const std::string& name, double price, int64_t stock, const std::string& kind = "product",
                      int64_t minutes = 0) {
  shop::Product p;
  p.Name = name;
  p.Price = price;
  p.Stock = stock;
  p.Kind = kind;
  p.Minutes = minutes;
  return p;
}

// An order of honey and tea, 1042.
shop::Order goodsOrder() {
  shop::Order o;
  o.ID = 1042;
  o.Status = "cart";
  o.Items = {item("Honey", 2, 250), item("Tea", 1, 120.5)};
  // Set by hand, as nothing here adds up Items: 2 x 250 + 1 x 120.5 = 620.5. Change a line above
  // and this has to follow, along with the totals in the expected texts.
  o.Total = 620.5;
  return o;
}

// A service order, 1043.
shop::Order serviceOrder() {
  shop::Order o;
  o.ID = 1043;
  o.Status = "cart";
  o.Items = {item("Haircut", 1, 300, true, 30)};
  o.Total = 300;
  return o;
}

TEST(ReplyTemplateSet, ParsesTheTwentyOneDefinitionsFromOneText) {
  // Pins the exact length of the template text, so even a one-character edit fails here until the
  // number is updated on purpose.
  EXPECT_EQ(shop::replyTemplateText.size(), 4063u);
  const base::TemplateSet& set = shop::replyTemplates();
  EXPECT_EQ(set.name(), "r");
  for (const char* n : {"handoff", "about", "faq", "search", "cart", "ask_address", "delivery_to", "location_saved",
                        "taken", "passed", "nostock", "invoice", "pay", "pay_none", "status", "update_paid",
                        "update_packed", "update_shipped", "update_cancelled", "update_delivered", "customer"}) {
    EXPECT_TRUE(set.Defines(n)) << n;
  }
  // Names() may list the set's own name, r, beside the definitions. It is removed before counting;
  // together with the loop above, a count of 21 means that nothing else is defined.
  std::vector<std::string> names = set.Names();
  names.erase(std::remove(names.begin(), names.end(), "r"), names.end());
  EXPECT_EQ(names.size(), 21u) << "no definition beyond the twenty-one";
}

// Covers the functions the definitions can call, money also directly in C++. The amount is rounded
// to two decimals, so 1234.567 gives 1234.57, and a minus sign stays with the number, after the
// currency.
TEST(ReplyTemplateFuncs, MoneyIncMulMod) {
  EXPECT_EQ(shop::money("INR", 12.5), "INR 12.50");
  EXPECT_EQ(shop::money("INR", 0), "INR 0.00");
  EXPECT_EQ(shop::money("EUR", 1234.567), "EUR 1234.57");
  EXPECT_EQ(shop::money("USD", -3.1), "USD -3.10");

  base::TemplateFuncs f = shop::replyFuncs();
  // Looks a function up by the name a template would use and calls it with template arguments, so
  // the checks on argument kinds and counts are exercised too.
  auto call = [&](const char* name, base::TemplateArgs a) { return f.at(name)(a); };
  EXPECT_EQ(call("money", {"INR", 12.5})->text(), "INR 12.50");
  // An integer amount is accepted as well as a float and still prints two decimals.
  EXPECT_EQ(call("money", {"INR", int64_t{7}})->text(), "INR 7.00");
  EXPECT_EQ(call("inc", {int64_t{0}})->int_value(), 1);
  EXPECT_EQ(call("inc", {int64_t{41}})->int_value(), 42);
  // mul takes an integer first and a float second, as in quantity times price: 3 x 120.5 = 361.5.
  // With a float in the first place it fails, as checked further down.
  EXPECT_DOUBLE_EQ(call("mul", {int64_t{3}, 120.5})->float_value(), 361.5);

  // The result takes the sign of the left operand, as with % in C++: -5 mod 3 is -2 and 5 mod -3
  // is 2. INT64_MIN by -1 is listed because its quotient does not fit in an int64_t, which makes a
  // plain % undefined in C++; the function has to return 0 there.
  struct ModCase {
    int64_t a, b, want;
  } mods[] = {{7, 4, 3}, {3, 4, 3}, {4, 4, 0}, {-5, 3, -2}, {5, -3, 2}, {0, 4, 0}, {INT64_MIN, -1, 0}};
  for (const ModCase& m : mods) {
    auto r = call("mod", {m.a, m.b});
    // Stops the test on an error, because the next line reads the value out of the result.
    ASSERT_TRUE(r.ok()) << m.a << " % " << m.b;
    EXPECT_EQ(r->int_value(), m.want) << m.a << " % " << m.b;
  }
  // A zero divisor has to come back as an error, since an integer % by zero is undefined in C++.
  EXPECT_FALSE(call("mod", {int64_t{5}, int64_t{0}}).ok());
  // Wrong kinds and counts fail the rendering.
  EXPECT_FALSE(call("inc", {"one"}).ok());
  EXPECT_FALSE(call("mul", {1.5, 2.0}).ok());
  EXPECT_FALSE(call("money", {"INR"}).ok());
  // An empty value is not taken as a currency. The "no currency" case of the Invoice test relies
  // on this: without Cur the whole reply turns into the hand-off sentence.
  EXPECT_FALSE(call("money", {TemplateValue(), 1.0}).ok());
}

// One rendering and its exact result. Definitions and labels repeat across cases, so a failure
// prints both to show which case it was.
struct RenderCase {
  std::string label;  // what the case shows
  std::string name;   // definition
  TemplateMap data;
  std::string want;
};

// Uses EXPECT, so one wrong text does not hide the results of the cases after it.
void expectRenders(const std::vector<RenderCase>& cases) {
  for (const RenderCase& c : cases) {
    EXPECT_EQ(render(c.name, TemplateValue(c.data)), c.want) << c.name << ": " << c.label;
  }
}

TEST(ReplyTemplates, FixedTexts) {
  expectRenders({
      {"no data", "handoff", {}, kHandoff},
      {"no data", "ask_address", {},
       "Where should we deliver? Share your location (tap attach, then Location) or type your address."},
      {"no data", "location_saved", {}, "Saved your delivery location."},
      {"no data", "taken", {}, "Sorry, that time was just booked by someone else. Please pick another."},
      {"no data", "passed", {}, "Sorry, that time has already passed. Please pick another."},
  });
  // Rendering without any data at all works for them too.
  EXPECT_EQ(render("handoff"), kHandoff);
}

// Optional parts are tried both missing and empty, and the two must read the same: an empty Soul
// adds no sentence and an empty Hint falls back to the default invitation. A Count of 0 is
// different, as it still prints as "0 order(s)".
TEST(ReplyTemplates, SmallTexts) {
  expectRenders({
      {"default invitation", "about", {{"Shop", "Green Leaf"}},
       "Hello, this is Green Leaf.\nAsk for a product (for example: do you have honey) or about hours and delivery."},
      {"soul and hint", "about", {{"Shop", "Green Leaf"}, {"Soul", "We sell organic food."}, {"Hint", "Try: menu"}},
       "Hello, this is Green Leaf. We sell organic food.\nTry: menu"},
      {"empty soul", "about", {{"Shop", "Green Leaf"}, {"Soul", ""}, {"Hint", ""}},
       "Hello, this is Green Leaf.\nAsk for a product (for example: do you have honey) or about hours and delivery."},
      {"answer", "faq", {{"Answer", "We open at 9 AM, Monday to Saturday."}}, "We open at 9 AM, Monday to Saturday."},
      {"address", "delivery_to", {{"Address", "12 Lake Road"}}, "Delivery to: 12 Lake Road"},
      {"stock", "nostock", {{"Stock", 4}, {"Name", "Honey"}}, "Sorry, we only have 4 x Honey left."},
      {"count", "customer", {{"Name", "Asha"}, {"Count", 3}}, "We have you as Asha, with 3 order(s)."},
      {"no orders", "customer", {{"Name", "Ravi"}, {"Count", 0}}, "We have you as Ravi, with 0 order(s)."},
  });
}

// The closing example follows the first entry of the list. With Honey first it says "add 2 Honey",
// even though a service is also listed; with Haircut first it says "book Haircut". That is why the
// same two kinds appear in both orders.
TEST(ReplyTemplates, Search) {
  TemplateValue mixed = shop::ProductsValue(
      {product("Honey", 250, 3), product("Tea", 120.5, 0), product("Haircut", 300, 0, "service", 30)});
  TemplateValue serviceFirst =
      shop::ProductsValue({product("Haircut", 300, 0, "service", 30), product("Honey", 250, 3)});
  expectRenders({
      {"products and a service", "search", {{"Products", mixed}, {"Cur", "INR"}},
       "Here is what we have:\n"
       "1. Honey - INR 250.00 (3 in stock)\n"
       "2. Tea - INR 120.50 (out of stock)\n"
       "3. Haircut, 30 min, INR 300.00\n"
       "To order, reply for example: add 2 Honey"},
      {"more and a service first", "search", {{"Products", serviceFirst}, {"Cur", "INR"}, {"More", 15}},
       "Here is what we have:\n"
       "1. Haircut, 30 min, INR 300.00\n"
       "2. Honey - INR 250.00 (3 in stock)\n"
       "and 15 more, ask for an item by name.\n"
       "To book, reply for example: book Haircut"},
      {"More 0 says nothing", "search", {{"Products", shop::ProductsValue({product("Honey", 250, 1)})}, {"Cur", "INR"}, {"More", 0}},
       "Here is what we have:\n1. Honey - INR 250.00 (1 in stock)\nTo order, reply for example: add 2 Honey"},
      // index of an empty list fails, so the hand-off sentence comes back.
      {"no products", "search", {{"Products", shop::ProductsValue({})}, {"Cur", "INR"}}, kHandoff},
  });
}

// Follows a product cart from choosing a slot to confirming it. In the "slot chosen" case the free
// slots are still passed in, yet the reply shows only the chosen one and asks for YES, so a chosen
// slot takes precedence over the offer. An empty Added and a missing one both leave out the
// "Added" line.
TEST(ReplyTemplates, CartForProducts) {
  shop::Order o = goodsOrder();
  TemplateValue slots = shop::SlotsValue({shop::Slot{1, "Sat 10-12", 5, 0}, shop::Slot{2, "Sun 16-18", 5, 2}});
  // Copied before the slot is set, so o stays without one for the cases that offer slots.
  shop::Order withSlot = o;
  withSlot.SlotID = 1;
  withSlot.SlotLabel = "Sat 10-12";
  // The part these carts have in common. The amount after each line is quantity times price, so 2
  // x Honey at 250 shows 500.00.
  const std::string lines =
      "Your order 1042:\n- 2 x Honey = INR 500.00\n- 1 x Tea = INR 120.50\nTotal: INR 620.50\n";
  expectRenders({
      {"added, slots offered", "cart",
       {{"Added", "2 x Honey"}, {"W", wordsFor(false)}, {"Order", shop::OrderValue(o)}, {"Cur", "INR"}, {"Slots", slots}},
       "Added 2 x Honey.\n" + lines + "Pick a delivery slot:\n1. Sat 10-12\n2. Sun 16-18\nReply for example: slot 1"},
      {"slot chosen", "cart",
       {{"Added", ""}, {"W", wordsFor(false)}, {"Order", shop::OrderValue(withSlot)}, {"Cur", "INR"}, {"Slots", slots}},
       lines + "Delivery: Sat 10-12\nReply YES to confirm order 1042."},
      {"no slot has room", "cart",
       {{"W", wordsFor(false)}, {"Order", shop::OrderValue(o)}, {"Cur", "INR"}, {"Slots", shop::SlotsValue({})}},
       lines + "Pick a delivery slot:\nReply for example: slot 1"},
  });
}

// A service cart ends in one of four ways, depending on the data: free times of one Day, a list of
// Days, an apology when Days is empty, or a request to confirm once a time is booked.
TEST(ReplyTemplates, CartForServices) {
  shop::Order o = serviceOrder();
  shop::Order booked = o;
  // The reply prints SlotLabel, the readable form; the BookAt value does not appear in the text.
  booked.BookAt = "2026-11-21 10:00";
  booked.SlotLabel = "Sat 21 Nov 10:00";
  TemplateValue days = shop::BookDaysValue({{"2026-11-21", "Today (Sat 21)"},
                                            {"2026-11-22", "Tomorrow (Sun 22)"},
                                            {"2026-11-23", "Mon 23"}});
  const std::string lines = "Your booking 1043:\n- 1 x Haircut = INR 300.00\nTotal: INR 300.00\n";
  // After a fourth time on a line comes a line break instead of the two blanks. Five times
  // therefore leave "5. 12:00" with its two blanks on a second line, while exactly four leave an
  // empty line before the closing sentence. The expected texts keep this spacing exactly.
  expectRenders({
      // Four times to a line, two blanks between, trailing blanks kept.
      {"five free times", "cart",
       {{"W", wordsFor(true)}, {"Order", shop::OrderValue(o)}, {"Cur", "INR"}, {"Day", "Tomorrow (Sun 22)"},
        {"Times", shop::TextsValue({"10:00", "10:30", "11:00", "11:30", "12:00"})}},
       lines + "Tomorrow (Sun 22), free times:\n1. 10:00  2. 10:30  3. 11:00  4. 11:30\n5. 12:00  \nReply with a number."},
      {"four free times", "cart",
       {{"W", wordsFor(true)}, {"Order", shop::OrderValue(o)}, {"Cur", "INR"}, {"Day", "Mon 23"},
        {"Times", shop::TextsValue({"09:00", "09:30", "10:00", "10:30"})}},
       lines + "Mon 23, free times:\n1. 09:00  2. 09:30  3. 10:00  4. 10:30\n\nReply with a number."},
      {"days offered", "cart",
       {{"Added", "1 x Haircut"}, {"W", wordsFor(true)}, {"Order", shop::OrderValue(o)}, {"Cur", "INR"}, {"Days", days}},
       "Added 1 x Haircut.\n" + lines +
           "Pick a time:\n1. Today (Sat 21)\n2. Tomorrow (Sun 22)\n3. Mon 23\n"
           "Reply with a day number, or for example: tomorrow 16:00"},
      {"nothing free", "cart",
       {{"W", wordsFor(true)}, {"Order", shop::OrderValue(o)}, {"Cur", "INR"}, {"Days", shop::BookDaysValue({})}},
       lines + "Sorry, no free times in the next days. The shop will reply shortly."},
      {"time booked", "cart", {{"W", wordsFor(true)}, {"Order", shop::OrderValue(booked)}, {"Cur", "INR"}},
       lines + "Time: Sat 21 Nov 10:00\nReply YES to confirm booking 1043."},
  });
}

// Each address is optional and brings its own separator: the shop's follows the name after a
// comma, the customer's takes a line of its own. The shop address is left out in two ways, as an
// empty string and as a missing key in the booking case, and both print the shop name alone.
TEST(ReplyTemplates, Invoice) {
  shop::Order o = goodsOrder();
  o.SlotLabel = "Sat 10-12";
  o.DeliverTo = "12 Lake Road";
  shop::Order noAddr = goodsOrder();
  noAddr.SlotLabel = "Sat 10-12";
  shop::Order booking = serviceOrder();
  booking.SlotLabel = "Sat 21 Nov 10:00";
  const std::string items = "- 2 x Honey = INR 500.00\n- 1 x Tea = INR 120.50\nTotal: INR 620.50\n";
  expectRenders({
      {"shop address and delivery address", "invoice",
       {{"Shop", "Green Leaf"}, {"Address", "5 Market St"}, {"W", wordsFor(false)}, {"Order", shop::OrderValue(o)},
        {"Invoice", "INV-1042"}, {"Cur", "INR"}},
       "Green Leaf, 5 Market St\nOrder 1042 confirmed. Invoice INV-1042\n" + items +
           "Delivery: Sat 10-12\nDeliver to: 12 Lake Road"},
      {"neither address", "invoice",
       {{"Shop", "Green Leaf"}, {"Address", ""}, {"W", wordsFor(false)}, {"Order", shop::OrderValue(noAddr)},
        {"Invoice", "INV-1042"}, {"Cur", "INR"}},
       "Green Leaf\nOrder 1042 confirmed. Invoice INV-1042\n" + items + "Delivery: Sat 10-12"},
      {"booking", "invoice",
       {{"Shop", "Style Studio"}, {"W", wordsFor(true)}, {"Order", shop::OrderValue(booking)}, {"Invoice", "INV-1043"},
        {"Cur", "INR"}},
       "Style Studio\nBooking 1043 confirmed. Invoice INV-1043\n- 1 x Haircut = INR 300.00\nTotal: INR 300.00\n"
       "Time: Sat 21 Nov 10:00"},
      // A failing function (no currency) fails the whole rendering.
      {"no currency", "invoice",
       {{"Shop", "Green Leaf"}, {"W", wordsFor(false)}, {"Order", shop::OrderValue(o)}, {"Invoice", "INV-1042"}},
       kHandoff},
  });
}

// With a UPI link, the other ways to pay follow on lines of their own, and QR stands for a second
// code that the customer can ask for. Without one, the ways to pay are joined into a single
// sentence and QR is the code being sent. The same flag thus gives two different texts.
TEST(ReplyTemplates, PaymentReplies) {
  TemplateValue order = shop::OrderValue(goodsOrder());
  // Starts from data with no way to pay and lets a case override single keys, so each case shows
  // only what it switches on. UPI is left out of the defaults, which makes the cases without it
  // cover a missing key too.
  auto data = [&](TemplateMap extra) {
    TemplateMap d{{"Shop", "Green Leaf"}, {"Cur", "INR"}, {"Order", order}, {"QR", false}, {"Link", ""}, {"Note", ""}};
    for (auto& [k, v] : extra) d[k] = v;
    return d;
  };
  const std::string head = "Green Leaf: please pay INR 620.50";
  const std::string tail = "Put order 1042 in the payment note or reference.";
  // Passed in ready-made and expected back unchanged, so the & and % characters must not be
  // escaped on the way through the template. Its amount, 620.50, agrees with the order total.
  const std::string upi = "upi://pay?pa=shop@upi&pn=Green%20Leaf&tn=Order%201042&am=620.50&cu=INR";
  expectRenders({
      {"UPI with everything", "pay",
       data({{"UPI", upi}, {"QR", true}, {"Link", "https://pay.example/gl"}, {"Note", "HDFC 1234"}}),
       head + " by UPI using this QR code.\nScan with any UPI app; amount and order number are filled in: " + upi +
           "\nOr pay at https://pay.example/gl\nWe also take our other payment QR; ask us for it.\n"
           "Bank transfer: HDFC 1234\n" + tail},
      {"UPI alone", "pay", data({{"UPI", upi}}),
       head + " by UPI using this QR code.\nScan with any UPI app; amount and order number are filled in: " + upi +
           "\n" + tail},
      {"UPI and the other QR", "pay", data({{"UPI", upi}, {"QR", true}}),
       head + " by UPI using this QR code.\nScan with any UPI app; amount and order number are filled in: " + upi +
           "\nWe also take our other payment QR; ask us for it.\n" + tail},
      {"QR and link", "pay", data({{"QR", true}, {"Link", "https://pay.example/gl"}}),
       head + " using this QR code or at https://pay.example/gl. " + tail},
      {"QR alone", "pay", data({{"QR", true}}), head + " using this QR code. " + tail},
      {"link alone", "pay", data({{"Link", "https://pay.example/gl"}}), head + " at https://pay.example/gl. " + tail},
      {"bank note alone", "pay", data({{"Note", "HDFC 1234"}}), head + ". Bank transfer: HDFC 1234. " + tail},
      {"link and note", "pay", data({{"Link", "https://pay.example/gl"}, {"Note", "HDFC 1234"}}),
       head + " at https://pay.example/gl. Bank transfer: HDFC 1234. " + tail},
      {"no method", "pay_none", data({}),
       head + ". " + tail + " The shop will send payment details shortly."},
  });
}

// The status reply translates the stored status into words: packed becomes "Packed" and paid
// becomes "Payment received". The update replies take their message from the definition's name
// alone, so one packed order serves for shipped, cancelled and delivered as well.
TEST(ReplyTemplates, StatusAndUpdates) {
  shop::Order o = goodsOrder();
  o.Status = "packed";
  o.Invoice = "INV-1042";
  o.SlotLabel = "Sat 10-12";
  shop::Order noSlot = o;
  // An empty label drops the whole slot sentence, not just the label.
  noSlot.SlotLabel = "";
  shop::Order booking = serviceOrder();
  booking.Status = "paid";
  booking.SlotLabel = "Sat 21 Nov 10:00";
  booking.Invoice = "INV-1043";
  auto d = [](const shop::Order& ord, bool services) {
    return TemplateMap{{"W", wordsFor(services)}, {"Order", shop::OrderValue(ord)}, {"Shop", "Green Leaf"}};
  };
  expectRenders({
      {"with slot", "status", d(o, false), "Order 1042: Packed. Delivery slot: Sat 10-12."},
      {"without slot", "status", d(noSlot, false), "Order 1042: Packed."},
      {"booking", "status", d(booking, true), "Booking 1043: Payment received. Time: Sat 21 Nov 10:00."},
      {"order", "update_paid", d(o, false),
       "Payment received for order 1042, thank you. Your receipt is attached. Invoice INV-1042 is paid."},
      {"booking", "update_paid", d(booking, true),
       "Payment received for booking 1043, thank you. Your receipt is attached. Invoice INV-1043 is paid."},
      {"order", "update_packed", d(o, false), "Good news: order 1042 is packed."},
      {"order", "update_shipped", d(o, false), "Order 1042 is on its way (Sat 10-12)."},
      {"order", "update_cancelled", d(o, false), "Order 1042 is cancelled. Write to us here if you have a question."},
      {"booking", "update_cancelled", d(booking, true),
       "Booking 1043 is cancelled. Write to us here if you have a question."},
      {"order", "update_delivered", d(o, false), "Order 1042 is delivered. Thank you for shopping with Green Leaf!"},
  });
}

// render() reports no error to its caller: an unknown name, a status without an update text and an
// empty name all give the same sentence a customer could be sent. Missing data is not a failure in
// itself; it becomes one when a function cannot work with it, as money does without a currency.
TEST(ReplyTemplates, FailuresGiveTheHandoffSentence) {
  EXPECT_EQ(render("no_such_template", TemplateValue(TemplateMap{})), kHandoff);
  EXPECT_EQ(render("update_awaiting_payment", TemplateValue(TemplateMap{})), kHandoff);
  EXPECT_EQ(render(""), kHandoff);
  // A missing key prints as empty text.
  EXPECT_EQ(render("delivery_to", TemplateValue(TemplateMap{})), "Delivery to:");
}

// ---- the bot's side: wording, status updates, owner messages, hand-offs ----

class RecordingSender : public shop::Sender {
 public:
  // Calls onSend before adding to sent, so a callback sees the state just before this delivery.
  // The empty Error it returns means success.
  base::Error Send(const shop::Customer& c, const shop::Out& o) override {
    if (onSend) onSend(o);
    sent.push_back({c, o});
    return {};
  }
  std::vector<std::pair<shop::Customer, shop::Out>> sent;
  std::function<void(const shop::Out&)> onSend;  // runs before the reply is recorded
};

// Gives each test a new store, with the shop named Green Leaf, and a bot that has no sender until
// a test sets one. Member order matters: tmp_ comes first and is therefore destroyed last, after
// the bot and store that use the folder, and peer_ comes after bot_ because it is built from it.
class BotTemplatesTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = shop::OpenTestStore(dir_ + "/vendara.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
    // An Error counts as true when something went wrong, so ASSERT_FALSE here means that the call
    // must succeed. The same reading applies to the other store and Notify calls below.
    ASSERT_FALSE(store_->Set("shop_name", "Green Leaf"));
    bot_.S = store_;
    bot_.Dir = dir_;
    bot_.Debug = [this](const std::string& l) { debug_.push_back(l); };
  }
  // Lets go of both references the fixture holds to the store. One held through bot_.Send goes
  // when bot_ is destroyed, which is still before the folder is removed.
  void TearDown() override {
    bot_.S.reset();
    store_.reset();
  }

  // A confirmed order of 2 honey for +911, moved on to `status`.
  shop::Order orderAt(const std::string& status) {
    shop::Product p;
    p.Name = "Honey";
    p.Price = 250;
    p.Stock = 10;
    p.Kind = "product";
    EXPECT_FALSE(store_->UpsertProduct(p));
    // Done once per test, because StatusMessageForEachStatus calls orderAt repeatedly on one
    // store. The id is kept in slot_, where 0 means that no slot has been added yet.
    if (slot_ == 0) {
      EXPECT_TRUE(shop::StorePeer::DB(*store_).Exec("INSERT INTO slots(label, capacity, used) VALUES (?,?,?)", "Sat 10-12", 50, 0).ok());
      slot_ = *shop::StorePeer::DB(*store_).QueryInt("SELECT id FROM slots WHERE label=?", "Sat 10-12");
    }
    auto ps = store_->Products();
    EXPECT_TRUE(ps.ok() && !ps->empty());
    auto c = store_->Customer("+911", "Asha", "911@s.whatsapp.net");
    EXPECT_TRUE(c.ok());
    auto cart = store_->EnsureCart(c->ID);
    EXPECT_TRUE(cart.ok() && *cart);
    EXPECT_FALSE(store_->AddItem((*cart)->ID, ps->front(), 2));
    EXPECT_FALSE(store_->SetSlot((*cart)->ID, slot_));
    // Read again because the cart from EnsureCart was fetched before the honey and the slot were
    // added, and Confirm is given the order as it now stands.
    auto o = store_->Order((*cart)->ID);
    EXPECT_TRUE(o.ok() && *o);
    auto inv = store_->Confirm(**o);
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    const char* path[] = {"paid", "packed", "shipped", "delivered"};
    shop::Order cur = **store_->Order((*cart)->ID);
    // Cancelling is not a step on the path below, so it is done straight from the confirmed order.
    if (status == "cancelled") return *store_->Advance(cur.ID, "cancelled");
    for (const char* st : path) {
      // Checked before each step, so the order stops at the wanted status. For packed it is moved
      // to paid, then packed, and the loop ends at shipped; for awaiting_payment it ends before
      // the first move.
      if (cur.Status == status) break;
      auto moved = store_->Advance(cur.ID, st);
      EXPECT_TRUE(moved.ok()) << moved.error().message();
      cur = *moved;
    }
    // Catches a status that is not on the path: the loop would run through to delivered without
    // matching it.
    EXPECT_EQ(cur.Status, status);
    return cur;
  }

  // Newest row first, at most 100. If the log cannot be read, the test is marked as failed and the
  // list is empty, so check its size before indexing.
  std::vector<shop::LogRow> log() {
    auto rows = store_->ChatLog(100);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<shop::LogRow>{};
  }

  // Built by hand, not read from the store. An empty jid stands for someone who has not written to
  // the shop, which the guard refuses.
  static shop::Customer customer(const std::string& jid = "911@s.whatsapp.net") {
    shop::Customer c;
    c.ID = 1;
    c.Phone = "+911";
    c.JID = jid;
    c.Channel = "whatsapp";
    c.Account = "main";
    return c;
  }

  std::string dir_;
  std::shared_ptr<shop::Store> store_;
  shop::Bot bot_;
  shop::BotPeer peer_{bot_};  // the bot's private steps
  std::vector<std::string> debug_;
  int64_t slot_ = 0;
};

// Only the exact value "services" selects the booking words. An empty value, "both" and a
// capitalised "Services" give the product words. Comparing the sizes first also catches a key that
// wordsFor lacks.
TEST_F(BotTemplatesTest, WordingFollowsTheSellsSetting) {
  struct Case {
    const char* sells;
    bool services;
  } cases[] = {{"services", true}, {"products", false}, {"", false}, {"Services", false}, {"both", false}};
  for (const Case& c : cases) {
    ASSERT_FALSE(store_->Set("sells", c.sells));
    base::TemplateMap w = peer_.words();
    base::TemplateMap want = wordsFor(c.services);
    ASSERT_EQ(w.size(), want.size()) << c.sells;
    for (const auto& [k, v] : want) EXPECT_EQ(w.at(k).String(), v.String()) << c.sells << " " << k;
  }
}

// The same order is rendered before and after the setting changes, which would fail if the wording
// were remembered from the first call.
TEST_F(BotTemplatesTest, RenderWAddsTheWordingAfreshEachCall) {
  shop::Order o = goodsOrder();
  o.Status = "shipped";
  o.SlotLabel = "Sat 10-12";
  ASSERT_FALSE(store_->Set("sells", "products"));
  EXPECT_EQ(peer_.renderW("status", {{"Order", shop::OrderValue(o)}}), "Order 1042: Shipped. Delivery slot: Sat 10-12.");
  ASSERT_FALSE(store_->Set("sells", "services"));
  EXPECT_EQ(peer_.renderW("status", {{"Order", shop::OrderValue(o)}}), "Booking 1042: Shipped. Time: Sat 10-12.");
  // A W given by the caller is replaced by the shop's.
  EXPECT_EQ(peer_.renderW("update_packed", {{"Order", shop::OrderValue(o)}, {"W", wordsFor(false)}}),
            "Good news: booking 1042 is packed.");
}

TEST_F(BotTemplatesTest, StatusMessageForEachStatus) {
  struct Case {
    const char* status;
    std::string want;  // with N for the order number
  } cases[] = {
      {"packed", "Good news: order N is packed."},
      {"shipped", "Order N is on its way (Sat 10-12)."},
      {"delivered", "Order N is delivered. Thank you for shopping with Green Leaf!"},
      {"cancelled", "Order N is cancelled. Write to us here if you have a question."},
      {"awaiting_payment", kHandoff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    shop::Order o = orderAt(c.status);
    std::string want = c.want;
    // Order numbers differ from case to case, so the N standing between two blanks is replaced by
    // the real one; at + 1 skips the leading blank. The hand-off sentence has no such N and stays
    // as it is.
    if (auto at = want.find(" N "); at != std::string::npos) want.replace(at + 1, 1, std::to_string(o.ID));
    shop::Out out = bot_.StatusMessage(o, dir_);
    EXPECT_EQ(out.Text, want);
    EXPECT_EQ(out.Image, "");
    // Empty even when the text is the hand-off sentence, as for awaiting_payment. Only the bot's
    // handoff() step, tested at the end, marks its reply with the kind "handoff".
    EXPECT_EQ(out.kind, "");
  }
  // Only a paid update writes a receipt.
  EXPECT_FALSE(fs::exists(dir_ + "/receipts"));
  // An order still in the cart has no update definition, so the fallback sentence is expected.
  // This one is made by hand and does not exist in the store.
  shop::Order cart = goodsOrder();
  EXPECT_EQ(bot_.StatusMessage(cart, dir_).Text, kHandoff);
  ASSERT_FALSE(store_->Set("sells", "services"));
  shop::Order packed = orderAt("packed");
  EXPECT_EQ(bot_.StatusMessage(packed, dir_).Text, "Good news: booking " + std::to_string(packed.ID) + " is packed.");
}

TEST_F(BotTemplatesTest, PaidStatusMessageCarriesTheReceipt) {
  shop::Order o = orderAt("paid");
  shop::Out out = bot_.StatusMessage(o, dir_);
  // The number can be written out here because this is the first order of a new store, which is
  // expected to be 1042; the receipt's file name and the lookup below depend on it too.
  EXPECT_EQ(out.Text, "Payment received for order 1042, thank you. Your receipt is attached. Invoice INV-1042 is paid.");
  EXPECT_EQ(out.Image, dir_ + "/receipts/receipt-1042.png");
  EXPECT_GT(fs::file_size(out.Image), 0u);
  auto saved = store_->Order(1042);
  ASSERT_TRUE(saved.ok() && *saved);
  EXPECT_EQ((*saved)->Receipt, out.Image);  // recorded with the order
  EXPECT_TRUE(debug_.empty());
}

TEST_F(BotTemplatesTest, PaidStatusMessageWithoutReceiptWhenItCannotBeWritten) {
  shop::Order o = orderAt("paid");
  // A file where the data folder should be: the receipt folder cannot be made.
  std::string blocked = dir_ + "/not-a-folder";
  { std::ofstream(blocked) << "x"; }
  shop::Out out = bot_.StatusMessage(o, blocked);
  EXPECT_EQ(out.Text, "Payment received for order 1042, thank you. Your receipt is attached. Invoice INV-1042 is paid.");
  EXPECT_EQ(out.Image, "");
  ASSERT_EQ(debug_.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the line describes the file error, which
  // can differ between systems, so it is only printed on failure.
  EXPECT_EQ(debug_[0].rfind("receipt: ", 0), 0u) << debug_[0];
}

TEST_F(BotTemplatesTest, NotifyLogsAsOwnerThenSendsThroughTheGuard) {
  auto hub = std::make_shared<RecordingSender>();
  auto guard = shop::NewGuard(hub, store_);
  std::vector<shop::Guard::Clock::duration> sleeps;
  // Records the pauses instead of waiting, which keeps the test fast and still shows that the
  // guard paced the messages.
  guard->Sleep = [&](shop::Guard::Clock::duration d) { sleeps.push_back(d); };
  bot_.Send = guard;
  // By the time a reply reaches the channel its row is already in the log.
  std::vector<std::string> loggedAtSend;
  // Takes the newest log row at the moment of delivery. For each message that must be its own row,
  // which proves that Notify writes the log before it sends.
  hub->onSend = [&](const shop::Out&) { loggedAtSend.push_back(log().front().Text); };

  shop::Customer c = customer();
  ASSERT_FALSE(bot_.Notify(c, shop::Out{"Your parcel left the shop.", "", "", ""}));
  ASSERT_FALSE(bot_.Notify(c, shop::Out{"Here is your receipt.", "/data/receipts/receipt-1042.png", "", ""}));

  auto rows = log();
  ASSERT_EQ(rows.size(), 2u);
  // Newest first.
  EXPECT_EQ(rows[0].Text, "Here is your receipt. [image /data/receipts/receipt-1042.png]");
  EXPECT_EQ(rows[1].Text, "Your parcel left the shop.");
  for (const auto& r : rows) {
    EXPECT_EQ(r.Phone, "+911");
    EXPECT_EQ(r.Direction, "out");
    EXPECT_EQ(r.Tool, "owner");
    EXPECT_EQ(r.Raw, "");
  }
  // Through the guard: counted, paced and typed, then handed to the hub.
  ASSERT_EQ(hub->sent.size(), 2u);
  EXPECT_EQ(hub->sent[1].second.Image, "/data/receipts/receipt-1042.png");
  EXPECT_EQ(loggedAtSend, (std::vector<std::string>{"Your parcel left the shop.",
                                                     "Here is your receipt. [image /data/receipts/receipt-1042.png]"}));
  EXPECT_EQ(guard->sentToday(c).second, 2);
  EXPECT_FALSE(sleeps.empty());
}

// Tries two refusals: a customer without a chat address and a daily cap of 0, which means no
// messages at all rather than no limit. Both messages are logged and neither reaches the hub, but
// only the cap leaves a hand-off for the shop, hence one record for two refusals.
TEST_F(BotTemplatesTest, NotifyLogsEvenWhenTheSendIsRefused) {
  auto hub = std::make_shared<RecordingSender>();
  auto guard = shop::NewGuard(hub, store_);
  guard->Sleep = [](shop::Guard::Clock::duration) {};
  bot_.Send = guard;

  base::Error err = bot_.Notify(customer(""), shop::Out{"Hello from the shop.", "", "", ""});
  EXPECT_EQ(err.message(), "+911 never wrote to the shop; Vendara AI only replies");

  ASSERT_FALSE(store_->Set("daily_send_cap", "0"));
  err = bot_.Notify(customer(), shop::Out{"Second try.", "", "", ""});
  EXPECT_EQ(err.message(), "daily send cap of 0 reached");

  EXPECT_TRUE(hub->sent.empty());
  auto rows = log();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text, "Second try.");
  EXPECT_EQ(rows[1].Text, "Hello from the shop.");
  auto hs = store_->Handoffs();
  ASSERT_TRUE(hs.ok());
  ASSERT_EQ(hs->size(), 1u);
  EXPECT_EQ((*hs)[0].Reason, "not sent: daily send cap reached (Settings)");
}

// The row is written even with nothing to send through, so the owner's message is kept in the log
// although the call returns an error.
TEST_F(BotTemplatesTest, NotifyWithoutSender) {
  base::Error err = bot_.Notify(customer(), shop::Out{"Are you there?", "", "", ""});
  EXPECT_EQ(err.message(), "no sender connected");
  auto rows = log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Tool, "owner");
}

// The lock is held by the same thread that calls Notify, and std::mutex cannot be locked twice by
// one thread. If Notify began to take it, this test would most likely hang rather than report a
// failure.
TEST_F(BotTemplatesTest, NotifyDoesNotTakeTheBotsLock) {
  auto hub = std::make_shared<RecordingSender>();
  bot_.Send = hub;
  std::lock_guard<std::mutex> held(bot_.mu);  // a conversation in progress
  EXPECT_FALSE(bot_.Notify(customer(), shop::Out{"Owner here.", "", "", ""}));
  EXPECT_EQ(hub->sent.size(), 1u);
}

// Checks what one hand-off leaves behind: an open record with the customer's own words and the
// reason, one debug line made of "hand-off: " and that reason, and a single reply for the caller
// to send.
TEST_F(BotTemplatesTest, HandoffRecordsAndAnswersWithTheSentence) {
  std::vector<shop::Out> outs = peer_.handoff("can I pay in bitcoin?", "none: asked for a person", customer());
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, kHandoff);
  EXPECT_EQ(outs[0].kind, "handoff");
  EXPECT_EQ(outs[0].Image, "");
  auto hs = store_->Handoffs();
  ASSERT_TRUE(hs.ok());
  ASSERT_EQ(hs->size(), 1u);
  EXPECT_EQ((*hs)[0].Phone, "+911");
  EXPECT_EQ((*hs)[0].Text, "can I pay in bitcoin?");
  EXPECT_EQ((*hs)[0].Reason, "none: asked for a person");
  EXPECT_EQ(debug_, std::vector<std::string>{"hand-off: none: asked for a person"});
  // The hand-off itself is not a chat log row; Handle logs the reply.
  EXPECT_TRUE(log().empty());
}

}  // namespace
