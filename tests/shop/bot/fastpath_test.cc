// The fast path before the model: greetings, booking phrases, the rules
// with and without items in the cart, catalogue requests, and the shared
// answers (hours, next free times, catalogue, named item).
#include "shop/bot/fastpath.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shop/bot/bot_fixture.h"
#include "shop/hours/availability.h"
#include "shop/hours/services.h"
#include "tests/shop/store/store_peer.h"

namespace handletest {
namespace {

// Pins how a leading greeting is cut off. The remainder comes back lower-cased and without
// punctuation, so a name after "Hey," survives as a plain lower-case word. Small talk such as "how
// are you" and polite forms such as "sir" are swallowed with the greeting and leave an empty
// remainder. An empty message is not a greeting.
TEST(SplitGreeting, Cases) {
  struct Case {
    std::string text, rest;
    bool greeted;
  };
  const std::vector<Case> cases = {
      {"hi", "", true},
      {"Hello sir", "", true},
      {"good morning how are you", "", true},
      {"Hi there!", "", true},
      {"hello there all", "", true},
      {"Namaste, madam", "", true},
      {"hi do you have honey", "do you have honey", true},
      {"Hey, Bob!", "bob", true},
      {"hiya", "hiya", false},      // not a greeting word
      {"say hi", "say hi", false},  // the greeting must open the message
      {"Good  evening   sir?", "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [rest, greeted] = shop::splitGreeting(c.text);
    EXPECT_EQ(rest, c.rest) << c.text;
    EXPECT_EQ(greeted, c.greeted) << c.text;
  }
}

// Starts each test with two products and a customer whose cart is still empty. Most steps under
// test depend on whether that cart has items, so a test that needs a filled one calls fillCart
// itself.
class FastPathTest : public BotTest {
 protected:
  // The base set-up runs first because product and customer need what it prepares. The figures
  // reappear in the expected texts: 250 with stock 12 reads "INR 250.00 (12 in stock)".
  void SetUp() override {
    BotTest::SetUp();
    honey = product("Honey", 250, 12, "organic");
    oil = product("Coconut Oil", 180, 5, "oil");
    c = customer();
  }
  // Puts one honey into the customer's cart.
  void fillCart() {
    // Two checks are needed: the call itself must succeed and the value inside it must be set
    // before it is dereferenced twice.
    auto cart = store->EnsureCart(c.ID);
    ASSERT_TRUE(cart.ok() && *cart);
    // An error converts to true, so ASSERT_FALSE here means that the item went in.
    ASSERT_FALSE(store->AddItem((*cart)->ID, honey, 1));
  }
  shop::Product honey, oil;
  shop::Customer c;
};

TEST_F(FastPathTest, EmptyCartSteps) {
  // Gives the "do you deliver" case a stored question to be answered from.
  faqRow("Do you deliver?", "Within 5 km.", "deliver");
  struct Case {
    std::string text, tool, raw;  // tool "" = not settled
  };
  const std::vector<Case> cases = {
      {"hi", "about_shop", "go:greeting"},
      {"Hello sir", "about_shop", "go:greeting"},
      {"good morning how are you", "about_shop", "go:greeting"},
      {"thanks", "thanks", "go:builtin_thanks"},
      {"do you deliver", "faq", "go:builtin_faq"},
      {"hi, what is the price of honey", "price", "go:builtin_price"},
      {"what do you have", "search_product", "go:catalog"},
      {"hello, menu please", "search_product", "go:catalog"},
      {"what do you have in oil", "", ""},  // names an item: not a catalogue request
      {"hi do you have honey", "", ""},     // not bare: the rest goes on to the model
      {"I'd like honey", "", ""},           // i, d, like: no booking intent
      {"tell me a joke", "", ""},
  };
  // Tool, marker, replies and the settled flag have to agree: an unsettled message leaves all of
  // them empty. Something half filled would mean a reply was prepared for a message that still
  // goes to the model.
  for (const auto& cs : cases) {
    auto fp = peer.goFirst(c, cs.text);
    EXPECT_EQ(fp.settled, !cs.tool.empty()) << cs.text;
    EXPECT_EQ(fp.tool, cs.tool) << cs.text;
    EXPECT_EQ(fp.raw, cs.raw) << cs.text;
    EXPECT_EQ(fp.replies.empty(), cs.tool.empty()) << cs.text;
  }
  // Answering must not create a cart as a side effect, not even for the messages that name honey.
  EXPECT_FALSE(cartOf(c).has_value());
}

TEST_F(FastPathTest, BookingPhraseAddsOneOfTheItem) {
  struct Case {
    std::string text;
    bool adds;
  };
  const std::vector<Case> cases = {
      {"I want 3 honey", true},  // always one on this path
      {"want coconut oil", true},
      {"i need honey please", true},
      {"book", false},           // fewer than two words
      {"i like honey", false},
      {"want please", false},    // only fillers left
      {"want bread", false},     // no item matches
  };
  // Counts the rows that should add, so the check after the loop fails if the table loses one of
  // its three adding phrases.
  int64_t want = 0;
  for (const auto& cs : cases) {
    auto fp = peer.goFirst(c, cs.text);
    // A phrase that does not book may still be settled by another step, so only the booking marker
    // is ruled out here.
    if (!cs.adds) {
      EXPECT_NE(fp.raw, "go:book") << cs.text;
      continue;
    }
    ++want;
    EXPECT_EQ(fp.tool, "add_to_order") << cs.text;
    EXPECT_EQ(fp.raw, "go:book") << cs.text;
    ASSERT_EQ(fp.replies.size(), 1u) << cs.text;
    EXPECT_EQ(fp.replies[0].kind, "cart") << cs.text;
    // Once the cart has items the booking step is no longer looked at.
    auto cart = cartOf(c);
    ASSERT_TRUE(cart);
    int64_t n = 0;
    for (const auto& it : cart->Items) n += it.Qty;
    EXPECT_EQ(n, 1) << cs.text;
    // Deletes the item rows directly and leaves the order row in place. The next phrase then meets
    // an empty cart again; with the items left in, the booking step would be skipped and the sum
    // would not start from 0.
    ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("DELETE FROM order_items").ok());
  }
  EXPECT_EQ(want, 3);
  // The loop emptied the cart after its last booking, so the same phrase books again. Finding the
  // text at position 0 with rfind is a prefix test: the reply must say 1, although the customer
  // wrote 3.
  auto fp = peer.goFirst(c, "I want 3 honey");
  EXPECT_EQ(fp.replies[0].Text.rfind("Added 1 x Honey.\n", 0), 0u) << fp.replies[0].Text;
}

TEST_F(FastPathTest, ServiceBookingPhrase) {
  set("sells", "services");
  // The fixture's two products are still stored, so the booking also has to work with them around.
  // The arguments are the price and the length in minutes.
  service("Haircut", 300, 30);
  auto fp = peer.goFirst(c, "book haircut");
  EXPECT_EQ(fp.tool, "add_to_order");
  EXPECT_EQ(fp.raw, "go:book");
  auto cart = cartOf(c);
  ASSERT_TRUE(cart);
  ASSERT_EQ(cart->Items.size(), 1u);
  EXPECT_EQ(cart->Items[0].Name, "Haircut");
  EXPECT_EQ(cart->Items[0].Qty, 1);
}

// The counterpart of EmptyCartSteps. Greetings, prices, the catalogue and booking phrases settle
// with an empty cart but are left to the model once something is in it, because there they may
// concern the open order.
TEST_F(FastPathTest, WithItemsInCartOnlyRulesAnswer) {
  fillCart();
  struct Case {
    std::string text, tool;  // "" = left to the model
  };
  const std::vector<Case> cases = {
      {"hi", ""},
      {"price of honey", ""},
      {"is honey in stock", ""},
      {"next free slot", ""},
      {"how long will it take", ""},
      {"what do you have", ""},
      {"book honey", ""},
      {"thanks", "thanks"},
      {"let me talk to a person", "human"},
      {"how to pay", "payment"},
      {"are you open on sunday", "hours"},
  };
  for (const auto& cs : cases) {
    auto fp = peer.goFirst(c, cs.text);
    EXPECT_EQ(fp.settled, !cs.tool.empty()) << cs.text;
    EXPECT_EQ(fp.tool, cs.tool) << cs.text;
    if (!cs.tool.empty()) {
      // Each settled answer here comes from a rule, so the marker can be built from the tool name:
      // "hours" gives "go:builtin_hours". Greeting, catalogue and booking steps use markers of
      // their own.
      EXPECT_EQ(fp.raw, "go:builtin_" + cs.tool) << cs.text;
    }
  }
  // Nothing was added by the booking phrase.
  EXPECT_EQ(cartOf(c)->Items.size(), 1u);
}

// The settings are changed between two calls on the same bot, so the greeting has to read them
// afresh. The "soul" text is trimmed and put after the shop name on the first line; without it
// that line ends at the name.
TEST_F(FastPathTest, GreetingText) {
  auto g = peer.greet();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Text,
            "Hello, this is My Shop.\nAsk for a product (for example: do you have honey) or about hours and delivery.");
  set("sells", "services");
  set("shop_name", "Glow Salon");
  set("soul", "  We love hair. ");
  EXPECT_EQ(peer.greet()[0].Text, "Hello, this is Glow Salon. We love hair.\nReply services to see what you can book.");
}

TEST_F(FastPathTest, CatalogueAskAndCatalogue) {
  struct Case {
    std::string text;
    bool ask;
  };
  // Punctuation is ignored, as in "price list?", but words must match whole, so "listing" does not
  // count as "list". Naming an item turns the request into a question about that item.
  const std::vector<Case> cases = {
      {"what do you have", true},   {"Show me your products", true}, {"price list?", true},
      {"what do you have honey", false}, {"listing", false},        {"is it available", true},
      {"hello", false},
  };
  for (const auto& cs : cases) EXPECT_EQ(peer.isCatalogAsk(cs.text), cs.ask) << cs.text;

  // The list is ordered by name: Coconut Oil comes first although Honey was stored first. The
  // closing example uses the first item listed.
  auto one = peer.catalog(c, "menu");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Text,
            "Here is what we have:\n1. Coconut Oil - INR 180.00 (5 in stock)\n2. Honey - INR 250.00 (12 in stock)\n"
            "To order, reply for example: add 2 Coconut Oil");
  for (int i = 0; i < 23; ++i) product("Item " + std::string(1, static_cast<char>('A' + i)), 10, 0);
  auto many = peer.catalog(c, "menu")[0].Text;
  EXPECT_NE(many.find("\n20. Item R - INR 10.00 (out of stock)\nand 5 more, ask for an item by name.\n"),
            std::string::npos)
      << many;
  EXPECT_EQ(many.find("21."), std::string::npos);
}

