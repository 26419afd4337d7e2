/*
 * Answers common questions (payment, opening hours, delivery, prices, stock) without the model, by
 * testing the customer's text against an ordered table of keyword rules. The text is first reduced
 * to padded lower-case words, the first rule that hits wins, and its reply function builds the
 * answer from shop settings, the catalogue or a hand-off. For rules that allow it, a matching FAQ
 * answer of the owner replaces the built-in reply. The table and the word set derived from it are
 * built once and then only read, so their order and wording decide the behaviour.
 */
#include "shop/bot/faq_builtin.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "shop/bot/actions.h"
#include "shop/store/chatlog.h"
#include "shop/store/db.h"
#include "shop/bot/templates.h"

namespace shop {

// The blanks on both sides make this a whole-word test: "pay" is found in " how to pay " but not
// in " payment ". A phrase must therefore be written as normalised text is, in lower case with
// single blanks, or it can never hit.
bool msgWords::has(std::string_view phrase) const {
  std::string needle;
  needle.reserve(phrase.size() + 2);
  needle += ' ';
  needle += phrase;
  needle += ' ';
  return padded.find(needle) != std::string::npos;
}

// Keeps three forms: the raw text for item lookup, the joined words for whole-message comparison,
// and the padded words so that the first and last word also have a blank on each side. "Thank
// you!" gives joined "thank you" and padded " thank you ".
msgWords normalise(std::string_view text) {
  msgWords m;
  m.text = std::string(text);
  m.joined = base::Join(words(text), " ");
  m.padded = " " + m.joined + " ";
  return m;
}

// Three items read "A, B and C" and two read "A and B". The early returns keep `items.end() - 1`
// and `back()` off an empty list.
std::string joinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return base::Join(head, ", ") + " and " + items.back();
}

namespace {

std::vector<Out> one(std::string text) {
  Out o;
  o.Text = std::move(text);
  return {o};
}

}  // namespace

// The built-in rules and their replies. A friend of Bot: the replies are
// the bot's own steps.
struct builtinSays {
  static std::vector<Out> sayPayment(Bot& b, const Customer& c, std::string_view text);
  static std::vector<Out> sayAddress(Bot& b, const Customer& c, std::string_view text);
  static std::vector<Out> sayDuration(Bot& b, const Customer& c, std::string_view text);
  static std::vector<Out> sayPrice(Bot& b, const Customer& c, std::string_view text);
  static std::vector<Out> sayStock(Bot& b, const Customer& c, std::string_view text);
  // The twelve rules, in order.
  static std::vector<builtinRule> makeRules();
};

std::vector<Out> builtinSays::sayPayment(Bot& b, const Customer& c, std::string_view text) {
  // Only the latest order counts. A failed lookup, no order or another status falls through to the
  // general list of payment methods.
  auto latest = b.S->LatestOrder(c.ID);
  if (latest.ok() && *latest && (*latest)->Status == StatusAwaitingPayment)
    return b.run("send_payment_qr", {}, text, c);
  // The UPI id and the note are trimmed first, so a setting of blanks alone counts as unset. With
  // only a QR code and a link set, the reply begins "We accept a payment QR code and a payment
  // link."
  std::vector<std::string> ways;
  std::string upi(base::TrimSpace(b.S->Get("upi_id")));
  if (!upi.empty()) ways.push_back("UPI (" + upi + ")");
  if (!b.S->Get("qr_path").empty()) ways.push_back("a payment QR code");
  if (!b.S->Get("pay_link").empty()) ways.push_back("a payment link");
  if (!base::TrimSpace(b.S->Get("pay_note")).empty()) ways.push_back("bank transfer");
  if (ways.empty())
    return b.handoffSay(text, "payment: no method set", "The shop will tell you how to pay here shortly.", c);
  return one("We accept " + joinAnd(ways) + ". You get the details after your order is confirmed.");
}

std::vector<Out> builtinSays::sayAddress(Bot& b, const Customer& c, std::string_view text) {
  std::string addr(base::TrimSpace(b.S->Get("address")));
  if (addr.empty()) return b.handoff(text, "address: none set", c);
  return one("You can find us at: " + addr);
}

std::vector<Out> builtinSays::sayDuration(Bot& b, const Customer& c, std::string_view text) {
  auto p = b.namedItem(text);
  // Only a service has minutes to quote; a named product of another kind gets the catalogue, as
  // does a text naming nothing.
  if (p && p->IsService())
    return one(fmt::format("{} takes {} min. To book, reply for example: book {}", p->Name, p->Minutes, p->Name));
  return b.catalog(c, text);
}

