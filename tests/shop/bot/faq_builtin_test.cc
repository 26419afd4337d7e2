// The built-in keyword rules: which rule fires on which message, the
// replies and hand-offs of each rule, the owner FAQ coming first, and the
// small text helpers.
#include "shop/bot/faq_builtin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shop/bot/bot_fixture.h"

namespace handletest {
namespace {

// Normalising lowers the case, turns punctuation into gaps and puts one space at each end, so a
// phrase can be looked for with spaces around it. " pay " is found in " pay now " but not in "
// payments please ", and "Where-is my order" becomes " where is my order ", which holds " where is
// my ".
TEST(MsgWords, HasMatchesWholeWordsOnly) {
  struct Case {
    std::string text, phrase;
    bool want;
  };
  const std::vector<Case> cases = {
      {"pay now", "pay", true},
      {"payments please", "pay", false},
      {"payments please", "payment", false},
      {"How to PAY?", "how to pay", true},
      {"Where-is my order", "where is my", true},
      {"repay", "pay", false},
      {"", "pay", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shop::normalise(c.text).has(c.phrase), c.want) << c.text << " / " << c.phrase;
  auto m = shop::normalise("  Hello,   World! ");
  // The original text is kept untouched beside the normalised forms, blanks and punctuation
  // included.
  EXPECT_EQ(m.text, "  Hello,   World! ");
  EXPECT_EQ(m.joined, "hello world");
  EXPECT_EQ(m.padded, " hello world ");
}

// There is no comma before the "and". The payment reply lists its methods in this same shape.
TEST(JoinAnd, Lists) {
  EXPECT_EQ(shop::joinAnd({}), "");
  EXPECT_EQ(shop::joinAnd({"a"}), "a");
  EXPECT_EQ(shop::joinAnd({"a", "b"}), "a and b");
  EXPECT_EQ(shop::joinAnd({"a", "b", "c"}), "a, b and c");
}

// The set holds the single words of rule phrases, plus extras. Product names and ordering words
// such as "want" and "add" must stay out of it.
TEST(KnownWords, RulePhraseWordsAndExtras) {
  const auto& k = shop::knownWords();
  for (const char* w : {"talk", "person", "track", "google", "kab", "much", "book", "tomorrow", "there", "thank"})
    EXPECT_TRUE(k.count(w)) << w;
  for (const char* w : {"honey", "haircut", "want", "add"}) EXPECT_FALSE(k.count(w)) << w;
  ASSERT_EQ(shop::builtinRules().size(), 12u);
  std::vector<std::string> names;
  for (const auto& r : shop::builtinRules()) names.push_back(r.name);
  // The order is part of the behaviour, because a message can suit several rules and the earlier
  // one wins. "is honey in stock, what is the price" goes to price, which stands before stock.
  EXPECT_EQ(names, (std::vector<std::string>{"thanks", "human", "status", "cancel", "payment", "delivery", "slots",
                                             "hours", "address", "duration", "price", "stock"}));
}

// Starts each test with one product, Honey at 250 with 12 in stock, and one customer. No address,
// payment method, FAQ row or order is set up, so a test that needs one adds it itself.
class RulesTest : public BotTest {
 protected:
  void SetUp() override {
    // Must run first: it opens the store that the product and the customer are written to.
    BotTest::SetUp();
    honey = product("Honey", 250, 12, "organic");
    c = customer();
  }
  shop::Product honey;
  shop::Customer c;
};

// Checks the choice of rule only; no reply is made and nothing is handed off. The stock rule also
// needs a product the shop has, so "is ghee in stock" matches nothing here, where Honey is the
// only product.
TEST_F(RulesTest, WhichRuleFires) {
  struct Case {
    std::string text, rule;  // "" = no rule
  };
  const std::vector<Case> cases = {
      {"Thanks!", "thanks"},
      {"ok", "thanks"},
      {"Thank you so much", "thanks"},
      {"ok I want 2 honey", ""},  // only the whole message counts
      {"thanks for the honey", ""},
      {"Can I talk to the owner", "human"},
      {"Where is my order", "status"},  // before "address"
      {"order status?", "status"},
      {"I need to reschedule", "cancel"},
      {"pay now", "payment"},
      {"payments", ""},
      {"do you take google pay", "payment"},
      {"Do you deliver to my area", "delivery"},
      {"next free slot please", "slots"},
      {"are you open on sunday", "hours"},
      {"where are you", "address"},
      {"how long does it take", "duration"},
      {"price of honey", "price"},
      {"is honey in stock, what is the price", "price"},  // price before stock
      {"Is honey available", "stock"},
      {"is it available", ""},  // names no product: stock's need fails
      {"is ghee in stock", ""},
      {"hello", ""},
  };
  for (const auto& cs : cases) {
    const shop::builtinRule* r = peer.builtinMatch(cs.text);
    EXPECT_EQ(r ? r->name : "", cs.rule) << cs.text;
  }
}

// Ghee is added with a stock of 0 to reach the out-of-stock reply. The customer has no order and
// the shop no address or payment method, which is why those three questions end in a hand-off.
TEST_F(RulesTest, RepliesAndHandOffs) {
  product("Ghee", 400, 0);
  struct Case {
    std::string text, name, reply, reason;  // reason "" = no hand-off
  };
  const std::vector<Case> cases = {
      {"thx", "thanks", "You're welcome! Write any time.", ""},
      {"I want a real person", "human", "The shop will reply to you here shortly.", "asked for a person"},
      {"cancel it", "cancel", "To cancel or change your time, the shop will help you here shortly.",
       "cancel or change"},
      {"Do you deliver to my area", "delivery", "Ask us about delivery to your area: the shop will reply here shortly.",
       "delivery question"},
      {"how do I pay", "payment", "The shop will tell you how to pay here shortly.", "payment: no method set"},
      {"where are you located", "address", kHandoff, "address: none set"},
      {"price of honey", "price",
       "Here is what we have:\n1. Honey - INR 250.00 (12 in stock)\nTo order, reply for example: add 2 Honey", ""},
      {"is honey in stock", "stock", "Yes, Honey is in stock (12). To order, reply for example: add 1 Honey", ""},
      {"is ghee available", "stock", "Ghee is out of stock right now.", ""},
      {"where is my order", "status", kHandoff, "order_status: customer has no order"},
  };
  for (const auto& cs : cases) {
    // The cases share one store and hand-offs pile up, so each case is measured against the count
    // just before it.
    size_t before = reasons().size();
    auto b = peer.builtin(c, cs.text);
    ASSERT_TRUE(b.handled) << cs.text;
    EXPECT_EQ(b.name, cs.name) << cs.text;
    ASSERT_EQ(b.replies.size(), 1u) << cs.text;
    EXPECT_EQ(b.replies[0].Text, cs.reply) << cs.text;
    auto rs = reasons();
    if (cs.reason.empty()) {
      EXPECT_EQ(rs.size(), before) << cs.text;
      EXPECT_EQ(b.replies[0].kind, "") << cs.text;
    } else {
      // Stops the test here when no hand-off was added, because back() on an empty list is
      // undefined.
      ASSERT_EQ(rs.size(), before + 1) << cs.text;
      EXPECT_EQ(rs.back(), cs.reason) << cs.text;
      EXPECT_EQ(b.replies[0].kind, "handoff") << cs.text;
    }
  }
  EXPECT_TRUE(hasLine("hand-off: asked for a person"));
  auto h = store->Handoffs();
  ASSERT_TRUE(h.ok());
  // Handoffs() lists the newest first, so the front row belongs to the last case of the table. The
  // reasons() helper reverses that order, which is why the loop reads back().
  EXPECT_EQ(h->front().Phone, "+911234");
  EXPECT_EQ(h->front().Text, "where is my order");
  EXPECT_FALSE(peer.builtin(c, "hello there").handled);
}

// An FAQ answer is reported under the name "faq" and takes the place of the rule's own reply. The
// second row shares "talk" and "owner" with the message about the owner, so only the exception for
// own rules keeps it from answering.
TEST_F(RulesTest, OwnerFAQWinsExceptForOwnRules) {
  faqRow("Do you deliver?", "We deliver within 5 km.", "deliver delivery area");
  faqRow("Who is the owner?", "Ravi runs the shop.", "owner person talk");
  auto d = peer.builtin(c, "Do you deliver to my area");
  EXPECT_EQ(d.name, "faq");
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0].Text, "We deliver within 5 km.");
  // "human" is an own rule: the FAQ about the owner does not answer it.
  auto h = peer.builtin(c, "Can I talk to the owner");
  EXPECT_EQ(h.name, "human");
  EXPECT_EQ(h.replies[0].Text, "The shop will reply to you here shortly.");
  // One hand-off in all: the delivery question, which would otherwise have made its own, was
  // settled by the FAQ.
  EXPECT_EQ(reasons(), (std::vector<std::string>{"asked for a person"}));
}

// Each row scores by the words it shares with the message. "are you open on sunday" shares "open"
// with the first row but "open" and "sunday" with the second, so the second wins. "when do you
// open" scores one on both, and the row stored first wins. No shared word gives an empty answer.
TEST_F(RulesTest, OwnerFAQScoring) {
  faqRow("Opening hours", "Open 10 to 7.", "open hours timing");
  faqRow("Are you open on Sunday?", "Sundays closed.", "sunday open");
  faqRow("Returns", "7 day returns.", "return refund");
  struct Case {
    std::string text, answer;
  };
  const std::vector<Case> cases = {
      {"are you open on sunday", "Sundays closed."},   // two shared keys beat one
      {"when do you open", "Open 10 to 7."},           // first of the equal scores
      {"Can I get a refund?", "7 day returns."},
      {"where is it? what time? how?", ""},            // question and stop words only
      {"do you sell bread", ""},
  };
  for (const auto& cs : cases) EXPECT_EQ(peer.ownerFAQ(cs.text), cs.answer) << cs.text;
  // A question word in the FAQ itself does not score against the message.
  faqRow("What time do you close", "At 7.", "");
  // The new row contains "time", yet the message scores nothing, because question words are left
  // out of the count.
  EXPECT_EQ(peer.ownerFAQ("time"), "");
}

// Methods are named in a fixed order: UPI, QR code, link, bank transfer. Only the UPI id is shown
// in the reply; the link and the note are mentioned without their contents. The QR code is named
// because its path is set, though the test creates no such file.
TEST_F(RulesTest, PaymentMethods) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{{"upi_id", "shop@upi"}}, "We accept UPI (shop@upi). You get the details after your order is confirmed."},
      {{{"pay_link", "https://pay.example/x"}, {"pay_note", "IBAN 123"}},
       "We accept a payment link and bank transfer. You get the details after your order is confirmed."},
      {{{"upi_id", "shop@upi"}, {"qr_path", "/tmp/qr.png"}, {"pay_link", "https://p"}, {"pay_note", "IBAN"}},
       "We accept UPI (shop@upi), a payment QR code, a payment link and bank transfer. You get the details after "
       "your order is confirmed."},
  };
  for (const auto& cs : cases) {
    // The store is shared by the cases, so settings of the previous one must be cleared. An empty
    // value counts as not set.
    for (const char* k : {"upi_id", "qr_path", "pay_link", "pay_note"}) set(k, "");
    for (const auto& [k, v] : cs.settings) set(k, v);
    auto b = peer.builtin(c, "can I pay by card");
    EXPECT_EQ(b.name, "payment");
    ASSERT_EQ(b.replies.size(), 1u);
    EXPECT_EQ(b.replies[0].Text, cs.reply);
  }
  // With at least one method set, the rule answers by itself; only a shop with none hands the
  // question over.
  EXPECT_TRUE(reasons().empty());
}

