// Handling one customer message: scripted conversations through Handle
// with a scripted model and a recording sender, checking the replies byte
// for byte and the rows written (chat log with tool and raw marker,
// hand-offs, orders, invoices, stock, slot use, the address wait).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/shop/bot/bot_fixture.h"
#include "shop/hours/services.h"
#include "tests/shop/store/store_peer.h"

namespace handletest {
namespace {

using Strings = std::vector<std::string>;

// One chat log row as compared here.
struct Row {
  std::string dir, text, tool, raw;
  friend bool operator==(const Row&, const Row&) = default;
};

// Lets gtest print rows when a comparison fails. PrintToString quotes the text and escapes line
// breaks, so a multi-line reply stays readable on one line.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.dir << ", " << testing::PrintToString(r.text) << ", " << r.tool << ", " << r.raw << "}";
}

// Adds to the shared bot fixture a customer who talks through Handle, and helpers that read back
// what each message left in the database. Tests that need more than the reply texts, such as the
// invoice image, or other sender fields, call Handle themselves.
class HandleTest : public BotTest {
 protected:
  // One message from the test customer on WhatsApp; the reply texts.
  Strings say(const std::string& text) {
    shop::Inbound in;
    // Channel, account and sender id are the same on every call. A test becomes another customer
    // by changing phone.
    in.Channel = "whatsapp";
    in.Account = "acc1";
    in.SenderID = "911234@s";
    in.Phone = phone;
    in.Name = "Asha";
    in.Text = text;
    return texts(bot.Handle(base::Background(), in));
  }
  // The chat log rows written since the last call.
  std::vector<Row> newRows() {
    // Moves a mark along the log, so each call returns only what is new; calling it and ignoring
    // the result skips the rows so far. Every new row must belong to the current phone, so rows
    // have to be taken before phone changes.
    auto all = logRows();
    std::vector<Row> out;
    for (size_t i = seenRows; i < all.size(); ++i) {
      EXPECT_EQ(all[i].Phone, phone);
      out.push_back({all[i].Direction, all[i].Text, all[i].Tool, all[i].Raw});
    }
    seenRows = all.size();
    return out;
  }
  // Reads the customer from the store each time, so a test sees what Handle has just written and
  // not an earlier copy.
  shop::Customer me() {
    auto c = store->Customer(phone, "", "");
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : shop::Customer{};
  }
  // On a failed query the test is marked as failed and -1 comes back, a value that none of the
  // expected counts has.
  int64_t num(const std::string& sql) {
    auto v = shop::StorePeer::DB(*store).QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : -1;
  }
  // An empty string is also what an unset day or time reads as, so a failing query is reported
  // separately by the check inside.
  std::string txt(const std::string& sql) {
    auto v = shop::StorePeer::DB(*store).QueryText(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : "";
  }

  std::string phone = "+911234";
  size_t seenRows = 0;
};

TEST_F(HandleTest, ProductShopConversation) {
  // Invoice pictures are written below this folder.
  bot.Dir = dir;
  product("Honey", 250, 12, "organic");
  product("Coconut Oil", 180, 5, "oil");
  slot("Sat 10-12", 3);
  set("pay_link", "https://pay.example/shop");

  const std::string greeting =
      "Hello, this is My Shop.\nAsk for a product (for example: do you have honey) or about hours and delivery.";
  EXPECT_EQ(say("hi"), Strings{greeting});
  // The incoming row has no tool and no marker. The outgoing one names both, so the log shows
  // which step answered.
  EXPECT_EQ(newRows(), (std::vector<Row>{{"in", "hi", "", ""}, {"out", greeting, "about_shop", "go:greeting"}}));

  const std::string catalogue =
      "Here is what we have:\n1. Coconut Oil - INR 180.00 (5 in stock)\n2. Honey - INR 250.00 (12 in stock)\n"
      "To order, reply for example: add 2 Coconut Oil";
  EXPECT_EQ(say("What do you have?"), Strings{catalogue});
  EXPECT_EQ(newRows(), (std::vector<Row>{{"in", "What do you have?", "", ""},
                                         {"out", catalogue, "search_product", "go:catalog"}}));

  const std::string stock = "Yes, Honey is in stock (12). To order, reply for example: add 1 Honey";
  EXPECT_EQ(say("is honey in stock"), Strings{stock});
  // Index 0 is the customer's message and index 1 the reply. The same pattern is used after each
  // single-reply message below.
  EXPECT_EQ(newRows()[1], (Row{"out", stock, "stock", "go:builtin_stock"}));

  // The model adds to the cart.
  brain->turns.push_back({{"add_to_order", {{"product", "honey"}, {"quantity", 2}}}});
  const std::string cart1 =
      "Added 2 x Honey.\nYour order 1042:\n- 2 x Honey = INR 500.00\nTotal: INR 500.00\nPick a delivery slot:\n"
      "1. Sat 10-12\nReply for example: slot 1";
  EXPECT_EQ(say("2 honey please"), Strings{cart1});
  EXPECT_EQ(brain->seen.back(), "2 honey please");
  // A reply that came from the model is marked with the call and its arguments, while steps
  // settled without the model have a marker starting with "go:".
  EXPECT_EQ(newRows()[1], (Row{"out", cart1, "add_to_order", "add_to_order(product=honey, quantity=2)"}));

  // A slot question with items in the cart goes to the model.
  brain->turns.push_back({{"pick_slot", {{"slot", "1"}}}});
  const std::string cart2 =
      "Your order 1042:\n- 2 x Honey = INR 500.00\nTotal: INR 500.00\nDelivery: Sat 10-12\n"
      "Reply YES to confirm order 1042.";
  EXPECT_EQ(say("slot 1"), Strings{cart2});
  EXPECT_EQ(newRows()[1], (Row{"out", cart2, "pick_slot", "pick_slot(slot=1)"}));

  // YES without an address: asked for one, and the bot waits for it.
  const std::string ask =
      "Where should we deliver? Share your location (tap attach, then Location) or type your address.";
  // The cart has items and a slot, so YES is handled without the model, but confirming needs
  // somewhere to deliver. The order stays a cart until that is known.
  EXPECT_EQ(say("YES"), Strings{ask});
  EXPECT_EQ(newRows()[1], (Row{"out", ask, "confirm_order", "go:confirm_order"}));
  EXPECT_TRUE(me().WaitAddr);
  EXPECT_EQ(num("SELECT COUNT(*) FROM orders WHERE status='cart'"), 1);

  // Too short, or a yes-word: asked again.
  for (const char* t : {"ok", "yes please"}) {
    EXPECT_EQ(say(t), Strings{ask}) << t;
    EXPECT_EQ(newRows()[1], (Row{"out", ask, "address", "go:address"})) << t;
    EXPECT_TRUE(me().WaitAddr);
  }

  // The address confirms the waiting cart at once.
  auto outs = bot.Handle(base::Background(), [&] {
    shop::Inbound in;
    in.Channel = "whatsapp";
    in.Account = "acc1";
    in.SenderID = "911234@s";
    in.Phone = phone;
    in.Text = " 12 Lake Road ";
    return in;
  }());
  const std::string invoice =
      "My Shop\nOrder 1042 confirmed. Invoice INV-1042\n- 2 x Honey = INR 500.00\nTotal: INR 500.00\n"
      "Delivery: Sat 10-12\nDeliver to: 12 Lake Road";
  const std::string pay =
      "My Shop: please pay INR 500.00 at https://pay.example/shop. Put order 1042 in the payment note or reference.";
  ASSERT_EQ(texts(outs), (Strings{"Delivery to: 12 Lake Road", invoice, pay}));
  const std::string image = dir + "/invoices/invoice-1042.png";
  EXPECT_EQ(outs[1].Image, image);
  EXPECT_TRUE(fs::exists(image));
  // The picture's path is added to the text only in the log; the customer's text is the plain
  // invoice. All three replies carry the address marker, because the address message triggered
  // them.
  EXPECT_EQ(newRows(), (std::vector<Row>{{"in", " 12 Lake Road ", "", ""},
                                         {"out", "Delivery to: 12 Lake Road", "address", "go:address"},
                                         {"out", invoice + " [image " + image + "]", "address", "go:address"},
                                         {"out", pay, "address", "go:address"}}));
  EXPECT_FALSE(me().WaitAddr);
  EXPECT_EQ(me().Address, "12 Lake Road");
  EXPECT_EQ(txt("SELECT status FROM orders WHERE id=1042"), "awaiting_payment");
  EXPECT_EQ(txt("SELECT deliver_to FROM orders WHERE id=1042"), "12 Lake Road");
  EXPECT_EQ(txt("SELECT number FROM invoices WHERE order_id=1042"), "INV-1042");
  // Confirming takes the goods and the slot: 12 - 2 leaves 10 in stock, and 1 of the slot's 3
  // places is used.
  EXPECT_EQ(num("SELECT stock FROM products WHERE name='Honey'"), 10);
  EXPECT_EQ(num("SELECT used FROM slots WHERE label='Sat 10-12'"), 1);

  const std::string status = "Order 1042: Waiting for payment. Delivery slot: Sat 10-12.";
  EXPECT_EQ(say("where is my order"), Strings{status});
  EXPECT_EQ(newRows()[1], (Row{"out", status, "status", "go:builtin_status"}));

  EXPECT_EQ(say("Thanks!"), Strings{"You're welcome! Write any time."});
  EXPECT_EQ(newRows()[1], (Row{"out", "You're welcome! Write any time.", "thanks", "go:builtin_thanks"}));

  EXPECT_EQ(say("can I speak to the owner"), Strings{"The shop will reply to you here shortly."});
  EXPECT_EQ(newRows()[1], (Row{"out", "The shop will reply to you here shortly.", "human", "go:builtin_human"}));
  EXPECT_EQ(reasons(), Strings{"asked for a person"});

  // Every reply went to the stored customer.
  ASSERT_FALSE(sender->sent.empty());
  for (const auto& [c, o] : sender->sent) {
    EXPECT_EQ(c.Phone, phone);
    EXPECT_EQ(c.JID, "911234@s");
    EXPECT_EQ(c.Channel, "whatsapp");
    EXPECT_EQ(c.Account, "acc1");
  }
  // One reply to each of the eight messages before the address, three to the address, and one each
  // to the status, thanks and owner messages: 8 + 3 + 3 = 14.
  EXPECT_EQ(sender->sent.size(), 14u);
  EXPECT_EQ(brain->seen.size(), 2u);  // only the add and the slot went to the model
}

TEST_F(HandleTest, ServiceShopBooking) {
  bot.Dir = dir;
  set("sells", "services");
  service("Haircut", 300, 30);

  // Three open days are offered. Sunday the 22nd is closed, so Monday the 23rd follows Saturday as
  // number 3.
  const std::string days =
      "Your booking 1042:\n- 1 x Haircut = INR 300.00\nTotal: INR 300.00\nPick a time:\n1. Today (Fri 20)\n"
      "2. Tomorrow (Sat 21)\n3. Mon 23\nReply with a day number, or for example: tomorrow 16:00";
  auto r1 = say("book haircut");
  EXPECT_EQ(r1, Strings{"Added 1 x Haircut.\n" + days});
  EXPECT_EQ(newRows()[1], (Row{"out", "Added 1 x Haircut.\n" + days, "add_to_order", "go:book"}));

  // A number outside the offered days changes nothing but answers.
  EXPECT_EQ(say("5"), Strings{days});
  EXPECT_EQ(newRows()[1], (Row{"out", days, "pick_slot", "go:pick_time"}));
  EXPECT_EQ(txt("SELECT book_day FROM orders WHERE id=1042"), "");

  // Numbers are read against what was offered last: here "2" is the second day, and after the day
  // is stored a number means a time.
  auto r2 = say("2");
  ASSERT_EQ(r2.size(), 1u);
  // From 10:00 to closing at 19:00 there are 18 half-hour starts, the last at 18:30 for a
  // 30-minute haircut, printed four to a line.
  const std::string times =
      "Your booking 1042:\n- 1 x Haircut = INR 300.00\nTotal: INR 300.00\nTomorrow (Sat 21), free times:\n"
      "1. 10:00  2. 10:30  3. 11:00  4. 11:30\n5. 12:00  6. 12:30  7. 13:00  8. 13:30\n"
      "9. 14:00  10. 14:30  11. 15:00  12. 15:30\n13. 16:00  14. 16:30  15. 17:00  16. 17:30\n"
      "17. 18:00  18. 18:30  \nReply with a number.";
  EXPECT_EQ(r2[0], times);
  EXPECT_EQ(txt("SELECT book_day FROM orders WHERE id=1042"), "2037-11-21");

  const std::string booked =
      "Your booking 1042:\n- 1 x Haircut = INR 300.00\nTotal: INR 300.00\nTime: Sat 21 Nov 11:00\n"
      "Reply YES to confirm booking 1042.";
  // The third time listed is 11:00. Together with the stored day it becomes "2037-11-21 11:00".
  EXPECT_EQ(say("time 3"), Strings{booked});
  // The reply to "2" was not read from the log, so four rows are waiting here and index 3 is the
  // last reply.
  EXPECT_EQ(newRows()[3], (Row{"out", booked, "pick_slot", "go:pick_time"}));
  EXPECT_EQ(txt("SELECT book_at FROM orders WHERE id=1042"), "2037-11-21 11:00");

  // Has only a phone and a text, which is enough to find the customer and the cart. A booking
  // needs no delivery address, so "yes" confirms at once.
  auto outs = bot.Handle(base::Background(), [&] {
    shop::Inbound in;
    in.Phone = phone;
    in.Text = "yes";
    return in;
  }());
  const std::string invoice =
      "My Shop\nBooking 1042 confirmed. Invoice INV-1042\n- 1 x Haircut = INR 300.00\nTotal: INR 300.00\n"
      "Time: Sat 21 Nov 11:00";
  // With no payment link set, the reply says that the details will follow.
  const std::string pay =
      "My Shop: please pay INR 300.00. Put order 1042 in the payment note or reference. The shop will send payment "
      "details shortly.";
  ASSERT_EQ(texts(outs), (Strings{invoice, pay}));
  const std::string image = dir + "/invoices/invoice-1042.png";
  EXPECT_EQ(outs[0].Image, image);
  EXPECT_EQ(newRows(), (std::vector<Row>{{"in", "yes", "", ""},
                                         {"out", invoice + " [image " + image + "]", "confirm_order",
                                          "go:confirm_order"},
                                         {"out", pay, "confirm_order", "go:confirm_order"}}));
  EXPECT_TRUE(hasLine("yes with a ready cart: confirmed without the model"));
  EXPECT_EQ(txt("SELECT status FROM orders WHERE id=1042"), "awaiting_payment");
  EXPECT_EQ(txt("SELECT number FROM invoices WHERE order_id=1042"), "INV-1042");
  // The whole booking ran on fixed steps; the model was not asked once.
  EXPECT_TRUE(brain->seen.empty());
}

TEST_F(HandleTest, TimeTakenAtConfirmationOffersDaysAgain) {
  set("sells", "services");
  auto haircut = service("Haircut", 300, 30);
  say("book haircut");
  // A day word and a time in one message skip the numbered lists.
  say("tomorrow 11:00");
  ASSERT_EQ(txt("SELECT book_at FROM orders WHERE id=1042"), "2037-11-21 11:00");

  // Another customer takes the same time meanwhile.
  auto other = customer("+919999", "Ravi");
  auto cart = store->EnsureCart(other.ID);
  ASSERT_TRUE(cart.ok() && *cart);
  ASSERT_FALSE(store->AddItem((*cart)->ID, haircut, 1));
  // Sets the other customer's time directly in the store. Confirming that order makes the time
  // taken, while the test customer's cart still holds it.
  shop::SetBookAt(*store, (*cart)->ID, "2037-11-21 11:00", 30);
  ASSERT_TRUE(store->Confirm(**store->Order((*cart)->ID)).ok());

  auto r = say("yes");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "Sorry, that time was just booked by someone else. Please pick another.");
  EXPECT_NE(r[1].find("Pick a time:\n1. Today (Fri 20)\n"), std::string::npos) << r[1];
  // The lost time and its day are both cleared, so the next number is read as a day again. The
  // order remains a cart with its item.
  EXPECT_EQ(txt("SELECT book_at FROM orders WHERE id=1042"), "");
  EXPECT_EQ(txt("SELECT book_day FROM orders WHERE id=1042"), "");
  EXPECT_EQ(txt("SELECT status FROM orders WHERE id=1042"), "cart");
}

// A booked time that is behind us by the confirmation: the customer is told
// so, not that someone else took it, and gets the days again.
TEST_F(HandleTest, PassedTimeAtConfirmationSaysSoAndOffersDays) {
  set("sells", "services");
  service("Haircut", 300, 30);
  say("book haircut");
  say("tomorrow 11:00");
  ASSERT_EQ(txt("SELECT book_at FROM orders WHERE id=1042"), "2037-11-21 11:00");
  // Free by the hours (a Monday) but long gone by the store's clock.
  shop::SetBookAt(*store, 1042, "2001-01-01 10:00", 30);
  // Skips the rows of the two booking messages, so the comparison below starts at "yes".
  newRows();

  auto r = say("yes");
  const std::string days =
      "Your booking 1042:\n- 1 x Haircut = INR 300.00\nTotal: INR 300.00\nPick a time:\n1. Today (Fri 20)\n"
      "2. Tomorrow (Sat 21)\n3. Mon 23\nReply with a day number, or for example: tomorrow 16:00";
  const std::string passed = "Sorry, that time has already passed. Please pick another.";
  EXPECT_EQ(r, (Strings{passed, days}));
  EXPECT_EQ(newRows(), (std::vector<Row>{{"in", "yes", "", ""},
                                         {"out", passed, "confirm_order", "go:confirm_order"},
                                         {"out", days, "confirm_order", "go:confirm_order"}}));
  EXPECT_EQ(txt("SELECT book_at FROM orders WHERE id=1042"), "");
  EXPECT_EQ(txt("SELECT book_day FROM orders WHERE id=1042"), "");
  EXPECT_EQ(txt("SELECT status FROM orders WHERE id=1042"), "cart");
  // The failed confirmation leaves nothing behind: no invoice number is used up, and the shop is
  // not called in.
  EXPECT_EQ(num("SELECT COUNT(*) FROM invoices"), 0);
  EXPECT_TRUE(reasons().empty());

  // The days offered are live: picking one goes on as usual.
  auto again = say("2");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("Tomorrow (Sat 21), free times:"), std::string::npos) << again[0];
}

