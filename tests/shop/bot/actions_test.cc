/*
 * Checks how a shop's chat bot turns customer messages into replies, from splitting text into
 * keywords up to payment instructions. The plain text tests call free functions, while the others
 * build products, slots, FAQ rows and settings through fixture helpers, call one action on the
 * peer and compare the returned reply with what the store then holds. An action that cannot answer
 * returns a reply of kind "handoff" and leaves a row with its reason, so both sides are checked.
 * Cart tests depend on order: a product must exist before it is added, and an item must be in the
 * cart before a slot is picked.
 */
#include "shop/bot/actions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shop/bot/bot_fixture.h"
#include "shop/hours/services.h"
#include "shop/documents/upi.h"
#include "tests/shop/store/store_peer.h"

namespace {

using shoptest::BotFixture;
using shoptest::kHandoff;

// Copies the set into a vector so it compares directly with the wanted lists. The comparison
// follows the set's iteration order, so those lists are written in ascending order.
std::vector<std::string> keys(std::string_view text) {
  auto s = shop::keySet(text);
  return {s.begin(), s.end()};
}

// A word is cut after five bytes, so "organic" becomes "organ" and "coconut" becomes "cocon".
// One-byte words such as "x" and "7" are dropped, but two-byte ones such as "42" and "kg" stay.
// Case and punctuation do not matter, and repeats collapse into one key.
TEST(KeySet, DropsStopWordsAndShortWordsAndCutsToFiveBytes) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Do you have organic honey?", {"honey", "organ"}},
      {"a I x 7 the", {}},
      {"honey Honey HONEY!", {"honey"}},
      {"coconut-oil,  hair", {"cocon", "hair", "oil"}},
      {"42 kg", {"42", "kg"}},
      // The cut counts bytes: "é" is two bytes, so a character may split.
      {"crème", {"crèm"}},
      {"crèmes", {"crèm"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.text), c.want) << c.text;
  // "crème" takes six bytes because "è" needs two, so the cut leaves five bytes that show as four
  // characters.
  EXPECT_EQ(keys("crème")[0].size(), 5u);
}

// A yes may have words around it, as in "ok yes" or "yes, please", but not any words: "yes sure"
// is refused. A greeting must be the whole message, since "hi do you have honey" is a product
// question and must not be answered with a welcome. The greetings here also count as questions
// about the shop.
TEST(TextTests, YesGreetingAndAboutShop) {
  struct Case {
    std::string text;
    bool yes, greeting, about;
  };
  const std::vector<Case> cases = {
      {"Yes!", true, false, false},
      {"YES, please", true, false, false},
      {"  yes   i   confirm ", true, false, false},
      {"sí", true, false, false},
      {"نعم", true, false, false},
      {"ok yes", true, false, false},
      {"ok", false, false, false},
      {"yes sure", false, false, false},
      {"hello", false, true, true},
      {"Good morning!", false, true, true},
      {"hi there", false, true, true},
      {"hi do you have honey", false, false, false},
      {"who are you", false, false, true},
      {"what do you sell", false, false, true},
      {"tell me about it", false, false, true},
      {"shopping list", false, false, false},  // whole words only
      {"is the store open", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shop::isYes(c.text), c.yes) << c.text;
    EXPECT_EQ(shop::isGreeting(c.text), c.greeting) << c.text;
    EXPECT_EQ(shop::isAboutShop(c.text), c.about) << c.text;
  }
}

// A number counts when it has one to three digits and no letter, digit or underscore of the ASCII
// range touches it. In "1234 and 56" the first run is too long and no part of it is taken, so the
// result is "56". The bytes of "é" do not block a match, so "é12" gives "12". The result stays
// text, which keeps the leading zero of "051".
TEST(FirstNumber, StandaloneOneToThreeDigits) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"add 3 honey please", "3"}, {"1234 and 56", "56"}, {"abc12 7", "7"},  {"12abc", std::nullopt},
      {"_12 x", std::nullopt},     {"x(999)", "999"},     {"", std::nullopt}, {"é12", "12"},
      {"no digits", std::nullopt}, {"051", "051"},
  };
  for (const auto& c : cases) EXPECT_EQ(shop::firstNumber(c.text), c.want) << c.text;
}

