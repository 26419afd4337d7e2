// Handling one customer message (`Handle` of Bot) and the conversation
// state steps it shares with the shop tools: the delivery-address step, the
// time picker of a booking, and the confirmation of a ready cart.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "shop/bot/actions.h"
#include "shop/bot/bot.h"
#include "shop/store/chatlog.h"
#include "shop/store/db.h"
#include "shop/store/orders.h"
#include "shop/bot/fastpath.h"
#include "shop/documents/receipt.h"
#include "shop/hours/services.h"
#include "shop/bot/templates.h"

namespace shop {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

Out templ(std::string_view name, std::string_view kind = "") {
  Out o;
  o.Text = render(name);
  o.kind = std::string(kind);
  return o;
}

// The cart of the customer as stored now, or none (also on a failed read).
std::optional<Order> loadCart(Store& s, int64_t customerID) {
  auto r = s.Cart(customerID);
  if (!r.ok() || !*r) return std::nullopt;
  return **r;
}

// Whether the text asks to cancel: the whole word "cancel" among its words,
// so "pls cancel" does while "Cancelleria Street" does not.
bool asksToCancel(std::string_view text) {
  const std::vector<std::string> ws = words(text);
  return std::find(ws.begin(), ws.end(), "cancel") != ws.end();
}

// What the decision steps answered with.
struct Step {
  std::string tool;          // tool name for the chat log
  std::string raw;           // raw marker for the chat log
  std::vector<Out> replies;  // what to send
};

}  // namespace

std::vector<Out> Bot::Handle(const base::Context& ctx, const Inbound& in) {
  std::lock_guard<std::mutex> lock(mu);
  // The message's own rows commit without waiting for the disk; each reply
  // waits for a sync that takes them along before it leaves (a web chat
  // reply is itself a durable row, the guard syncs before any other), and
  // whatever is left is on disk before the next message begins.
  struct syncAtEnd {
    Store& s;
    ~syncAtEnd() { (void)s.Sync(); }
  } synced{*S};

  const std::string key = in.Key();
  std::string text = in.Text;
  if (text.compare(0, kBOM.size(), kBOM) == 0) text.erase(0, kBOM.size());
  // A shared location stands for the typed text of that message.
  const bool located = in.HasLocation();
  if (located) text = in.LocationText();

  // The customer, the channel they wrote on, the block list and the "in"
  // row, in one transaction.
  auto arrived = S->Arrive({key, in.Name, in.SenderID, in.Channel, in.Account, text});
  if (!arrived.ok()) {
    debug("customer: {}", arrived.error().message());
    return {};
  }
  if (arrived->Blocked) {
    debug("{} is blocked: no reply", key);
    return {};
  }
  const Customer c = arrived->Customer;

  Step step;
  try {
    bool done = false;
    if (located || c.WaitAddr) {
      step = {"address", "go:address", address(text, located, c)};
      done = true;
    }
    if (!done) {
      if (auto cart = awaitingTime(c)) {
        auto [outs, settled] = pickTime(*cart, text, c);
        if (settled) {
          step = {"pick_slot", "go:pick_time", std::move(outs)};
          done = true;
        }
      }
    }
    if (!done && isYes(text) && awaitingYes(c)) {
      debug("yes with a ready cart: confirmed without the model");
      step = {"confirm_order", "go:confirm_order", confirm(text, c)};
      done = true;
    }
    if (!done) {
      FastPath fp = goFirst(c, text);
      if (fp.settled) {
        step = {std::move(fp.tool), std::move(fp.raw), std::move(fp.replies)};
        done = true;
      }
    }
    if (!done) {
      auto [rest, greeted] = splitGreeting(text);
      Asked a = ask(ctx, greeted ? rest : text, c);
      step = {std::move(a.tool), std::move(a.raw), std::move(a.replies)};
    }
  } catch (const std::exception& e) {
    // Nothing inside a conversation reaches the customer as an error.
    debug("handle: {}", e.what());
    step = {"none", "", handoff(text, std::string("internal error: ") + e.what(), c)};
  }

  for (const auto& o : step.replies) {
    std::string logged = o.Text;
    if (!o.Image.empty()) logged += " [image " + o.Image + "]";
    S->Log(key, "out", logged, step.tool, step.raw, Durability::kLater);
    if (!Send) continue;
    if (auto err = Send->Send(c, o)) debug("send: {}", err.message());
  }
  return step.replies;
}

std::vector<Out> Bot::address(std::string_view text, bool hasLocation, const Customer& c) {
  std::string addr(base::TrimSpace(text));
  // "cancel my order" is no address: the owner takes over, the cart stays a
  // cart, and the bot stops waiting for an address.
  if (!hasLocation && asksToCancel(addr)) {
    S->SetWaitAddr(c.ID, false);
    return handoff(text, "address step: customer asked to cancel", c);
  }
  if ((!hasLocation && base::RuneCount(addr) <= 5) || isYes(addr)) return {templ("ask_address", "ask_address")};
  if (auto err = S->SetAddress(c.ID, addr)) return handoff(text, "address: " + err.message(), c);
  if (!c.WaitAddr) return {templ("location_saved")};

  Customer now = c;
  now.Address = addr;
  now.WaitAddr = false;
  std::vector<Out> outs = confirm("yes", now);
  if (outs.empty() || outs.front().kind == "handoff") return outs;
  base::TemplateMap d;
  d["Address"] = addr;
  Out to;
  to.Text = render("delivery_to", base::TemplateValue(std::move(d)));
  outs.insert(outs.begin(), std::move(to));
  return outs;
}

