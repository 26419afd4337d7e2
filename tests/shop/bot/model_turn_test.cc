/*
 * Checks how the tool calls of a scripted model become shop replies, cart changes, handoff rows
 * and log lines. The first tests pin helpers that need no fixture: the tool table, its schemas and
 * the two argument formatters. The ModelTurn tests script the fake brain, run one message through
 * peer.ask, then read back the replies, brain->lastCalls, the cart and the handoffs. The Dispatch
 * tests give peer.run a tool name directly, so no model takes part, and the last group enters
 * through peer.faq, peer.search and bot.Handle. Within a test the store and the brain's script
 * carry over from one message to the next, so the order of steps matters.
 */
#include "shop/bot/model_turn.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shop/bot/bot_fixture.h"
#include "base/json/json.h"
#include "corvantix/tool.h"
#include "shop/bot/actions.h"
#include "tests/shop/store/store_peer.h"

namespace {

using base::Json;
using shoptest::BotFixture;
using shoptest::Call;
using shoptest::kHandoff;

// Pins names, row order and wording exactly. The checks below address rows by index, so inserting
// or moving a tool shifts every later index here, and the toolkit test further down relies on the
// same order.
TEST(ShopTools, TableAndSchemasAsTheShellReadsThem) {
  const auto& t = shop::shopTools();
  std::vector<std::string> names;
  for (const auto& row : t) names.emplace_back(row.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"faq", "search_product", "add_to_order", "pick_slot", "confirm_order",
                                             "send_payment_qr", "order_status", "about_shop", "none",
                                             "find_customer"}));
  EXPECT_EQ(t[0].Description,
            "Answer general questions about the shop: hours, open, delivery, deliver, returns, refund, organic, "
            "certified.");
  EXPECT_EQ(t[1].Description,
            "Search products. Use when the customer asks if the shop has a product, its price or stock, e.g. do you "
            "have honey.");
  EXPECT_EQ(t[2].Description,
            "Add a product and quantity to the order when the customer wants to buy, e.g. 1 coconut oil please.");
  EXPECT_EQ(t[3].Description, "Pick a delivery slot (day or time or slot number), e.g. Saturday 10-12.");
  EXPECT_EQ(t[4].Description, "Confirm the order when the customer says yes.");
  EXPECT_EQ(t[5].Description, "Send the payment QR code so the customer can pay.");
  EXPECT_EQ(t[6].Description, "Get the status of the customer's order, e.g. where is my order.");
  EXPECT_EQ(t[7].Description, "Greeting or who the shop is: hello, hi, who are you, what kind of shop is this.");
  EXPECT_EQ(t[8].Description, "Use for anything else, e.g. weather, jokes, news.");
  // The last description ends in a sample customer name that is left open. Only its shape is
  // checked: the fixed opening, then one word without spaces and a closing full stop.
  std::string fc(t[9].Description);
  const std::string head =
      "Shop owner only: look up a customer record by the word customer plus a name, e.g. find customer ";
  // Must hold before the substr below, which throws when the start lies past the end of the
  // string.
  ASSERT_EQ(fc.rfind(head, 0), 0u);
  std::string sample = fc.substr(head.size());
  // At least one character of name plus the full stop. It also keeps back() away from an empty
  // string.
  ASSERT_GE(sample.size(), 2u);
  EXPECT_EQ(sample.back(), '.');
  EXPECT_EQ(sample.find(' '), std::string::npos);

  struct Case {
    size_t row;
    std::string schema;
  };
  // Schemas are compared as marshalled text, so key order and spacing count: keys come out sorted,
  // without blanks. A tool whose arguments are all optional still carries an empty "required"
  // list, as rows 5 and 6 show.
  const std::vector<Case> cases = {
      {0, R"({"properties":{"question":{"type":"string"}},"required":["question"],"type":"object"})"},
      {2,
       R"({"properties":{"product":{"type":"string"},"quantity":{"type":"integer"}},"required":["product","quantity"],"type":"object"})"},
      {4, R"({"properties":{"answer":{"type":"string"}},"required":["answer"],"type":"object"})"},
      {5, R"({"properties":{"order_id":{"type":"string"}},"required":[],"type":"object"})"},
      {6, R"({"properties":{"order_id":{"type":"string"}},"required":[],"type":"object"})"},
      {9, R"({"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(shop::toolSchema(t[c.row])), c.schema) << t[c.row].Name;
}