class Actions : public BotFixture {};

// A query word found in the product name scores 2 and one found in its keywords scores 1. For
// "coconut oil for my hair" the oil gets 2 + 2 + 1 = 5, the comb 2 and the soap 1. Products with
// no score are left out.
TEST_F(Actions, MatchProductsScoresNameWordsTwiceAndKeepsIdOrderOnTies) {
  product("Coconut Oil", 180, 5, "oil hair");
  product("Hair Comb", 60, 3);
  product("Neem Soap", 40, 9, "hair");
  // "hair" is a name word of the comb (2) but only a keyword of the oil and
  // the soap (1 each; the oil has the lower id).
  auto got = peer.matchProducts("hair");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "Hair Comb");
  EXPECT_EQ(got[1].Name, "Coconut Oil");
  EXPECT_EQ(got[2].Name, "Neem Soap");
  // The oil's two name words (4) and its keyword (1) beat the comb's 2.
  got = peer.matchProducts("coconut oil for my hair");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "Coconut Oil");
  EXPECT_EQ(got[1].Name, "Hair Comb");
  EXPECT_TRUE(peer.matchProducts("description words").empty());
}

TEST_F(Actions, MatchProductsIgnoresDescriptionAndOtherKinds) {
  shop::Product p = product("Honey", 250, 10, "organic");
  // The description is written by SQL because the helper call above does not pass one. Its words
  // must not lead to a match.
  ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("UPDATE products SET description='sweet golden' WHERE id=?", p.ID).ok());
  product("Haircut", 300, 0, "", "", "service", 30);
  EXPECT_TRUE(peer.matchProducts("golden").empty());
  EXPECT_TRUE(peer.matchProducts("haircut").empty());  // the shop sells products
  // Set returns a value that is true on failure, hence ASSERT_FALSE. The "sells" setting decides
  // which kind of product is searched, so the same query now finds the service.
  ASSERT_FALSE(store->Set("sells", "services"));
  ASSERT_EQ(peer.matchProducts("haircut").size(), 1u);
}

// The five-byte cut matters here: "opening" becomes "openi" and does not match "open". The query's
// three keys all occur in the Sunday entry, while the first entry shares just "hours" with it.
TEST_F(Actions, FaqPicksTheBestEntryAndTheEarlierOnTies) {
  faqRow("When are you open?", "We open at 10.", "hours timing");
  faqRow("Do you deliver?", "Yes, across the city.", "delivery deliver");
  faqRow("Opening hours on Sunday", "Closed on Sunday.", "hours");
  auto outs = peer.faq("opening hours sunday", "are you open on sunday", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, "Closed on Sunday.");  // 3 shared keywords
  // "hours" is in the keywords of the first and the third entry, one shared key each, so the
  // earlier row wins.
  outs = peer.faq("hours", "hours", cust);  // ties with the first entry
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, "We open at 10.");
  EXPECT_TRUE(handoffs().empty());
}

// The customer sees the fixed handoff text, while the reason and the original message go into the
// handoff row for the shop.
TEST_F(Actions, FaqWithoutAnswerHandsOver) {
  faqRow("Do you deliver?", "Yes.", "delivery");
  auto outs = peer.faq("zzqx plugh", "zzqx plugh", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, kHandoff);
  EXPECT_EQ(outs[0].kind, "handoff");
  auto h = handoffs();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Reason, "faq: no matching answer in the faq table");
  EXPECT_EQ(h[0].Text, "zzqx plugh");
  EXPECT_EQ(h[0].Phone, "+911234");
}