// While an address is awaited, a message asking to cancel is handed over
// instead of becoming the address of a confirmed order; real addresses,
// even with "cancel" inside a longer word, still confirm.
TEST_F(HandleTest, AddressStepTellsCancelFromAddress) {
  // Stock and slot are large enough for every case to confirm. The cases share them, so each
  // compares with the figures from before its own message.
  auto honey = product("Honey", 250, 100);
  slot("Sat 10-12", 100);
  struct Case {
    std::string text;
    bool cancel;  // handed over rather than taken as the address
  };
  const std::vector<Case> cases = {
      {"cancel", true},
      {"cancel my order", true},
      {"Cancel the order", true},
      {"I want to cancel", true},
      {"pls cancel", true},
      {"CANCEL!!", true},
      {"  please, cancel it.  ", true},
      {"cancel-order", true},
      {"12 Lake Road", false},
      {"4 Cancelleria Street", false},
      {"Via Cancello 7, Rome", false},
      {"Cancellation Lane 5", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new phone for each case gives each its own cart, address and wait flag.
    phone = "+9100" + std::to_string(n++);
    shop::Customer who = customer(phone);
    auto cart = store->EnsureCart(who.ID);
    ASSERT_TRUE(cart.ok() && *cart);
    const int64_t id = (*cart)->ID;
    ASSERT_FALSE(store->AddItem(id, honey, 2));
    // There is just one slot, so the query needs no condition.
    ASSERT_FALSE(store->SetSlot(id, num("SELECT id FROM slots")));
    // Puts the customer straight into the address step, as if YES had just been answered with the
    // question for an address.
    store->SetWaitAddr(who.ID, true);
    const int64_t stockBefore = num("SELECT stock FROM products WHERE name='Honey'");
    const int64_t usedBefore = num("SELECT used FROM slots");
    const size_t handoffsBefore = reasons().size();
    newRows();

    auto r = say(c.text);
    const std::string where = "order_id=" + std::to_string(id);
    if (c.cancel) {
      // The message goes to the shop and nothing is undone: the cart keeps its item, and stock,
      // slot and address are as before. Whether to cancel is left to a person.
      EXPECT_EQ(r, Strings{kHandoff});
      ASSERT_EQ(reasons().size(), handoffsBefore + 1);
      EXPECT_EQ(reasons().back(), "address step: customer asked to cancel");
      EXPECT_EQ(newRows()[1], (Row{"out", kHandoff, "address", "go:address"}));
      EXPECT_EQ(txt("SELECT status FROM orders WHERE id=" + std::to_string(id)), "cart");
      EXPECT_EQ(num("SELECT COUNT(*) FROM order_items WHERE " + where), 1);
      EXPECT_EQ(num("SELECT COUNT(*) FROM invoices WHERE " + where), 0);
      EXPECT_EQ(num("SELECT stock FROM products WHERE name='Honey'"), stockBefore);
      EXPECT_EQ(num("SELECT used FROM slots"), usedBefore);
      EXPECT_EQ(me().Address, "");
      EXPECT_FALSE(me().WaitAddr);  // the next message is read afresh
    } else {
      // Here "cancel" is at most the start of a longer word, so the text counts as an address.
      // Matching parts of words would turn away customers living in such streets. "cancel-order",
      // on the other hand, is split at the hyphen and does count as cancelling.
      const std::string addr(base::TrimSpace(c.text));
      // The address note, the invoice and the payment request, as in the full conversation above.
      ASSERT_EQ(r.size(), 3u);
      EXPECT_EQ(r[0], "Delivery to: " + addr);
      EXPECT_EQ(newRows()[1], (Row{"out", "Delivery to: " + addr, "address", "go:address"}));
      EXPECT_EQ(reasons().size(), handoffsBefore);
      EXPECT_EQ(txt("SELECT status FROM orders WHERE id=" + std::to_string(id)), "awaiting_payment");
      EXPECT_EQ(txt("SELECT deliver_to FROM orders WHERE id=" + std::to_string(id)), addr);
      EXPECT_EQ(num("SELECT COUNT(*) FROM invoices WHERE " + where), 1);
      // Exactly the two jars ordered are taken from stock, and one place in the slot.
      EXPECT_EQ(num("SELECT stock FROM products WHERE name='Honey'"), stockBefore - 2);
      EXPECT_EQ(num("SELECT used FROM slots"), usedBefore + 1);
      EXPECT_EQ(me().Address, addr);
      EXPECT_FALSE(me().WaitAddr);
    }
  }
}

// The cart waits for a day, but a message that is no day or time must not be trapped in that step.
// It reaches the model, and when the model picks no tool the shop is asked to take over.
TEST_F(HandleTest, UnreadTextFallsThroughTimePicker) {
  set("sells", "services");
  service("Haircut", 300, 30);
  say("book haircut");
  brain->turns.push_back({{"none", {{"reason", "chat"}}}});
  EXPECT_EQ(say("tell me a joke"), Strings{kHandoff});
  EXPECT_EQ(brain->seen, Strings{"tell me a joke"});
  EXPECT_EQ(reasons(), Strings{"model chose none"});
  auto rows = newRows();
  EXPECT_EQ(rows.back(), (Row{"out", kHandoff, "none", "none(reason=chat)"}));
}

TEST_F(HandleTest, LocationNobodyAskedFor) {
  shop::Inbound in;
  in.Channel = "whatsapp";
  in.Phone = phone;
  in.Text = "typed words are dropped";
  in.Lat = 12.9716;
  in.Lng = 77.5946;
  in.LocLabel = " Cafe ";
  // With coordinates present, any typed text is ignored. The address is made from the trimmed
  // label and a map link with six decimals: 12.9716 becomes 12.971600. There is no cart, so it is
  // only saved and nothing is confirmed.
  auto outs = bot.Handle(base::Background(), in);
  EXPECT_EQ(texts(outs), Strings{"Saved your delivery location."});
  const std::string where = "Cafe https://maps.google.com/?q=12.971600,77.594600";
  // The log shows the address that was built, not the words that were dropped.
  EXPECT_EQ(newRows(), (std::vector<Row>{{"in", where, "", ""},
                                         {"out", "Saved your delivery location.", "address", "go:address"}}));
  EXPECT_EQ(me().Address, where);
  EXPECT_FALSE(me().WaitAddr);
}

TEST_F(HandleTest, BlockedCustomerGetsNothing) {
  // The customer must be stored before it can be blocked.
  customer(phone);
  ASSERT_FALSE(store->SetBlocked(phone, true));
  // The text would normally be answered and raise a hand-off. For a blocked customer Handle stops
  // before all of that: nothing is logged, sent or passed to the shop, apart from a debug line.
  EXPECT_TRUE(say("can I talk to the owner").empty());
  EXPECT_TRUE(logRows().empty());
  EXPECT_TRUE(sender->sent.empty());
  EXPECT_TRUE(reasons().empty());
  EXPECT_TRUE(hasLine("+911234 is blocked: no reply"));
}

TEST_F(HandleTest, ByteOrderMarkIsStripped) {
  // The three bytes are a UTF-8 byte order mark. If they stayed, the first word would not match as
  // a greeting; the log shows that they are gone before the message is stored.
  auto r = say("\xEF\xBB\xBFhi");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("Hello, this is My Shop.", 0), 0u);
  EXPECT_EQ(newRows()[0], (Row{"in", "hi", "", ""}));
}

