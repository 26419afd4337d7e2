/*
 * Carries out the chat bot's actions: answering a question, finding products, filling the cart,
 * choosing a slot and asking for payment. Free text is cut down to key sets, which are scored
 * against FAQ rows, products and slot labels; where nothing matches, faq and search try the
 * fallback before handing off, while add and pickSlot hand off directly. The actions that change
 * the cart write through the store and then read the order again, so that cartText describes what
 * was stored. payDetails collects the payment values from which payQR chooses picture and text.
 */
#include "shop/bot/actions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "shop/bot/bot.h"
#include "shop/bot/bot_internal.h"
#include "shop/store/chatlog.h"
#include "shop/store/db.h"
#include "shop/documents/images.h"
#include "shop/hours/services.h"
#include "shop/bot/templates.h"
#include "shop/documents/upi.h"

namespace shop {

namespace {

// ASCII only: each byte of a UTF-8 letter beyond ASCII counts as a separator.
bool isWordByte(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
}

bool isStopWord(std::string_view w) {
  return std::find(stopWords.begin(), stopWords.end(), w) != stopWords.end();
}

// A whole decimal number with an optional sign, as a quantity argument is
// written; nothing for anything else or a value out of range.
std::optional<int64_t> parseWhole(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    // Tests for overflow before multiplying. After 922337203685477580 a 7 is accepted and gives
    // INT64_MAX, while an 8 is refused. The sign is applied last, so the lowest result is
    // -INT64_MAX.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// The quantity of this product already in the order.
int64_t qtyInCart(const Order& o, int64_t productID) {
  for (const auto& it : o.Items)
    if (it.ProductID == productID) return it.Qty;
  return 0;
}

}  // namespace

// Words longer than five bytes are cut to five, so `delivery` and `deliveries` both become `deliv`
// and match. Stop words are compared before the cut, at full length.
KeySet keySet(std::string_view text) {
  KeySet out;
  for (auto& w : words(text)) {
    if (w.size() <= 1 || isStopWord(w)) continue;
    out.insert(w.size() > 5 ? w.substr(0, 5) : w);
  }
  return out;
}

int sharedKeys(const KeySet& a, const KeySet& b) {
  int n = 0;
  for (const auto& k : a)
    if (b.count(k)) ++n;
  return n;
}

std::string joinedWords(std::string_view text) { return base::Join(words(text), " "); }

// The whole message has to equal a listed greeting, so a greeting followed by a question is not
// taken for a mere greeting.
bool isGreeting(std::string_view text) {
  std::string j = joinedWords(text);
  return std::find(greetingWords.begin(), greetingWords.end(), j) != greetingWords.end();
}

bool isAboutShop(std::string_view text) {
  if (isGreeting(text)) return true;
  for (const auto& w : words(text))
    if (w == "who" || w == "sell" || w == "shop" || w == "about" || w == "store") return true;
  return false;
}

// Compares the whole message, so a yes with a condition after it does not count unless that very
// phrase is listed.
bool isYes(std::string_view text) {
  std::string j = joinedWords(text);
  return std::find(yesWords.begin(), yesWords.end(), j) != yesWords.end();
}

// Looks at whole runs of letters, digits and underscores: in `send 2kg or 12` the run `2kg` is
// passed over and the result is `12`. A sign is a separator, so `-2` gives `2`.
std::optional<std::string> firstNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!isWordByte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    bool digits = true;
    while (j < text.size() && isWordByte(static_cast<unsigned char>(text[j]))) {
      if (text[j] < '0' || text[j] > '9') digits = false;
      ++j;
    }
    // At most three digits keeps phone numbers from being read as amounts, and lets callers
    // convert the result without a range check.
    if (digits && j - i <= 3) return std::string(text.substr(i, j - i));
    i = j;
  }
  return std::nullopt;
}

base::TemplateMap payDetails(Store& s, const Order& o) {
  std::string note(base::TrimSpace(s.Get("pay_note")));
  while (!note.empty() && note.back() == '.') note.pop_back();
  base::TemplateMap d;
  d["Order"] = OrderValue(o);
  d["Cur"] = s.Get("currency");
  d["Shop"] = s.Get("shop_name");
  d["QR"] = !s.Get("qr_path").empty();
  d["Link"] = s.Get("pay_link");
  d["Note"] = note;
  std::string upi(base::TrimSpace(s.Get("upi_id")));
  // The key is set only when there is an id, because payQR decides by the key's presence and not
  // by its value.
  if (!upi.empty()) {
    std::string name(base::TrimSpace(s.Get("upi_name")));
    if (name.empty()) name = s.Get("shop_name");
    d["UPI"] = UPILink(upi, name, o.ID, o.Total);
  }
  return d;
}

// ---- actions of Bot ----