std::vector<Out> builtinSays::sayPrice(Bot& b, const Customer& c, std::string_view text) {
  auto p = b.namedItem(text);
  if (!p) return b.catalog(c, text);
  // A single item goes through the same "search" template as a product list, so its price is
  // worded as in search results.
  base::TemplateMap d;
  d["Products"] = ProductsValue({*p});
  d["Cur"] = b.S->Get("currency");
  return one(render("search", base::TemplateValue(std::move(d))));
}

std::vector<Out> builtinSays::sayStock(Bot& b, const Customer& c, std::string_view text) {
  auto p = b.namedItem(text);
  // The rule's need guarantees an item; a catalogue change between the
  // match and the reply is the only way here.
  if (!p) return b.catalog(c, text);
  // A service is answered with free times instead of a stock count. The query is rebuilt from the
  // item's name, so the customer's other words do not reach the time search.
  if (p->IsService()) return b.nextFree(c, "book " + p->Name);
  if (p->Stock <= 0) return one(p->Name + " is out of stock right now.");
  return one(fmt::format("Yes, {} is in stock ({}). To order, reply for example: add 1 {}", p->Name, p->Stock,
                         p->Name));
}

// Order matters because phrases overlap. "kitna time" (duration) contains "kitna" (price), "where
// is my" (status) contains "where" (address), and "available time" (slots) contains "available"
// (stock), so the more specific rule stands first. The last field, when true, makes the rule
// answer by itself without trying the owner's FAQ.
std::vector<builtinRule> builtinSays::makeRules() {
  std::vector<builtinRule> r;
  // These match only as the whole message, since words like "ok" also open real questions: "ok,
  // what are your hours" passes this rule and reaches the hours rule.
  r.push_back({"thanks",
               {},
               {"thanks", "thank you", "thank you so much", "thanks a lot", "thx", "ty", "tq", "ok", "okay",
                "ok thanks", "ok thank you", "okay thanks", "bye", "bye bye", "good night", "great", "cool", "fine",
                "shukriya", "dhanyavad", "nandri"},
               nullptr,
               [](Bot&, const Customer&, std::string_view) { return one("You're welcome! Write any time."); },
               true});
  r.push_back({"human",
               {"human", "real person", "a person", "talk to", "speak to", "call me", "contact", "phone number",
                "your number", "owner", "manager", "agent"},
               {},
               nullptr,
               [](Bot& b, const Customer& c, std::string_view text) {
                 return b.handoffSay(text, "asked for a person", "The shop will reply to you here shortly.", c);
               },
               true});
  r.push_back({"status",
               {"my order", "my booking", "where is order", "order number", "booking number", "order status",
                "booking status", "status", "where is my", "track"},
               {},
               nullptr,
               [](Bot& b, const Customer& c, std::string_view text) { return b.run("order_status", {}, text, c); },
               true});
  // Neither the order nor the cart is changed here; the request is only recorded for the shop. If
  // an owner FAQ answer matches first, no hand-off is recorded.
  r.push_back({"cancel",
               {"cancel", "reschedule", "postpone", "change my time", "change the time", "change time",
                "another time", "different time"},
               {},
               nullptr,
               [](Bot& b, const Customer& c, std::string_view text) {
                 return b.handoffSay(text, "cancel or change",
                                     "To cancel or change your time, the shop will help you here shortly.", c);
               },
               false});
  r.push_back({"payment",
               {"pay", "payment", "upi", "gpay", "google pay", "phonepe", "paytm", "card", "cash", "bank transfer",
                "how to pay"},
               {},
               nullptr,
               sayPayment,
               false});
  r.push_back({"delivery",
               {"deliver", "delivery", "shipping", "ship", "courier", "home delivery"},
               {},
               nullptr,
               [](Bot& b, const Customer& c, std::string_view text) {
                 return b.handoffSay(text, "delivery question",
                                     "Ask us about delivery to your area: the shop will reply here shortly.", c);
               },
               false});
  // The words of a phrase must be adjacent: "book today" hits this rule, while "book haircut
  // today" does not.
  r.push_back({"slots",
               {"slot", "slots", "free time", "free times", "next free", "available time", "available times",
                "book today", "book tomorrow", "appointment today", "appointment tomorrow", "free today",
                "free tomorrow", "earliest"},
               {},
               nullptr,
               [](Bot& b, const Customer& c, std::string_view text) { return b.nextFree(c, text); },
               false});
  r.push_back({"hours",
               {"hours", "open", "opening", "close", "closing", "closed", "timing", "timings", "when are you",
                "working days", "sunday", "saturday", "holiday", "kab khulta", "kab"},
               {},
               nullptr,
               [](Bot& b, const Customer&, std::string_view text) { return one(b.hoursText(text)); },
               false});
  r.push_back({"address",
               {"where", "address", "location", "located", "directions", "map", "kahan", "kidhar"},
               {},
               nullptr,
               sayAddress,
               false});
  r.push_back({"duration",
               {"how long", "duration", "minutes", "kitni der", "kitna time", "takes"},
               {},
               nullptr,
               sayDuration,
               false});
  r.push_back({"price",
               {"price", "prices", "cost", "how much", "rate", "rates", "charge", "charges", "fee", "fees", "kitna",
                "kitne", "kitni"},
               {},
               nullptr,
               sayPrice,
               false});
  // The extra condition keeps a general "what is available" from firing; the text must also name
  // an item.
  r.push_back({"stock",
               {"stock", "in stock", "available", "availability"},
               {},
               [](const Bot& b, const msgWords& m) { return b.namedItem(m.text).has_value(); },
               sayStock,
               false});
  return r;
}