TEST_F(FastPathTest, NothingToSellHandsOff) {
  set("sells", "services");  // only products in the catalogue
  // Having products is not enough in a shop set to services. An empty list would help nobody, so
  // the customer gets the hand-off text and the reason is recorded for the shop.
  auto outs = peer.catalog(c, "menu");
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, kHandoff);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"catalog: nothing to sell"}));
}

// Question words such as "available", "how much" and "today" must not count as item names, or
// every stock question would match something. One word of a longer name is enough: "oil" finds
// Coconut Oil.
TEST_F(FastPathTest, NamedItemIgnoresRuleWords) {
  EXPECT_EQ(peer.namedItem("is honey available")->Name, "Honey");
  EXPECT_EQ(peer.namedItem("how much is the oil")->Name, "Coconut Oil");
  EXPECT_FALSE(peer.namedItem("is it available today"));
  EXPECT_FALSE(peer.namedItem("is bread available"));
  EXPECT_FALSE(peer.namedItem(""));
}

TEST_F(FastPathTest, HoursAnswer) {
  const std::string week = "Our hours: Mon–Sat 10:00 AM–7:00 PM.";
  struct Case {
    shop::Time at;
    std::string text, want;
  };
  // Both times are at 9:00, before opening, on a day that is open and on one that is closed. The
  // Friday cases thus show that "Open today" gives the day's hours and does not claim the shop is
  // open now.
  const shop::Time fri = shop::Time::Local(2037, 11, 20, 9, 0);
  const shop::Time sun = shop::Time::Local(2037, 11, 22, 9, 0);
  const std::vector<Case> cases = {
      {fri, "when are you open", week + "\nOpen today 10:00 AM–7:00 PM."},
      {fri, "open on sunday or monday?", "Yes, on Monday we are open 10:00 AM–7:00 PM.\n" + week +
                                              "\nOpen today 10:00 AM–7:00 PM."},
      {fri, "open on mon?", week + "\nOpen today 10:00 AM–7:00 PM."},  // only full names count
      {sun, "are you open on sunday",
       "Sorry, we are closed on Sundays.\n" + week + "\nClosed today, next open Mon 23 Nov 10:00 AM."},
  };
  for (const auto& cs : cases) {
    clock = cs.at;
    EXPECT_EQ(peer.hoursText(cs.text), cs.want) << cs.text;
  }
  // A date override closes today; the next open day is named.
  clock = fri;
  // An empty list of windows closes the date.
  ASSERT_FALSE(shop::SetOverride(*store, "2037-11-20", {}));
  // Windows are in minutes after midnight: 600 is 10:00 and 660 is 11:00. The start of the first
  // window is the time named as the next opening. The weekly line stays the same, since overrides
  // touch single dates.
  ASSERT_FALSE(shop::SetOverride(*store, "2037-11-21", {{600, 660}, {720, 780}}));
  EXPECT_EQ(peer.hoursText("opening hours?"), week + "\nClosed today, next open Sat 21 Nov 10:00 AM.");
  // Nothing open in the next 14 days.
  shop::Avail none;
  // Storing empty hours also drops the two overrides; otherwise Saturday the 21st would still be
  // named as the next open day.
  ASSERT_FALSE(shop::SetAvail(*store, none));
  EXPECT_EQ(peer.hoursText("hours"), "Our hours: " + none.weekText() + ".\nClosed today.");
}