TEST_F(Actions, SearchListsUpToFiveWithTheFirstPhoto) {
  // The price is 100 + i and the stock is i, except for the second product, which has none. It is
  // still listed, marked as out of stock. The SKUs T1 to T7 are what photo files are matched by.
  for (int i = 1; i <= 7; ++i) product("Tea " + std::to_string(i), 100 + i, i == 2 ? 0 : i, "", "T" + std::to_string(i));
  bot.Dir = dir;
  // The file name differs from the SKU "T3" in case, and the extension is upper case, yet it must
  // be found. The returned path keeps the spelling on disk.
  touch(dir + "/images/t3.PNG");  // only the third has a photo
  touch(dir + "/images/t7.png");  // the seventh is not listed
  auto outs = peer.search("tea", "do you have tea", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text,
            "Here is what we have:\n"
            "1. Tea 1 - INR 101.00 (1 in stock)\n"
            "2. Tea 2 - INR 102.00 (out of stock)\n"
            "3. Tea 3 - INR 103.00 (3 in stock)\n"
            "4. Tea 4 - INR 104.00 (4 in stock)\n"
            "5. Tea 5 - INR 105.00 (5 in stock)\n"
            "To order, reply for example: add 2 Tea 1");
  EXPECT_EQ(outs[0].Image, dir + "/images/t3.PNG");
  EXPECT_EQ(outs[0].kind, "");
}

// A service line shows its duration in place of the stock, so the stock of 0 does not appear, and
// the closing hint says "book" instead of "add".
TEST_F(Actions, SearchOfServicesAndWithoutPhotos) {
  ASSERT_FALSE(store->Set("sells", "services"));
  product("Haircut", 300, 0, "hair", "HC", "service", 45);
  bot.Dir = dir;  // a data folder without images
  auto outs = peer.search("hair", "hair", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, "Here is what we have:\n1. Haircut, 45 min, INR 300.00\nTo book, reply for example: book Haircut");
  EXPECT_EQ(outs[0].Image, "");
}

// The reason quotes the query argument, not the customer's message, and escapes the quote inside
// it with a backslash.
TEST_F(Actions, SearchWithoutMatchHandsOverWithTheQuotedQuery) {
  product("Honey", 250, 10);
  auto outs = peer.search("uni\"corn", "zzqx unicorn", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, kHandoff);
  auto h = handoffs();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Reason, "search_product: no product matches \"uni\\\"corn\"");
}

// The argument is used if it is a whole number once trimmed, otherwise the first number in the
// message, otherwise 1. So "-2" with "5 honey" adds 5, and "2.5" with "honey" adds 1. A quantity
// outside 1 to 50 is handed over rather than cut to the limit. An argument too large for an
// integer counts as no number, so it ends at 1 here.
TEST_F(Actions, AddReadsTheQuantityFromTheArgumentOrTheMessage) {
  // The stock of 100 is above the limit of 50, so a refusal in this test comes from the quantity
  // rule and not from the stock.
  auto honey = product("Honey", 250, 100);
  struct Case {
    std::string qty, text;
    int64_t want;  // added; 0: handed over
  };
  const std::vector<Case> cases = {
      {"2", "some honey", 2},        {" 4 ", "honey", 4},          {"two", "add two honey", 1},
      {"x", "add 3 honey please", 3}, {"", "honey", 1},             {"-2", "5 honey", 5},
      {"2.5", "honey", 1},           {"51", "honey", 0},           {"", "add 51 honey", 0},
      {"50", "honey", 50},           {"0", "add 0 honey", 0},      {"99999999999999999999", "honey", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qty + " / " + c.text);
    // The cases share one store. Without this, quantities would add up on the same line, and the
    // count of handoffs below would include earlier cases.
    ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("DELETE FROM order_items").ok());
    ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("DELETE FROM handoffs").ok());
    auto outs = peer.add("honey", c.qty, c.text, cust);
    ASSERT_EQ(outs.size(), 1u);
    if (c.want == 0) {
      EXPECT_EQ(outs[0].kind, "handoff");
      auto h = handoffs();
      ASSERT_EQ(h.size(), 1u);
      EXPECT_EQ(h[0].Reason, "add_to_order: unusual quantity");
      // The order row outlives the deletion of its items, so a cart may exist from an earlier
      // case. If it does, it must have stayed empty.
      if (hasCart()) {
        EXPECT_TRUE(cart().Items.empty());
      }
      continue;
    }
    EXPECT_EQ(outs[0].kind, "cart");
    EXPECT_EQ(outs[0].added, std::to_string(c.want) + " x Honey");
    auto o = cart();
    ASSERT_EQ(o.Items.size(), 1u);
    EXPECT_EQ(o.Items[0].Qty, c.want);
    EXPECT_EQ(o.Items[0].ProductID, honey.ID);
  }
}