TEST_F(HandleTest, KeyFromChannelAndChannelRecorded) {
  shop::Inbound in;
  in.Channel = "telegram";
  in.Account = "bot1";
  in.SenderID = "42";
  in.Text = "thanks";
  // Without a phone the customer is stored under channel and sender id joined by a colon. The
  // helpers look customers up by phone, so it is set to that key.
  phone = "telegram:42";
  EXPECT_EQ(texts(bot.Handle(base::Background(), in)), Strings{"You're welcome! Write any time."});
  auto c = me();
  EXPECT_EQ(c.Channel, "telegram");
  EXPECT_EQ(c.Account, "bot1");
  EXPECT_EQ(c.JID, "42");
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].first.Channel, "telegram");
  EXPECT_EQ(sender->sent[0].first.Account, "bot1");
  EXPECT_EQ(newRows().size(), 2u);

  // Another account of the channel replaces the stored one before replying.
  in.Account = "bot2";
  bot.Handle(base::Background(), in);
  EXPECT_EQ(sender->sent.back().first.Account, "bot2");
  EXPECT_EQ(me().Account, "bot2");
}

TEST_F(HandleTest, SendFailuresAreLoggedAndTheRestStillGoes) {
  set("sells", "services");
  service("Haircut", 300, 30);
  say("book haircut");
  say("tomorrow 10:00");
  // From here on the sender turns replies down but still records each attempt.
  sender->refuse = true;
  auto r = say("yes");
  EXPECT_EQ(r.size(), 2u);
  // One reply to the booking, one to the time, then the invoice and the payment request. A refused
  // invoice must not hold back the payment text.
  EXPECT_EQ(sender->sent.size(), 4u);  // both replies were tried
  int lines = 0;
  for (const auto& l : debugLines) lines += l == "send: daily cap reached";
  EXPECT_EQ(lines, 2);
  auto rows = newRows();
  // Two rows for the booking, two for the time, and three for "yes" with its two replies.
  EXPECT_EQ(rows.size(), 2u + 2u + 3u);  // every reply logged though refused

  // Without a sender replies are logged, not sent.
  bot.Send = nullptr;
  EXPECT_EQ(say("thanks"), Strings{"You're welcome! Write any time."});
  EXPECT_EQ(newRows().size(), 2u);
  EXPECT_EQ(sender->sent.size(), 4u);
}

