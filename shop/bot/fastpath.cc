/*
 * Each method settles a message from stored data or yields it by returning an empty or false
 * result, so that goFirst's caller can go on to the model. With an empty cart, goFirst strips a
 * leading greeting and tries booking, keyword rules and catalogue in that order, and the first hit
 * ends the search. The item lookups drop filler or rule words before matching products, so what
 * remains should be the item's name. Paths that find nothing to offer end in a hand-off.
 */
#include "shop/bot/fastpath.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "shop/bot/actions.h"
#include "shop/hours/availability.h"
#include "shop/bot/bot.h"
#include "shop/store/chatlog.h"
#include "shop/store/db.h"
#include "shop/bot/faq_builtin.h"
#include "shop/hours/services.h"
#include "shop/bot/templates.h"

namespace shop {

namespace {

template <size_t N>
bool among(const std::string_view (&table)[N], std::string_view w) {
  // Equality is on the whole string, so a multi-word table entry matches only when the caller
  // passes the words joined by single blanks.
  return std::find(std::begin(table), std::end(table), w) != std::end(table);
}

constexpr std::array<const char*, 12> kMonthShort = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mon 23 Nov".
std::string shortDay(Time day) {
  std::tm tm = day.Tm();
  // tm_wday counts from Sunday as 0; adding 6 modulo 7 turns Monday into 0 and Sunday into 6.
  return fmt::format("{} {} {}", weekdayShort[(tm.tm_wday + 6) % 7], tm.tm_mday, kMonthShort[tm.tm_mon]);
}

// While the cart has items these go to the model, which sees the cart.
bool leftToModel(std::string_view rule) {
  return rule == "slots" || rule == "stock" || rule == "price" || rule == "duration";
}

}  // namespace

std::pair<std::string, bool> splitGreeting(std::string_view text) {
  std::string joined = base::Join(words(text), " ");
  for (std::string_view g : greetingPhrases) {
    bool whole = joined == g;
    // The size test keeps the index in range, and the blank test stops "hi" from matching
    // "history" or "hii". Longer phrases stand before their prefixes in the table, so "hi there
    // sir" leaves "sir", a known tail, and counts as a bare greeting.
    bool opens = joined.size() > g.size() && joined.compare(0, g.size(), g) == 0 && joined[g.size()] == ' ';
    if (!whole && !opens) continue;
    std::string rest(base::TrimSpace(std::string_view(joined).substr(g.size())));
    if (rest.empty() || among(greetingTails, rest)) return {"", true};
    return {rest, true};
  }
  return {std::string(text), false};
}

// ---- the fast path of Bot ----

Bot::FastPath Bot::goFirst(const Customer& c, std::string_view text) {
  auto cart = S->Cart(c.ID);
  // A failed cart read is treated like an empty cart and takes the longer path below.
  if (cart.ok() && *cart && !(*cart)->Items.empty()) {
    const builtinRule* r = builtinMatch(text);
    if (!r || leftToModel(r->name)) return {};
    Builtin b = builtin(c, text);
    // A rule can match and still decline to answer, so the match alone does not settle the
    // message.
    if (!b.handled) return {};
    return {b.name, "go:builtin_" + b.name, std::move(b.replies), true};
  }

  auto [rest, greeted] = splitGreeting(text);
  if (greeted && rest.empty()) return {"about_shop", "go:greeting", greet(), true};
  // Booking comes before the rules: a message that satisfies both puts one item into the cart
  // instead of getting a rule's reply.
  if (auto p = bookIntent(rest)) return {"add_to_order", "go:book", add(p->Name, "1", rest, c), true};
  if (Builtin b = builtin(c, rest); b.handled) return {b.name, "go:builtin_" + b.name, std::move(b.replies), true};
  if (isCatalogAsk(rest)) return {"search_product", "go:catalog", catalog(c, rest), true};
  return {};
}

std::vector<Out> Bot::greet() const {
  std::string sells = S->Get("sells");
  base::TemplateMap d;
  d["Shop"] = S->Get("shop_name");
  d["Soul"] = std::string(base::TrimSpace(S->Get("soul")));
  d["Hint"] = (sells == "products" || sells.empty()) ? "" : "Reply services to see what you can book.";
  Out o;
  o.Text = render("about", base::TemplateValue(std::move(d)));
  return {o};
}

std::optional<Product> Bot::bookIntent(std::string_view text) const {
  std::vector<std::string> ws = shop::words(text);
  // Two words are the minimum for an intent plus an item, and this also makes reading ws[1] below
  // valid.
  if (ws.size() < 2) return std::nullopt;
  bool intent = ws[0] == "book" || ws[0] == "want" ||
                (ws[0] == "i" && (ws[1] == "want" || ws[1] == "need" || ws[1] == "would"));
  if (!intent) return std::nullopt;
  std::vector<std::string> left;
  // Dropping fillers turns "i want to book a haircut" into "haircut"; if only fillers were said,
  // no item is guessed.
  for (auto& w : ws)
    if (!among(bookFillers, w)) left.push_back(std::move(w));
  if (left.empty()) return std::nullopt;
  auto ps = matchProducts(base::Join(left, " "));
  if (ps.empty()) return std::nullopt;
  return ps.front();
}

std::optional<Product> Bot::namedItem(std::string_view text) const {
  const auto& known = knownWords();
  std::vector<std::string> left;
  for (auto& w : shop::words(text))
    if (!known.count(w)) left.push_back(std::move(w));
  std::string rest = base::Join(left, " ");
  if (keySet(rest).empty()) return std::nullopt;
  auto ps = matchProducts(rest);
  if (ps.empty()) return std::nullopt;
  return ps.front();
}

bool Bot::isCatalogAsk(std::string_view text) const {
  msgWords m = normalise(text);
  for (std::string_view p : catalogPhrases)
    if (m.has(p)) return !namedItem(text).has_value();
  return false;
}

std::vector<Out> Bot::catalog(const Customer& c, std::string_view text) const {
  std::vector<Product> ps;
  if (auto r = S->Sellable(); r.ok()) ps = std::move(*r);
  if (ps.empty()) return handoff(text, "catalog: nothing to sell", c);
  // The surplus is taken before the list is cut: 23 products show 20 and report 3 more.
  int64_t more = ps.size() > 20 ? static_cast<int64_t>(ps.size() - 20) : 0;
  if (ps.size() > 20) ps.resize(20);
  base::TemplateMap d;
  d["Products"] = ProductsValue(ps);
  d["Cur"] = S->Get("currency");
  d["More"] = more;
  Out o;
  o.Text = render("search", base::TemplateValue(std::move(d)));
  return {o};
}

std::string Bot::hoursText(std::string_view text) const {
  Schedule sc = GetSchedule(*S);
  const std::string base = "Our hours: " + sc.weekText() + ".";
  std::string out = base;
  // The outer blanks let a day name match as a whole word even at either end of the message.
  const std::string padded = " " + base::Join(shop::words(text), " ") + " ";
  for (size_t i = 0; i < weekdayNames.size(); ++i) {
    const std::string& name = weekdayNames[i];
    if (padded.find(" " + base::ToLowerAscii(name) + " ") == std::string::npos) continue;
    // Week is shifted by one against weekdayNames: index 0 reads Week[1], and index 6 wraps to
    // Week[0].
    const auto& ranges = sc.Week[(i + 1) % 7];
    if (!ranges.empty()) {
      out = "Yes, on " + name + " we are open " + rangesText(ranges) + ".\n" + base;
    } else {
      out = "Sorry, we are closed on " + name + "s.\n" + base;
    }
    // One day is answered per message, the first in weekdayNames order rather than in the order
    // the customer wrote them.
    break;
  }
  Time today = startOfDay(now());
  if (const auto& r = sc.RangesOn(today); !r.empty()) return out + "\nOpen today " + rangesText(r) + ".";
  out += "\nClosed today.";
  for (int d = 1; d <= 14; ++d) {
    Time day = today.AddDays(d);
    const auto& r = sc.RangesOn(day);
    if (r.empty()) continue;
    // Removes the full stop of "Closed today." so the next opening can be appended; with no
    // opening in 14 days the sentence stays as it is.
    out.pop_back();
    out += ", next open " + shortDay(day) + " " + ampm(r.front().from) + ".";
    break;
  }
  return out;
}

std::vector<Out> Bot::nextFree(const Customer& c, std::string_view text) const {
  std::optional<Product> svc = namedItem(text);
  // A named item that is not a service has no free times, so the first sellable service stands in
  // for it.
  if (svc && !svc->IsService()) svc.reset();
  if (!svc) {
    if (auto r = S->Sellable(); r.ok()) {
      for (const auto& p : *r)
        if (p.IsService()) {
          svc = p;
          break;
        }
    }
  }
  if (!svc) return handoff(text, "slots: no service", c);

  Time t = now();
  Schedule sc = GetSchedule(*S);
  Time today = startOfDay(t);
  // Today and the last day are both included, the same limit pickTime applies to a day the
  // customer types.
  for (int i = 0; i <= sc.Ahead; ++i) {
    Time day = today.AddDays(i);
    auto times = FreeTimes(*S, day, t, static_cast<int>(svc->Minutes), 0);
    if (times.empty()) continue;
    if (times.size() > 6) times.resize(6);
    Out o;
    // The suggested reply begins with "book", which bookIntent recognises when it comes back.
    o.Text = fmt::format("Next free times for {}, {}: {}.\nTo book, reply for example: book {}", svc->Name,
                         dayLabel(day, t), base::Join(times, ", "), svc->Name);
    return {o};
  }
  return handoffSay(text, "slots: none free", "Sorry, no free times in the next days. The shop will reply shortly.",
                    c);
}

// Unlike goFirst, this neither strips a greeting nor looks at the cart, so rules that goFirst
// leaves to the model can answer here. False with no replies means nothing matched.
std::pair<std::vector<Out>, bool> Bot::fallback(const Customer& c, std::string_view text) {
  if (Builtin b = builtin(c, text); b.handled) return {std::move(b.replies), true};
  if (isCatalogAsk(text)) return {catalog(c, text), true};
  return {{}, false};
}

}  // namespace shop