// The reply shows the lines in the order they were added, here 120.50 + 2 x 250.00 = 620.50,
// followed by the slots that still have room. The photo is that of the product just added.
TEST_F(Actions, AddRepliesWithTheWholeCartAndThePhoto) {
  product("Honey", 250, 10, "", "HNY");
  product("Green Tea", 120.5, 10);
  slot("Sat 10-12");
  slot("Sun 16-18");
  // Its capacity of 2 is used up, so the slot list in the reply leaves it out.
  slot("Full slot", 2, 2);
  bot.Dir = dir;
  touch(dir + "/images/HNY.jpg");
  ASSERT_EQ(peer.add("green tea", "1", "", cust).size(), 1u);
  auto outs = peer.add("honey", "2", "", cust);
  ASSERT_EQ(outs.size(), 1u);
  int64_t id = cart().ID;
  EXPECT_EQ(id, 1042);
  EXPECT_EQ(outs[0].Text,
            "Added 2 x Honey.\n"
            "Your order 1042:\n"
            "- 1 x Green Tea = INR 120.50\n"
            "- 2 x Honey = INR 500.00\n"
            "Total: INR 620.50\n"
            "Pick a delivery slot:\n"
            "1. Sat 10-12\n"
            "2. Sun 16-18\n"
            "Reply for example: slot 1");
  EXPECT_EQ(outs[0].Image, dir + "/images/HNY.jpg");
  EXPECT_EQ(outs[0].added, "2 x Honey");
  EXPECT_DOUBLE_EQ(cart().Total, 620.5);
  // The same product again goes onto its line.
  outs = peer.add("honey", "1", "", cust);
  auto o = cart();
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[1].Qty, 3);
}

// The check counts what is already in the cart: 2 + 3 = 5 exceeds the stock of 4, while 2 + 2 = 4
// passes. The reply names the whole stock, not the 2 that could still be added, and its empty kind
// tells it apart from both a cart reply and a handoff.
TEST_F(Actions, AddBeyondTheStockRepliesNoStockAndLeavesTheCart) {
  auto honey = product("Honey", 250, 4);
  ASSERT_EQ(peer.add("honey", "2", "", cust)[0].kind, "cart");
  auto outs = peer.add("honey", "3", "", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, "Sorry, we only have 4 x Honey left.");
  EXPECT_EQ(outs[0].kind, "");
  EXPECT_EQ(cart().Items[0].Qty, 2);
  // Exactly the stock is fine.
  EXPECT_EQ(peer.add("honey", "2", "", cust)[0].kind, "cart");
  EXPECT_EQ(cart().Items[0].Qty, 4);
  (void)honey;
}

// The service has a stock of 0, which would block a product but means nothing for a booking.
TEST_F(Actions, AddOfAServiceIsNeverRefusedForStock) {
  ASSERT_FALSE(store->Set("sells", "services"));
  product("Haircut", 300, 0, "", "", "service", 30);
  auto outs = peer.add("haircut", "2", "", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].kind, "cart");
  EXPECT_EQ(cart().Items[0].Qty, 2);
}

// The match comes before a cart is opened, so a failed add leaves no empty order behind.
TEST_F(Actions, AddWithoutMatchHandsOverWithTheQuotedProduct) {
  product("Honey", 250, 4);
  auto outs = peer.add("ghee", "1", "1 ghee", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].kind, "handoff");
  auto h = handoffs();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Reason, "add_to_order: no product matches \"ghee\"");
  EXPECT_FALSE(hasCart());
}