TEST(StringArgs, PlainTextsOfPresentValues) {
  // One value of each JSON kind. Strings lose their outer blanks, numbers and booleans become
  // their plain text, lists and objects become compact JSON, and the null entry yields no key at
  // all, so "none" is missing from the expected map.
  Json args = Json::parse(R"({"product":"  honey ","quantity":2,"price":2.5,"big":1e21,"flag":true,
    "none":null,"list":[1,"a"],"obj":{"k":"v"},"neg":-3})");
  auto got = shop::stringArgs(args);
  std::map<std::string, std::string> want = {
      {"product", "honey"}, {"quantity", "2"},   {"price", "2.5"},         {"big", "1e+21"},
      {"flag", "true"},     {"list", "[1,\"a\"]"}, {"obj", "{\"k\":\"v\"}"}, {"neg", "-3"},
  };
  EXPECT_EQ(got, want);
  // Input that is not an object, here null and a list, gives an empty map and no error.
  EXPECT_TRUE(shop::stringArgs(Json()).empty());
  EXPECT_TRUE(shop::stringArgs(Json::array({1})).empty());
}

TEST(CallString, SortedUnquotedPairs) {
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  // Covers the text form used for logs and for the raw field. Keys are sorted by byte value, so
  // "B" (66) comes before "a" (97). A whole number such as 2.0 prints as 2, null arguments are
  // dropped, and values are not quoted, so a comma inside a value looks just like a separator.
  const std::vector<Case> cases = {
      {"add_to_order", R"({"quantity":2,"product":" honey "})", "add_to_order(product=honey, quantity=2)"},
      {"add_to_order", R"({"quantity":2.0,"product":"honey"})", "add_to_order(product=honey, quantity=2)"},
      {"none", "{}", "none()"},
      {"faq", R"({"question":"open, today?","x":null})", "faq(question=open, today?)"},
      {"t", R"({"b":"1","B":"2","a":"3"})", "t(B=2, a=3, b=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shop::callString(c.name, Json::parse(c.args)), c.want) << c.args;
}

// Common stock for the turn tests: two products with 10 pieces each and one delivery slot. Prices,
// stock counts and the slot label reappear in the expected reply texts, so changing them here
// breaks those strings.
class ModelTurn : public BotFixture {
 protected:
  void SetUp() override {
    BotFixture::SetUp();
    honey = product("Honey", 250, 10);
    // The last argument makes "chai" a second way to ask for Green Tea; the merge test depends on
    // it.
    tea = product("Green Tea", 120, 10, "chai");
    slot("Sat 10-12");
  }
  shop::Product honey, tea;
};

TEST_F(ModelTurn, ToolkitHoldsTheTenShopToolsAndIsKept) {
  auto kit = peer.Toolkit();
  ASSERT_TRUE(kit.ok()) << kit.error().message();
  auto tools = (*kit)->Tools();
  ASSERT_EQ(tools.size(), 10u);  // no built-in tools
  // Tools are matched to the table by index, so the toolkit has to keep the table's order as well
  // as its content.
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& row = shop::shopTools()[i];
    EXPECT_EQ(tools[i].Name, row.Name);
    EXPECT_EQ(tools[i].Description, row.Description);
    EXPECT_EQ(tools[i].InputSchema, shop::toolSchema(row));
    EXPECT_EQ(tools[i].Source, "native");
    EXPECT_FALSE(tools[i].Hints.has_value());
    EXPECT_FALSE(static_cast<bool>(tools[i].ConcurrencySafe));
  }
  auto again = peer.Toolkit();
  ASSERT_TRUE(again.ok());
  // The same pointer on the second request shows that the toolkit is built once and then reused.
  EXPECT_EQ(again->get(), kit->get());
  // Outside a turn a call does nothing.
  auto r = (*kit)->Execute(std::nullopt, "add_to_order", Json{{"product", "honey"}, {"quantity", 1}});
  // A call outside a turn still succeeds as a call. The refusal is ordinary output text, and the
  // cart stays untouched.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "no message in progress");
  EXPECT_FALSE(hasCart());
}

TEST_F(ModelTurn, SeveralAddsMergeIntoOneCartReply) {
  // Quantity arrives once as the string "1" and otherwise as a number; both must work. "green tea"
  // and "chai" name the same product, so three calls should leave two order lines.
  brain->calls = {{"add_to_order", {{"product", "honey"}, {"quantity", 2}}},
                  {"add_to_order", {{"product", "green tea"}, {"quantity", "1"}}},
                  {"add_to_order", {{"product", "chai"}, {"quantity", 3}}}};
  auto a = peer.ask(base::Background(), "2 honey, 1 green tea and 3 chai", cust);
  EXPECT_EQ(brain->seen, std::vector<std::string>{"2 honey, 1 green tea and 3 chai"});
  EXPECT_EQ(a.tool, "add_to_order");
  EXPECT_EQ(a.raw,
            "add_to_order(product=honey, quantity=2) + add_to_order(product=green tea, quantity=1) + "
            "add_to_order(product=chai, quantity=3)");
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].kind, "cart");
  // The added text keeps one part per call, in call order, even when two calls hit the same
  // product. Only the order lines below are merged: 1 + 3 = 4 Green Tea at 120 makes 480, and with
  // 2 Honey at 250 the total is 980.
  EXPECT_EQ(a.replies[0].added, "2 x Honey and 1 x Green Tea and 3 x Green Tea");
  EXPECT_EQ(a.replies[0].Text,
            "Added 2 x Honey and 1 x Green Tea and 3 x Green Tea.\n"
            "Your order 1042:\n"
            "- 2 x Honey = INR 500.00\n"
            "- 4 x Green Tea = INR 480.00\n"
            "Total: INR 980.00\n"
            "Pick a delivery slot:\n"
            "1. Sat 10-12\n"
            "Reply for example: slot 1");
  // The model saw each call's own reply, before merging.
  ASSERT_EQ(brain->lastCalls.size(), 3u);
  EXPECT_EQ(brain->lastCalls[1].Output.rfind("Added 1 x Green Tea.\nYour order 1042:\n", 0), 0u)
      << brain->lastCalls[1].Output;
  // The stored cart has to agree with the merged reply: two lines, with the tea quantities summed.
  auto o = cart();
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].Qty, 2);
  EXPECT_EQ(o.Items[1].Qty, 4);
  EXPECT_TRUE(hasLine("model: " + a.raw));
  // The turn is over: a late call does nothing.
  EXPECT_EQ(peer.exec("add_to_order", Json{{"product", "honey"}}), "no message in progress");
}