TEST_F(HandleTest, ModelTurnTexts) {
  product("Honey", 250, 12);
  // A greeting followed by more: the model gets the rest.
  brain->turns.push_back({{"search_product", {{"query", "honey"}}}});
  auto r = say("hi do you have honey");
  EXPECT_EQ(brain->seen.back(), "do you have honey");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "Here is what we have:\n1. Honey - INR 250.00 (12 in stock)\nTo order, reply for example: add 2 Honey");

  // A bare greeting while the cart has items: the model gets an empty text.
  auto c = me();
  auto cart = store->EnsureCart(c.ID);
  ASSERT_TRUE(cart.ok() && *cart);
  // Put into the store directly, so no message uses up a scripted turn. With an item in the cart
  // the greeting is no longer answered by the fast path.
  ASSERT_FALSE(store->AddItem((*cart)->ID, *peer.namedItem("honey"), 1));
  brain->turns.push_back({{"about_shop", {{"topic", "hello"}}}});
  say("Hello!");
  EXPECT_EQ(brain->seen.back(), "");

  // A failing model: a hand-off, never the error.
  brain->fail = base::Error::New("connection refused");
  newRows();
  // The customer sees the same hand-off text as for an unclear message, and the cause goes only to
  // the debug lines. No call was made, so the logged marker is empty and the tool is "none".
  EXPECT_EQ(say("some question about the cart"), Strings{kHandoff});
  EXPECT_TRUE(hasLine("model error: connection refused"));
  EXPECT_EQ(reasons().back(), "model made no tool call");
  EXPECT_EQ(newRows().back(), (Row{"out", kHandoff, "none", ""}));
}

TEST_F(HandleTest, YesWithoutReadyCartGoesOn) {
  product("Honey", 250, 12);
  // A bare "yes" confirms directly only when a cart is ready. Here it goes to the model, and even
  // the model's confirm_order call ends in a hand-off, because the tool checks the cart for
  // itself.
  brain->turns.push_back({{"confirm_order", {{"answer", "yes"}}}});
  EXPECT_EQ(say("yes"), Strings{kHandoff});  // nothing in the cart
  EXPECT_EQ(reasons(), Strings{"confirm_order: nothing in the cart"});
  EXPECT_EQ(brain->seen, Strings{"yes"});
}

}  // namespace
}  // namespace handletest