// Numbers refer to the list as offered, without the full slot, so 2 means Sunday although it is
// the third row stored. A message that begins with "slot" and a number beats the argument. A plain
// number in the argument comes next, then keywords compared with the labels. A number past the end
// of the list is handed over.
TEST_F(Actions, PickSlotByNumberByLabelAndFailures) {
  product("Honey", 250, 10);
  slot("Saturday 10-12");
  slot("Full 1", 1, 1);  // no room: not offered
  slot("Sunday 16-18");
  slot("Monday 9-11");
  struct Case {
    std::string slotArg, text;
    std::string want;  // slot label picked; empty: handed over with reason
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"2", "2", "Sunday 16-18", ""},
      {" 3 ", "the third one", "Monday 9-11", ""},
      {"saturday", "saturday please", "Saturday 10-12", ""},
      {"the sunday one", "slot 3", "Monday 9-11", ""},  // the text begins with "slot"
      {"sunday 2", "sunday", "Sunday 16-18", ""},       // no number search: by keywords
      {"7", "7", "", "pick_slot: no slot matches \"7\""},
      {"tuesday", "tuesday", "", "pick_slot: no slot matches \"tuesday\""},
  };
  ASSERT_EQ(peer.add("honey", "1", "", cust)[0].kind, "cart");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slotArg + " / " + c.text);
    // Clears the slot of the case before, which would otherwise still be on the order when a
    // failing case expects none.
    ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("UPDATE orders SET slot_id=NULL").ok());
    ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("DELETE FROM handoffs").ok());
    auto outs = peer.pickSlot(c.slotArg, c.text, cust);
    ASSERT_EQ(outs.size(), 1u);
    auto o = cart();
    if (c.want.empty()) {
      EXPECT_EQ(outs[0].kind, "handoff");
      ASSERT_EQ(handoffs().size(), 1u);
      EXPECT_EQ(handoffs()[0].Reason, c.reason);
      EXPECT_FALSE(o.SlotID.has_value());
      continue;
    }
    EXPECT_EQ(o.SlotLabel, c.want);
    EXPECT_EQ(outs[0].Text, "Your order 1042:\n- 1 x Honey = INR 250.00\nTotal: INR 250.00\nDelivery: " + c.want +
                                "\nReply YES to confirm order 1042.");
  }
}

// The slot exists and the number is valid, so the empty cart is the sole reason for handing over.
TEST_F(Actions, PickSlotWithAnEmptyCartHandsOver) {
  slot("Saturday 10-12");
  auto outs = peer.pickSlot("1", "1", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].kind, "handoff");
  ASSERT_EQ(handoffs().size(), 1u);
  EXPECT_EQ(handoffs()[0].Reason, "pick_slot: cart is empty");
}

// Starts each test with one 30 minute haircut in the cart of a shop that sells services. The base
// SetUp has to run first because it prepares the store, and "sells" must be set before the add or
// the haircut would not be found.
class ServiceCart : public BotFixture {
 protected:
  void SetUp() override {
    BotFixture::SetUp();
    ASSERT_FALSE(store->Set("sells", "services"));
    // With 30 minute bookings this gives starts at 10:00, 10:30, 11:00, 11:30 and 12:00, the last
    // one ending exactly at closing time.
    ASSERT_FALSE(store->Set("open_hours", "10:00-12:30"));
    haircut = product("Haircut", 300, 0, "", "", "service", 30);
    ASSERT_EQ(peer.add("haircut", "1", "", cust)[0].kind, "cart");
  }
  shop::Product haircut;
  const std::string head = "Your booking 1042:\n- 1 x Haircut = INR 300.00\nTotal: INR 300.00\n";
  // The expected days rest on the fixture's date being Friday 20 November 2026. Sunday 22 is
  // closed and is skipped, so the third choice is Monday 23.
  const std::string days =
      "Pick a time:\n1. Today (Fri 20)\n2. Tomorrow (Sat 21)\n3. Mon 23\n"
      "Reply with a day number, or for example: tomorrow 16:00";
};

// The cart text follows the state of the booking: no day set offers days, a day set offers its
// free times, and a time set asks for YES. The second argument, when not empty, puts an "Added"
// line in front.
TEST_F(ServiceCart, OffersDaysThenTimesOfTheChosenDay) {
  EXPECT_EQ(peer.cartText(cart(), ""), head + days);
  EXPECT_EQ(peer.cartText(cart(), "1 x Haircut"), "Added 1 x Haircut.\n" + head + days);
  // The day and, further down, the time are written straight to the store, so this test covers the
  // text alone and not how a customer's choice is read.
  shop::SetBookDay(*store, cart().ID, "2026-11-21");
  // Five times: four on the first line, the fifth with its two blanks.
  EXPECT_EQ(peer.cartText(cart(), ""), head +
                                          "Tomorrow (Sat 21), free times:\n"
                                          "1. 10:00  2. 10:30  3. 11:00  4. 11:30\n"
                                          "5. 12:00  \n"
                                          "Reply with a number.");
  shop::SetBookAt(*store, cart().ID, "2026-11-21 10:30", 30);
  EXPECT_EQ(peer.cartText(cart(), ""), head + "Time: Sat 21 Nov 10:30\nReply YES to confirm booking 1042.");
}