std::vector<Out> Bot::faq(std::string_view query, std::string_view text, const Customer& c) {
  auto rows = S->FAQs();
  KeySet q = keySet(query);
  // Points into `rows`, which therefore has to stay alive until the answer has been copied.
  const FAQ* best = nullptr;
  int bestScore = 0;
  if (rows.ok()) {
    for (const auto& f : *rows) {
      int score = sharedKeys(keySet(f.Keywords + " " + f.Question), q);
      // Strictly greater: the earliest row wins a tie, and a row with no shared key is never
      // chosen.
      if (score > bestScore) {
        bestScore = score;
        best = &f;
      }
    }
  }
  if (best) {
    base::TemplateMap d;
    d["Answer"] = best->Answer;
    Out o;
    o.Text = render("faq", base::TemplateValue(std::move(d)));
    return {o};
  }
  auto [outs, settled] = fallback(c, text);
  if (settled) return outs;
  return handoff(text, "faq: no matching answer in the faq table", c);
}

std::vector<Product> Bot::matchProducts(std::string_view query) const {
  auto all = S->Sellable();
  if (!all.ok()) return {};
  std::vector<Product> ps = std::move(*all);
  // Ordering by ID first settles ties: the later stable sort by score keeps products of equal
  // score in this order.
  std::stable_sort(ps.begin(), ps.end(), [](const Product& a, const Product& b) { return a.ID < b.ID; });
  KeySet q = keySet(query);
  std::vector<std::pair<Product, int>> scored;  // a product with its score
  for (auto& p : ps) {
    KeySet name = keySet(p.Name);
    KeySet all = keySet(p.Name + " " + p.Keywords);
    int score = 0;
    // A key found in the name counts 2, one found only in the keywords 1. For `birthday cake`, a
    // `Chocolate Cake` with the keyword `birthday` scores 3 and a `Birthday Candle` without
    // keywords scores 2.
    for (const auto& k : all)
      if (q.count(k)) score += name.count(k) ? 2 : 1;
    if (score > 0) scored.emplace_back(std::move(p), score);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Product> out;
  out.reserve(scored.size());
  for (auto& s : scored) out.push_back(std::move(s.first));
  return out;
}

std::vector<Out> Bot::search(std::string_view query, std::string_view text, const Customer& c) {
  auto ps = matchProducts(query);
  if (!ps.empty()) {
    // Cut before the photo is chosen, so the picture belongs to a product in the list: the
    // best-ranked one that has a photo.
    if (ps.size() > 5) ps.resize(5);
    Out o;
    for (const auto& p : ps) {
      o.Image = photo(p);
      if (!o.Image.empty()) break;
    }
    base::TemplateMap d;
    d["Products"] = ProductsValue(ps);
    d["Cur"] = S->Get("currency");
    o.Text = render("search", base::TemplateValue(std::move(d)));
    return {o};
  }
  auto [outs, settled] = fallback(c, text);
  if (settled) return outs;
  return handoff(text, "search_product: no product matches " + base::Quote(query), c);
}

std::vector<Out> Bot::add(std::string_view product, std::string_view qty, std::string_view text,
                          const Customer& c) const {
  auto ps = matchProducts(product);
  if (ps.empty()) return handoff(text, "add_to_order: no product matches " + base::Quote(product), c);
  const Product& p = ps.front();

  int64_t n = 0;
  // The quantity argument wins when it is a whole number of at least 1; otherwise the message's
  // first short number is used, and 1 when it has none. An argument of `0` with the message `2
  // cakes please` gives 2.
  auto given = parseWhole(base::TrimSpace(qty));
  if (given && *given >= 1) {
    n = *given;
  } else if (auto num = firstNumber(text)) {
    n = std::strtoll(num->c_str(), nullptr, 10);
  } else {
    n = 1;
  }
  // A zero read from the message would put an empty line into the cart,
  // which then counts as ready to confirm: let the owner look at it.
  if (n > 50 || n < 1) return handoff(text, "add_to_order: unusual quantity", c);

  auto cart = S->EnsureCart(c.ID);
  if (!cart.ok()) return handoff(text, "cart: " + cart.error().message(), c);
  if (!*cart) return handoff(text, "cart: no customer " + std::to_string(c.ID), c);

  int64_t have = qtyInCart(**cart, p.ID);
  // Counts what is already in the cart: with a stock of 5 and 3 in the cart, 2 more pass and 3
  // more are refused. Services have no stock limit.
  if (!p.IsService() && p.Stock < n + have) {
    base::TemplateMap d;
    d["Stock"] = p.Stock;
    d["Name"] = p.Name;
    Out o;
    o.Text = render("nostock", base::TemplateValue(std::move(d)));
    return {o};
  }
  if (auto err = S->AddItem((*cart)->ID, p, n)) return handoff(text, "cart: " + err.message(), c);
  // The cart read above predates the new item, so the order is loaded again for the text.
  auto again = S->Order((*cart)->ID);
  if (!again.ok()) return handoff(text, "cart: " + again.error().message(), c);
  if (!*again) return handoff(text, fmt::format("cart: order {} not found", (*cart)->ID), c);

  Out o;
  o.added = fmt::format("{} x {}", n, p.Name);
  o.Text = cartText(**again, o.added);
  o.Image = photo(p);
  o.kind = "cart";
  return {o};
}

std::vector<Out> Bot::pickSlot(std::string_view slot, std::string_view text, const Customer& c) {
  auto cart = S->Cart(c.ID);
  // A cart with a service needs a time, not a slot: pickTime works from the message alone, and
  // when it settles nothing the cart is shown again.
  if (cart.ok() && *cart && (*cart)->HasService()) {
    auto [outs, settled] = pickTime(**cart, text, c);
    if (settled) return outs;
    Out o;
    o.Text = cartText(**cart, "");
    return {o};
  }

  std::vector<Slot> slots;
  if (auto r = S->Slots(); r.ok()) slots = std::move(*r);

  const Slot* picked = nullptr;
  std::string_view trimmed = base::TrimSpace(slot);
  auto own = firstNumber(trimmed);
  // True only when the argument is nothing but a number: `2` is a position in the list, but the 6
  // in `after 6` is not.
  bool bare = own && *own == trimmed;
  if (bare || base::ToLowerUtf8(base::TrimSpace(text)).rfind("slot", 0) == 0) {
    // The argument comes first, so its number wins over one in the message.
    std::string both = std::string(slot) + " " + std::string(text);
    if (auto num = firstNumber(both)) {
      long pos = std::strtol(num->c_str(), nullptr, 10);
      // Positions count from 1: with three slots `2` picks the second, while `7` picks none and
      // leaves the choice to the label match below.
      if (pos >= 1 && static_cast<size_t>(pos) <= slots.size()) picked = &slots[pos - 1];
    }
  }
  if (!picked) {
    KeySet want = keySet(slot);
    int bestScore = 0;
    for (const auto& s : slots) {
      int score = sharedKeys(keySet(s.Label), want);
      if (score > bestScore) {
        bestScore = score;
        picked = &s;
      }
    }
  }
  if (!picked) return handoff(text, "pick_slot: no slot matches " + base::Quote(slot), c);

  auto again = S->Cart(c.ID);
  // This path never creates a cart, and a slot is stored only when the cart holds at least one
  // item.
  if (!again.ok() || !*again || (*again)->Items.empty()) return handoff(text, "pick_slot: cart is empty", c);
  if (auto err = S->SetSlot((*again)->ID, picked->ID)) return handoff(text, "pick_slot: " + err.message(), c);
  auto now = S->Order((*again)->ID);
  Out o;
  // The slot is already stored, so a failed reload does not hand off; the text then uses the cart
  // as read before the change.
  o.Text = cartText(now.ok() && *now ? **now : **again, "");
  return {o};
}

std::string Bot::cartText(const Order& o, std::string_view added) const {
  base::TemplateMap d;
  d["Order"] = OrderValue(o);
  d["Added"] = std::string(added);
  d["Cur"] = S->Get("currency");
  // Offers what is still open: slots for a cart without a service, free times or days for a
  // service without a booked time, and neither once the time is set.
  if (!o.HasService()) {
    std::vector<Slot> slots;
    if (auto r = S->Slots(); r.ok()) slots = std::move(*r);
    d["Slots"] = SlotsValue(slots);
  } else if (o.BookAt.empty()) {
    Schedule sc = GetSchedule(*S);
    int minutes = static_cast<int>(o.ServiceMinutes(sc.Step));
    Time t = now();
    bool timesSet = false;
    if (!o.BookDay.empty()) {
      if (auto day = parseDate(o.BookDay)) {
        auto times = FreeTimes(*S, *day, t, minutes, 0);
        if (!times.empty()) {
          d["Day"] = dayLabel(*day, t);
          d["Times"] = TextsValue(times);
          timesSet = true;
        }
      }
    }
    // Also reached when the stored day cannot be parsed or has no free time left, so the customer
    // is offered other days instead of an empty list.
    if (!timesSet) d["Days"] = BookDaysValue(OfferDays(*S, t, minutes, 3));
  }
  return renderW("cart", std::move(d));
}

std::string Bot::photo(const Product& p) const {
  if (Dir.empty()) return "";
  return ProductImage(Dir + "/images", p.SKU, S->Env());
}

Out Bot::payQR(const Order& o) const {
  base::TemplateMap d = payDetails(*S, o);
  std::string qrPath = S->Get("qr_path");
  Out out;
  auto upi = d.find("UPI");
  if (upi != d.end()) {
    if (!Dir.empty()) {
      WrittenFile f = WriteUPIQR(upi->second.text(), Dir + "/invoices", o.ID, S->Env());
      if (f.Err) {
        // A failed write costs only the picture: the payment text still goes out, and the stored
        // `qr_path` is not used in its place.
        debug("upi qr: {}", f.Err.message());
      } else {
        out.Image = f.Path;
      }
    }
  } else if (qrPath.empty() && d["Link"].text().empty() && d["Note"].text().empty()) {
    out.Text = render("pay_none", base::TemplateValue(std::move(d)));
    return out;
  } else {
    // May be empty when only a link or a note is set; the message then goes out without a picture.
    out.Image = qrPath;
  }
  out.Text = render("pay", base::TemplateValue(std::move(d)));
  return out;
}

}  // namespace shop