std::optional<Order> Bot::awaitingTime(const Customer& c) const {
  auto cart = loadCart(*S, c.ID);
  if (cart && cart->HasService() && cart->BookAt.empty()) return cart;
  return std::nullopt;
}

std::pair<std::vector<Out>, bool> Bot::pickTime(const Order& cart, std::string_view text, const Customer& c) {
  (void)c;
  static const RE2 kPick(R"(^(?:slot|day|time|no|number)?\s*#?\s*(\d{1,2})\.?$)");
  const Time t = now();
  const Schedule sc = GetSchedule(*S);
  const int minutes = static_cast<int>(cart.ServiceMinutes(sc.Step));
  const std::string said(base::TrimSpace(base::ToLowerUtf8(text)));

  int n = 0;
  if (RE2::FullMatch(said, kPick, &n)) {
    if (!cart.BookDay.empty()) {
      std::vector<std::string> times;
      if (auto day = parseDate(cart.BookDay)) times = FreeTimes(*S, *day, t, minutes, 0);
      if (n >= 1 && static_cast<size_t>(n) <= times.size())
        SetBookAt(*S, cart.ID, cart.BookDay + " " + times[n - 1], minutes);
    } else {
      auto days = OfferDays(*S, t, minutes, 3);
      if (n >= 1 && static_cast<size_t>(n) <= days.size()) SetBookDay(*S, cart.ID, days[n - 1].Date);
    }
  } else {
    When w = parseWhen(said, t);
    if (!w.ok) return {{}, false};
    Time day = w.day;
    if (day.IsZero() && !cart.BookDay.empty()) {
      if (auto d = parseDate(cart.BookDay)) day = *d;
    }
    if (day.IsZero() || day > startOfDay(t).AddDays(sc.Ahead)) return {{}, false};
    const std::string date = day.Format("%Y-%m-%d");
    SetBookDay(*S, cart.ID, date);
    if (!w.time.empty()) {
      auto times = FreeTimes(*S, day, t, minutes, 0);
      if (std::find(times.begin(), times.end(), w.time) != times.end())
        SetBookAt(*S, cart.ID, date + " " + w.time, minutes);
    }
  }

  auto again = S->Order(cart.ID);
  Out o;
  o.Text = cartText(again.ok() && *again ? **again : cart, "");
  return {{o}, true};
}

bool Bot::awaitingYes(const Customer& c) const {
  auto cart = loadCart(*S, c.ID);
  return cart && cart->Ready();
}

std::vector<Out> Bot::confirm(std::string_view text, const Customer& c) {
  if (!isYes(text)) return handoff(text, "confirm_order: message is not YES", c);
  auto cart = loadCart(*S, c.ID);
  if (!cart || cart->Items.empty()) return handoff(text, "confirm_order: nothing in the cart", c);
  if (!cart->Ready()) {
    Out o;
    o.Text = cartText(*cart, "");
    return {o};
  }
  if (c.Address.empty() && cart->HasProduct()) {
    S->SetWaitAddr(c.ID, true);
    return {templ("ask_address", "ask_address")};
  }

  auto inv = S->Confirm(*cart);
  if (!inv.ok()) {
    // A passed time also reads as taken; tell the customer which it was.
    if (inv.error().Is(errTimeTaken)) {
      const bool passed = inv.error().Is(errTimePassed);
      SetBookDay(*S, cart->ID, "");
      auto again = S->Order(cart->ID);
      Out list;
      list.Text = cartText(again.ok() && *again ? **again : *cart, "");
      return {templ(passed ? "passed" : "taken"), list};
    }
    return handoff(text, "confirm_order: " + inv.error().message(), c);
  }

  Order placed = *cart;
  if (auto again = S->Order(cart->ID); again.ok() && *again) placed = **again;
  base::TemplateMap d;
  d["Order"] = OrderValue(placed);
  d["Invoice"] = *inv;
  d["Cur"] = S->Get("currency");
  d["Shop"] = S->Get("shop_name");
  d["Address"] = S->Get("address");
  Out invoice;
  invoice.Text = renderW("invoice", std::move(d));
  if (!Dir.empty()) {
    WrittenFile f = WriteInvoice(*S, placed, Dir, S->Env(), Decodes.get());
    if (f.Err) {
      debug("invoice: {}", f.Err.message());
    } else {
      invoice.Image = f.Path;
    }
  }
  return {invoice, payQR(placed)};
}

}  // namespace shop