TEST_F(ModelTurn, ASecondActionIsSkipped) {
  // The first call settles what the turn does. After a search, the add is answered with a skip
  // text and does not run, yet it still shows up in the raw string.
  brain->calls = {{"search_product", {{"query", "honey"}}},
                  {"add_to_order", {{"product", "honey"}, {"quantity", 2}}}};
  auto a = peer.ask(base::Background(), "honey?", cust);
  EXPECT_EQ(a.tool, "search_product");
  EXPECT_EQ(a.raw, "search_product(query=honey) + add_to_order(product=honey, quantity=2)");
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].Text.rfind("Here is what we have:\n1. Honey", 0), 0u);
  ASSERT_EQ(brain->lastCalls.size(), 2u);
  EXPECT_EQ(brain->lastCalls[1].Output, "skipped: one action per message");
  // The model gets the skip as a normal result, not as an error.
  EXPECT_FALSE(brain->lastCalls[1].IsError);
  EXPECT_FALSE(hasCart());
  EXPECT_TRUE(hasLine("skipped extra call add_to_order"));

  // An add first: a search after it is skipped, and so is every add after
  // a skipped call.
  brain->calls = {{"add_to_order", {{"product", "honey"}, {"quantity", 1}}},
                  {"search_product", {{"query", "tea"}}},
                  {"add_to_order", {{"product", "tea"}, {"quantity", 1}}}};
  // The cart is still empty at this point because the add of the first half was skipped, so the
  // single Honey line checked below comes from this message alone.
  a = peer.ask(base::Background(), "honey and tea", cust);
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].added, "1 x Honey");
  EXPECT_EQ(brain->lastCalls[1].Output, "skipped: one action per message");
  EXPECT_EQ(brain->lastCalls[2].Output, "skipped: one action per message");
  auto o = cart();
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Name, "Honey");
}