// A stored day with nothing free must not leave the customer with an empty list, so the text falls
// back to the choice of days.
TEST_F(ServiceCart, ADayWithoutFreeTimesOffersDaysAgain) {
  shop::SetBookDay(*store, cart().ID, "2026-11-22");  // a Sunday: closed
  EXPECT_EQ(peer.cartText(cart(), ""), head + days);
}

TEST_F(ServiceCart, NoFreeDaysSaysSo) {
  // Opening times can come from several settings, and SetUp filled in one of them, so all three
  // are emptied to leave no bookable day.
  ASSERT_FALSE(store->Set("work_days", ""));
  ASSERT_FALSE(store->Set("open_hours", ""));
  ASSERT_FALSE(store->Set("availability", R"({"days":{}})"));
  EXPECT_EQ(peer.cartText(cart(), ""), head + "Sorry, no free times in the next days. The shop will reply shortly.");
}

// The argument would match the slot, but for a booking it is the message that counts, and it names
// neither a day nor a time. The customer gets the choices again instead of a handoff.
TEST_F(ServiceCart, PickSlotOnABookingShowsTheCartWhenTheTextIsNoChoice) {
  slot("Saturday 10-12");
  auto outs = peer.pickSlot("saturday", "whenever suits", cust);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Text, head + days);
  EXPECT_FALSE(cart().SlotID.has_value());  // the slot text is not used for bookings
  EXPECT_TRUE(handoffs().empty());
}

// Provides a placed order of 2 x 250.00 = 500.00, the amount the payment texts and links below
// expect.
class Payment : public BotFixture {
 protected:
  void SetUp() override {
    BotFixture::SetUp();
    honey = product("Honey", 250, 10);
    order = placedOrder(honey, 2);
  }
  shop::Product honey;
  shop::Order order;
};

// A UPI id takes first place: its generated QR is the image, and a QR set by the shop is reduced
// to a sentence. Without a UPI id the shop's own QR is sent, with the link beside it if there is
// one. The note is trimmed and loses its final dots, so "Acct 12 IFSC X.. " ends with a single
// full stop in the reply.
TEST_F(Payment, RepliesByWhatTheShopSet) {
  const std::string link = "upi://pay?pa=shop@upi&pn=My%20Shop&am=500.00&cu=INR&tn=Order%201042";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string want;
    std::string image;  // "upi" for the written UPI QR
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "My Shop: please pay INR 500.00. Put order 1042 in the payment note or reference. The shop will send payment details shortly.", ""},
      {"note only", {{"pay_note", "  Acct 12 IFSC X.. "}},
       "My Shop: please pay INR 500.00. Bank transfer: Acct 12 IFSC X. Put order 1042 in the payment note or reference.", ""},
      {"link only", {{"pay_link", "https://pay.example/x"}},
       "My Shop: please pay INR 500.00 at https://pay.example/x. Put order 1042 in the payment note or reference.", ""},
      {"qr and link", {{"qr_path", "/q/qr.png"}, {"pay_link", "https://p/x"}},
       "My Shop: please pay INR 500.00 using this QR code or at https://p/x. Put order 1042 in the payment note or reference.",
       "/q/qr.png"},
      {"qr only", {{"qr_path", "/q/qr.png"}},
       "My Shop: please pay INR 500.00 using this QR code. Put order 1042 in the payment note or reference.", "/q/qr.png"},
      {"upi and qr", {{"upi_id", " shop@upi "}, {"qr_path", "/q/qr.png"}},
       "My Shop: please pay INR 500.00 by UPI using this QR code.\nScan with any UPI app; amount and order number are "
       "filled in: " + link + "\nWe also take our other payment QR; ask us for it.\nPut order 1042 in the payment note or reference.",
       "upi"},
      {"upi, link and note", {{"upi_id", "shop@upi"}, {"pay_link", "https://p/x"}, {"pay_note", "Acct 12."}},
       "My Shop: please pay INR 500.00 by UPI using this QR code.\nScan with any UPI app; amount and order number are "
       "filled in: " + link + "\nOr pay at https://p/x\nBank transfer: Acct 12\nPut order 1042 in the payment note or reference.",
       "upi"},
  };
  bot.Dir = dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so settings left over from the case before would change the
    // wording. A remaining "qr_path", for example, would add the sentence about the other QR to
    // the last case.
    for (const char* k : {"pay_note", "pay_link", "qr_path", "upi_id", "upi_name"}) ASSERT_FALSE(store->Set(k, ""));
    for (const auto& [k, v] : c.settings) ASSERT_FALSE(store->Set(k, v));
    shop::Out out = peer.payQR(order);
    EXPECT_EQ(out.Text, c.want);
    if (c.image == "upi") {
      EXPECT_EQ(out.Image, dir + "/invoices/upi-1042.png");
      EXPECT_TRUE(shoptest::fs::exists(out.Image));
    } else {
      EXPECT_EQ(out.Image, c.image);
    }
  }
}