TEST_F(FastPathTest, NextFreeTimes) {
  set("sells", "services");
  auto outs = peer.nextFree(c, "free times?");
  EXPECT_EQ(texts(outs), (std::vector<std::string>{kHandoff}));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"slots: no service"}));

  // Facial takes 60 minutes and Haircut 30, yet both are offered at half-hour starts. The shop
  // closes at 19:00, so at 17:50 a haircut still fits at 18:00 and 18:30, the latter ending
  // exactly at closing. At 18:45 no start is left and the next day is offered.
  service("Facial", 500, 60);
  service("Haircut", 300, 30);
  struct Case {
    shop::Time at;
    std::string text, want;
  };
  const std::vector<Case> cases = {
      // The first sellable service by name when none is named; at most 6.
      {shop::Time::Local(2037, 11, 20, 9, 0), "next free slot",
       "Next free times for Facial, Today (Fri 20): 10:00, 10:30, 11:00, 11:30, 12:00, 12:30.\nTo book, reply for "
       "example: book Facial"},
      {shop::Time::Local(2037, 11, 20, 17, 50), "any slot for haircut",
       "Next free times for Haircut, Today (Fri 20): 18:00, 18:30.\nTo book, reply for example: book Haircut"},
      // Nothing left today: the next day with times.
      {shop::Time::Local(2037, 11, 20, 18, 45), "haircut slots",
       "Next free times for Haircut, Tomorrow (Sat 21): 10:00, 10:30, 11:00, 11:30, 12:00, 12:30.\nTo book, reply "
       "for example: book Haircut"},
  };
  for (const auto& cs : cases) {
    clock = cs.at;
    auto got = peer.nextFree(c, cs.text);
    ASSERT_EQ(got.size(), 1u) << cs.text;
    EXPECT_EQ(got[0].Text, cs.want) << cs.text;
  }
  ASSERT_FALSE(shop::SetAvail(*store, shop::Avail{}));
  auto none = peer.nextFree(c, "slots");
  EXPECT_EQ(texts(none), (std::vector<std::string>{"Sorry, no free times in the next days. The shop will reply shortly."}));
  EXPECT_EQ(none[0].kind, "handoff");
  // Only the last reason is compared, because the hand-off at the top of the test is still in the
  // list.
  EXPECT_EQ(reasons().back(), "slots: none free");
}

TEST_F(FastPathTest, Fallback) {
  auto [a, ok1] = peer.fallback(c, "thanks");
  EXPECT_TRUE(ok1);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"You're welcome! Write any time."}));
  // Shows the catalogue being reached through the fallback as well. The flag tells whether an
  // answer was found; when it is false the reply list is empty.
  auto [b, ok2] = peer.fallback(c, "show me the list");
  EXPECT_TRUE(ok2);
  EXPECT_EQ(b[0].Text.rfind("Here is what we have:\n", 0), 0u);
  auto [n, ok3] = peer.fallback(c, "tell me a joke");
  EXPECT_FALSE(ok3);
  EXPECT_TRUE(n.empty());
}

}  // namespace
}  // namespace handletest