TEST_F(ModelTurn, TwoNoneCallsGiveOneHandoff) {
  // A repeated none call adds neither a second reply nor a second handoff row. Compare the next
  // test, where two failing adds share one reply but leave two rows.
  brain->calls = {{"none", {{"reason", "weather"}}}, {"none", {{"reason", "jokes"}}}};
  auto a = peer.ask(base::Background(), "will it rain", cust);
  EXPECT_EQ(a.tool, "none");
  EXPECT_EQ(a.raw, "none(reason=weather) + none(reason=jokes)");
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].Text, kHandoff);
  auto h = handoffs();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Reason, "model chose none");
  EXPECT_EQ(h[0].Text, "will it rain");
  EXPECT_EQ(brain->lastCalls[0].Output, kHandoff);
}

TEST_F(ModelTurn, TwoFailingAddsGiveOneHandoffReplyAndTwoRows) {
  // Neither product is in stock data set up by the fixture, so both adds fail. The customer sees
  // one handoff reply, while the rows keep a reason for each failed product.
  brain->calls = {{"add_to_order", {{"product", "ghee"}, {"quantity", 1}}},
                  {"add_to_order", {{"product", "jaggery"}, {"quantity", 1}}}};
  auto a = peer.ask(base::Background(), "ghee and jaggery", cust);
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].kind, "handoff");
  auto h = handoffs();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Reason, "add_to_order: no product matches \"jaggery\"");  // newest first
  EXPECT_EQ(h[1].Reason, "add_to_order: no product matches \"ghee\"");
}

TEST_F(ModelTurn, AnAddAfterAFailedAddStillJoinsTheTurn) {
  // A failed add does not close the turn the way a skipped call does: the next add still runs, and
  // its cart reply follows the handoff reply instead of replacing it.
  brain->calls = {{"add_to_order", {{"product", "ghee"}, {"quantity", 1}}},
                  {"add_to_order", {{"product", "honey"}, {"quantity", 1}}}};
  auto a = peer.ask(base::Background(), "ghee and honey", cust);
  ASSERT_EQ(a.replies.size(), 2u);
  EXPECT_EQ(a.replies[0].kind, "handoff");
  EXPECT_EQ(a.replies[1].kind, "cart");
  EXPECT_EQ(a.replies[1].Text.rfind("Added 1 x Honey.\n", 0), 0u);
}

TEST_F(ModelTurn, NoToolCallIsHandedOver) {
  // The model's free text does not reach the customer; a turn without a tool call ends in the
  // handoff text.
  brain->text = "I think you want honey.";
  auto a = peer.ask(base::Background(), "hmm", cust);
  EXPECT_EQ(a.tool, "none");
  // Tool "none" with an empty raw string marks a turn without calls. A real none call leaves its
  // own text there, such as none(reason=weather).
  EXPECT_EQ(a.raw, "");
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].Text, kHandoff);
  auto h = handoffs();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Reason, "model made no tool call");
  EXPECT_TRUE(hasLine("model: "));
}