TEST_F(RulesTest, PaymentWithOrderAwaitingPaymentSendsPaymentReply) {
  auto cart = store->EnsureCart(c.ID);
  ASSERT_TRUE(cart.ok() && *cart);
  ASSERT_FALSE(store->AddItem((*cart)->ID, honey, 1));
  // Read again after the item was added, so that Confirm gets the order with its line and not the
  // empty cart.
  auto o = store->Order((*cart)->ID);
  ASSERT_TRUE(store->Confirm(**o).ok());
  auto b = peer.builtin(c, "how to pay");
  EXPECT_EQ(b.name, "payment");
  ASSERT_EQ(b.replies.size(), 1u);
  // An order that awaits payment changes the answer from the general list of methods to the amount
  // due, 1 x 250.00, and the order number. No method is set here, yet the customer still gets this
  // reply and no hand-off is made.
  EXPECT_EQ(b.replies[0].Text,
            "My Shop: please pay INR 250.00. Put order 1042 in the payment note or reference. The shop will send "
            "payment details shortly.");
  auto st = peer.builtin(c, "where is my order");
  EXPECT_EQ(st.replies[0].Text, "Order 1042: Waiting for payment.");
  EXPECT_TRUE(reasons().empty());
}

TEST_F(RulesTest, AddressDurationAndPriceFallBackToCatalogue) {
  set("address", "  12 Main St, Pune ");
  auto a = peer.builtin(c, "what is your address");
  EXPECT_EQ(a.replies[0].Text, "You can find us at: 12 Main St, Pune");

  // No product named: the catalogue answers price and duration questions.
  const std::string catalogue =
      "Here is what we have:\n1. Honey - INR 250.00 (12 in stock)\nTo order, reply for example: add 2 Honey";
  // These two checks must come before the haircut is added, as the expected catalogue lists Honey
  // alone.
  EXPECT_EQ(peer.builtin(c, "what are your prices").replies[0].Text, catalogue);
  // Honey is named here, but it is a product stored with 0 minutes, so there is no duration to
  // give and the catalogue is sent.
  EXPECT_EQ(peer.builtin(c, "how long does honey last").replies[0].Text, catalogue);

  set("sells", "services");
  service("Haircut", 300, 30);
  auto d = peer.builtin(c, "how long does a haircut take");
  EXPECT_EQ(d.name, "duration");
  EXPECT_EQ(d.replies[0].Text, "Haircut takes 30 min. To book, reply for example: book Haircut");
  // A service asked about as in stock gets its next free times.
  auto s = peer.builtin(c, "is haircut available");
  EXPECT_EQ(s.name, "stock");
  EXPECT_EQ(s.replies[0].Text,
            "Next free times for Haircut, Today (Fri 20): 10:00, 10:30, 11:00, 11:30, 12:00, 12:30.\nTo book, reply "
            "for example: book Haircut");
}

}  // namespace
}  // namespace handletest