// Built on the first call and never changed, so the rule pointers that `builtinMatch` returns stay
// valid.
const std::vector<builtinRule>& builtinRules() {
  static const std::vector<builtinRule> rules = builtinSays::makeRules();
  return rules;
}

// Phrases are split into single words, so "how much" adds "how" and "much". Words of a new rule
// enter by themselves; the list at the end adds further words, and the set absorbs repeats.
const std::set<std::string, std::less<>>& knownWords() {
  static const std::set<std::string, std::less<>> known = [] {
    std::set<std::string, std::less<>> k;
    for (const auto& r : builtinRules()) {
      for (const auto& p : r.any)
        for (auto& w : base::Fields(p)) k.insert(w);
      for (const auto& p : r.only)
        for (auto& w : base::Fields(p)) k.insert(w);
    }
    for (const char* w : {"book", "service", "services", "product", "products", "today", "tomorrow", "of", "is",
                          "there", "will", "it", "much"})
      k.insert(w);
    return k;
  }();
  return known;
}

// ---- rules of Bot ----

const builtinRule* Bot::builtinMatch(std::string_view text) const {
  msgWords m = normalise(text);
  for (const auto& r : builtinRules()) {
    bool hit = false;
    for (const auto& p : r.only)
      if (m.joined == p) hit = true;
    for (size_t i = 0; !hit && i < r.any.size(); ++i) hit = m.has(r.any[i]);
    if (!hit) continue;
    // The condition runs only after a word hit, which spares the item lookup for other texts. When
    // it fails, the search goes on with the next rule.
    if (r.need && !r.need(*this, m)) continue;
    return &r;
  }
  return nullptr;
}

Bot::Builtin Bot::builtin(const Customer& c, std::string_view text) {
  const builtinRule* r = builtinMatch(text);
  if (!r) return {};
  // The FAQ is consulted only once a rule has fired, so a text that no rule knows returns
  // unhandled even if an FAQ entry would fit.
  if (!r->own) {
    std::string answer = ownerFAQ(text);
    if (!answer.empty()) {
      base::TemplateMap d;
      d["Answer"] = answer;
      Out o;
      o.Text = render("faq", base::TemplateValue(std::move(d)));
      return {{o}, "faq", true};
    }
  }
  return {r->say(*this, c, text), r->name, true};
}

std::string Bot::ownerFAQ(std::string_view text) const {
  KeySet q = keySet(text);
  // The question words pass through `keySet` too, because the query holds words cut to 5 bytes and
  // an uncut word would not be found for erasing.
  for (auto w : questionWords)
    for (const auto& k : keySet(w)) q.erase(k);
  if (q.empty()) return "";
  auto rows = S->FAQs();
  if (!rows.ok()) return "";
  const FAQ* best = nullptr;
  int bestScore = 0;
  for (const auto& f : *rows) {
    // Counts shared keywords. If the query keeps {deliv, sunda}, an entry with "delivery Sunday"
    // scores 2 and beats one with "delivery" at 1. The strict comparison leaves ties to the
    // earlier entry, and a score of 0 never wins.
    int score = sharedKeys(keySet(f.Keywords + " " + f.Question), q);
    if (score > bestScore) {
      bestScore = score;
      best = &f;
    }
  }
  return best ? best->Answer : "";
}

// Unlike `handoff`, the caller chooses the sentence the customer reads, while `reason` goes to the
// record and the debug line. Without a store the reply is still returned, but nothing is recorded.
std::vector<Out> Bot::handoffSay(std::string_view text, std::string_view reason, std::string_view reply,
                                 const Customer& c) const {
  debug("hand-off: {}", reason);
  if (S) S->Handoff(c.Phone, text, reason, Durability::kLater);  // on disk with the reply
  Out o;
  o.Text = std::string(reply);
  o.kind = "handoff";
  return {o};
}

}  // namespace shop