TEST_F(ModelTurn, BrainFailure) {
  // Without calls: handed over.
  brain->fail = base::Error::New("model server down");
  auto a = peer.ask(base::Background(), "honey", cust);
  EXPECT_TRUE(hasLine("model error: model server down"));
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(handoffs().at(0).Reason, "model made no tool call");
  // Replies gathered before the failure stand.
  brain->calls = {{"add_to_order", {{"product", "honey"}, {"quantity", 1}}}};
  // The failure set above is still in force, so this turn runs its scripted add and then ends in
  // the error. The cart reply must survive that.
  a = peer.ask(base::Background(), "honey", cust);
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].kind, "cart");
  EXPECT_EQ(cart().Items.at(0).Qty, 1);  // run once, not again
}

TEST_F(ModelTurn, AnUnknownToolForAGreetingAnswersAboutTheShop) {
  // The toolkit has no such tool and returns an error to the model, but the turn still looks at
  // the customer's text. "hello" is a greeting and gets the shop introduction without a handoff
  // row.
  brain->calls = {{"greet_customer", Json::object()}};
  auto a = peer.ask(base::Background(), "hello", cust);
  EXPECT_EQ(a.tool, "greet_customer");
  EXPECT_EQ(a.raw, "greet_customer()");
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].Text,
            "Hello, this is My Shop.\nAsk for a product (for example: do you have honey) or about hours and delivery.");
  EXPECT_TRUE(brain->lastCalls[0].IsError);  // the toolkit's unknown-tool result
  EXPECT_TRUE(handoffs().empty());
  // The same name on another text is handed over.
  a = peer.ask(base::Background(), "what's up", cust);
  EXPECT_EQ(a.replies.at(0).Text, kHandoff);
  EXPECT_EQ(handoffs().at(0).Reason, "unknown tool greet_customer");
}

// Calls peer.run with a tool name, arguments and the customer's text, so each branch is reached
// without scripting a model turn.
class Dispatch : public ModelTurn {};

TEST_F(Dispatch, HandOffReasonsOfTheDispatcher) {
  struct Case {
    std::string tool;
    std::map<std::string, std::string> args;
    std::string text;
    std::string reason;
  };
  // Each row is a refusal, and the reason starts with the tool's name except for none and unknown
  // tools. The customer's text matters besides the arguments: about_shop is refused because "will
  // it rain" is no greeting. A name of blanks is treated like a wrong name, not as a match for
  // anyone.
  const std::vector<Case> cases = {
      {"order_status", {}, "where is my order", "order_status: customer has no order"},
      {"send_payment_qr", {}, "send qr", "send_payment_qr: no order waiting for payment"},
      {"about_shop", {{"topic", "weather"}}, "will it rain", "about_shop: message is not a greeting or a question about the shop"},
      {"none", {}, "jokes", "model chose none"},
      {"find_customer", {{"name", "Ravi"}}, "find customer Ravi", "find_customer: not the sender's own record"},
      {"find_customer", {{"name", "  "}}, "find customer", "find_customer: not the sender's own record"},
      {"lookup", {}, "zzz", "unknown tool lookup"},
      {"pick_slot", {{"slot", "1"}}, "1", "pick_slot: cart is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.reason);
    // Clears the rows left by the previous case, so that exactly one row can be expected each
    // time.
    ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("DELETE FROM handoffs").ok());
    auto outs = peer.run(c.tool, c.args, c.text, cust);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].Text, kHandoff);
    auto h = handoffs();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Reason, c.reason);
    EXPECT_EQ(h[0].Text, c.text);
  }
}