// The image is optional: the reply still carries the UPI text and link when no picture can be
// written, and a failed write leaves a debug line.
TEST_F(Payment, UpiWithoutDataFolderOrWhenTheImageFailsGoesWithoutImage) {
  ASSERT_FALSE(store->Set("upi_id", "shop@upi"));
  shop::Out out = peer.payQR(order);  // no data folder
  EXPECT_EQ(out.Image, "");
  EXPECT_NE(out.Text.find("by UPI"), std::string::npos);
  // A data folder whose "invoices" is a file cannot take the QR image.
  bot.Dir = dir;
  touch(dir + "/invoices");
  out = peer.payQR(order);
  EXPECT_EQ(out.Image, "");
  ASSERT_FALSE(debugLines.empty());
  // rfind with position 0 tests for a prefix, so the rest of the message, which holds the cause,
  // may vary.
  EXPECT_EQ(debugLines.back().rfind("upi qr: ", 0), 0u) << debugLines.back();
}

// The payee in the link is "upi_name" if set and the shop name otherwise, both without outer
// blanks. "Shop" keeps the shop name even when another payee is set.
TEST_F(Payment, DetailsUsePayeeNameOrShopName) {
  ASSERT_FALSE(store->Set("shop_name", "Green Leaf"));
  ASSERT_FALSE(store->Set("upi_id", "  leaf@bank "));
  auto d = shop::payDetails(*store, order);
  EXPECT_EQ(d["UPI"].text(), shop::UPILink("leaf@bank", "Green Leaf", 1042, 500));
  ASSERT_FALSE(store->Set("upi_name", " Leaf Traders "));
  d = shop::payDetails(*store, order);
  EXPECT_EQ(d["UPI"].text(), shop::UPILink("leaf@bank", "Leaf Traders", 1042, 500));
  EXPECT_EQ(d["Cur"].text(), "INR");
  EXPECT_EQ(d["Shop"].text(), "Green Leaf");
  EXPECT_FALSE(d["QR"].bool_value());
  ASSERT_FALSE(store->Set("upi_id", "   "));
  d = shop::payDetails(*store, order);
  // A UPI id of blanks counts as not set, and the key is then absent rather than empty.
  EXPECT_EQ(d.count("UPI"), 0u);
}

// The SKU finds the file regardless of case. An empty SKU gives no photo even though the folder
// holds an image.
TEST_F(Actions, PhotoNeedsADataFolderAndTheSku) {
  auto honey = product("Honey", 250, 10, "", "HNY");
  touch(dir + "/images/hny.webp");
  EXPECT_EQ(peer.photo(honey), "");  // no data folder
  bot.Dir = dir;
  EXPECT_EQ(peer.photo(honey), dir + "/images/hny.webp");
  honey.SKU = "";
  EXPECT_EQ(peer.photo(honey), "");
}

}  // namespace