TEST_F(Dispatch, AnswersOfTheDispatcher) {
  // Set returns an error value that is false on success, hence ASSERT_FALSE. The text is stored
  // with outer blanks, and the reply below shows it trimmed.
  ASSERT_FALSE(store->Set("soul", "  We keep bees.  "));
  auto outs = peer.run("about_shop", {{"topic", "who"}}, "who are you", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text,
            "Hello, this is My Shop. We keep bees.\n"
            "Ask for a product (for example: do you have honey) or about hours and delivery.");

  // The sender's own record only; the name matches inside, in any case.
  outs = peer.run("find_customer", {{"name", " RAO "}}, "find customer rao", cust);
  EXPECT_EQ(outs.at(0).Text, "We have you as Asha Rao, with 0 order(s).");

  // Two Honey at 250 make the INR 500.00 asked for below and lower the stock from 10 to 8, which
  // the later search reply shows.
  auto placed = placedOrder(honey, 2);
  ASSERT_TRUE(store->EnsureCart(cust.ID).ok());  // a new cart is not counted
  outs = peer.run("find_customer", {{"name", "asha"}}, "find customer asha", cust);
  EXPECT_EQ(outs.at(0).Text, "We have you as Asha Rao, with 1 order(s).");

  // The newer, still open cart is passed over: the status is that of the placed order.
  outs = peer.run("order_status", {}, "status?", cust);
  EXPECT_EQ(outs.at(0).Text, "Order 1042: Waiting for payment.");
  ASSERT_FALSE(store->Set("pay_note", "Acct 9"));
  // The order number given by the model, 77, is not the customer's order. The reply is still about
  // 1042, the one waiting for payment.
  outs = peer.run("send_payment_qr", {{"order_id", "77"}}, "qr please", cust);
  EXPECT_EQ(outs.at(0).Text,
            "My Shop: please pay INR 500.00. Bank transfer: Acct 9. Put order 1042 in the payment note or reference.");

  // Paid orders no longer wait for payment.
  ASSERT_TRUE(store->Advance(placed.ID, "paid").ok());
  outs = peer.run("send_payment_qr", {}, "qr please", cust);
  EXPECT_EQ(outs.at(0).kind, "handoff");
  outs = peer.run("order_status", {}, "status?", cust);
  EXPECT_EQ(outs.at(0).Text, "Order 1042: Payment received.");

  faqRow("Do you deliver?", "Yes, in town.", "delivery");
  // The question and the text are matched together.
  outs = peer.run("faq", {{"question", "zzq"}}, "do you deliver", cust);
  // "zzq" alone matches nothing; the customer's own text brings the match.
  EXPECT_EQ(outs.at(0).Text, "Yes, in town.");
  outs = peer.run("search_product", {{"query", "honey"}}, "honey?", cust);
  EXPECT_EQ(outs.at(0).Text.rfind("Here is what we have:\n1. Honey - INR 250.00 (8 in stock)\n", 0), 0u)
      << outs.at(0).Text;
  // No quantity argument is given, so the 3 is taken from the customer's text.
  outs = peer.run("add_to_order", {{"product", "honey"}}, "3 honey", cust);
  EXPECT_EQ(outs.at(0).added, "3 x Honey");
  outs = peer.run("pick_slot", {{"slot", "1"}}, "1", cust);
  EXPECT_EQ(cart().SlotLabel, "Sat 10-12");
}

TEST_F(Dispatch, StatusWithASlotAndBookingWords) {
  // The steps build on each other: cart, item, slot, then confirmation. The order is read again by
  // its ID after the item and slot are written, and that fresh copy is what gets confirmed.
  auto c = store->EnsureCart(cust.ID);
  ASSERT_FALSE(store->AddItem((*c)->ID, honey, 1));
  ASSERT_FALSE(store->SetSlot((*c)->ID, 1));
  ASSERT_TRUE(store->Confirm(**store->Order((*c)->ID)).ok());
  auto outs = peer.run("order_status", {}, "status?", cust);
  EXPECT_EQ(outs.at(0).Text, "Order 1042: Waiting for payment. Delivery slot: Sat 10-12.");
  // Only the wording changes with this setting: Order becomes Booking and Delivery slot becomes
  // Time. The order itself is the same one as above.
  ASSERT_FALSE(store->Set("sells", "services"));
  outs = peer.run("order_status", {}, "status?", cust);
  EXPECT_EQ(outs.at(0).Text, "Booking 1042: Waiting for payment. Time: Sat 10-12.");
}

TEST_F(Dispatch, ConfirmOrderGoesToTheConfirmation) {
  // The model's answer argument says yes, but the customer's words decide. "maybe later" is no
  // consent, so nothing is confirmed.
  auto outs = peer.run("confirm_order", {{"answer", "yes"}}, "maybe later", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].kind, "handoff");
  EXPECT_EQ(handoffs().at(0).Reason, "confirm_order: message is not YES");
}

class FallbackAndHandle : public ModelTurn {};

TEST_F(FallbackAndHandle, FaqAndSearchTryTheBuiltInAnswersBeforeHandingOver) {
  // The first argument matches no FAQ entry, so the customer's text is tried against the built-in
  // answers. An empty kind sets such an answer apart from a handoff.
  auto outs = peer.faq("zzq thanks", "thanks", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].kind, "");
  EXPECT_NE(outs[0].Text, kHandoff);
  // The search for "unicorn" finds nothing, but the text asks for the range, so the product list
  // is sent instead of a handoff.
  outs = peer.search("unicorn", "what do you have", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text.rfind("Here is what we have:\n1. Green Tea", 0), 0u) << outs[0].Text;
  EXPECT_TRUE(handoffs().empty());
}

TEST_F(FallbackAndHandle, AModelTurnIsLoggedWithItsCallsAndSentOnce) {
  // Runs the whole path for an incoming message. The merged reply must be returned, sent once and
  // logged once, with the same text in all three places.
  brain->calls = {{"add_to_order", {{"product", "honey"}, {"quantity", 2}}},
                  {"add_to_order", {{"product", "green tea"}, {"quantity", 1}}}};
  shop::Inbound in;
  in.Channel = "whatsapp";
  in.SenderID = "911234@chat";
  in.Phone = "+911234";
  in.Text = "2 jars of honey and 1 green tea";
  auto outs = bot.Handle(base::Background(), in);
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].second.Text, outs[0].Text);
  EXPECT_EQ(sender->sent[0].first.JID, "911234@chat");
  EXPECT_EQ(outs[0].Text.rfind("Added 2 x Honey and 1 x Green Tea.\nYour order 1042:\n", 0), 0u) << outs[0].Text;
  auto log = store->ChatLog(10);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 2u);  // newest first
  EXPECT_EQ((*log)[1].Direction, "in");
  EXPECT_EQ((*log)[1].Text, "2 jars of honey and 1 green tea");
  EXPECT_EQ((*log)[0].Direction, "out");
  EXPECT_EQ((*log)[0].Text, outs[0].Text);
  // The log's tool field names one tool for the turn, while the raw field below keeps both calls.
  EXPECT_EQ((*log)[0].Tool, "add_to_order");
  EXPECT_EQ((*log)[0].Raw, "add_to_order(product=honey, quantity=2) + add_to_order(product=green tea, quantity=1)");
  auto o = cart();
  ASSERT_EQ(o.Items.size(), 2u);
  // 2 x 250 + 120 = 620.
  EXPECT_DOUBLE_EQ(o.Total, 620);
}

TEST_F(FallbackAndHandle, AModelTurnWithoutCallsIsLoggedAsNone) {
  // No phone is set, and the brain has no script, so it makes no call. Channel and sender ID then
  // form the key "telegram:42", which both the chat log and the handoff row use as the phone.
  shop::Inbound in;
  in.Channel = "telegram";
  in.SenderID = "42";
  in.Text = "zzq plugh xyzzy";
  auto outs = bot.Handle(base::Background(), in);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, kHandoff);
  // The log is newest first, so a limit of 1 returns the outgoing reply and not the customer's
  // message.
  auto log = store->ChatLog(1);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Phone, "telegram:42");
  EXPECT_EQ((*log)[0].Tool, "none");
  EXPECT_EQ((*log)[0].Raw, "");
  auto h = handoffs();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Reason, "model made no tool call");
  EXPECT_EQ(h[0].Phone, "telegram:42");
}

}  // namespace
