/*
 * Serves the orders page of the console and turns its form posts into store changes and customer
 * messages. OrdersRoutes binds each route to a plain function and captures a copy of the deps, so
 * control runs from the router through that function to the store in d.Frame.S and, where a
 * message is due, to the bot. The form handlers end in back(), which carries one feedback line to
 * /orders, where ordersPage shows it from the query field msg. When a handler both changes an
 * order and tells the customer, the store change comes first, so the message shows the new state
 * and a failed send undoes nothing.
 */
#include "shop/console/orders.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os/env.h"
#include "base/strings.h"
#include "base/template/template.h"
#include "shop/bot/bot.h"
#include "shop/bot/templates.h"
#include "shop/documents/orders_export.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateList;
using base::TemplateMap;

int64_t pathID(const Request& r) {
  const std::string s = r.PathValue("id");
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // The whole text must be consumed: "12" gives 12, while "12a" stops at the "a" with p short of
  // end and gives 0. A number too large for 64 bits sets ec and gives 0 as well.
  if (s.empty() || ec != std::errc() || p != end) return 0;
  return v;
}

std::string ordersCSV(const OrdersDeps& d) { return base::JoinPath(d.Dir, "orders.csv"); }

namespace {

constexpr std::string_view kOrdersPath = "/orders";

// Notify through the deps' bot, or the error a missing bot means.
base::Error notify(const OrdersDeps& d, const Customer& c, const Out& o) {
  if (!d.Bot) return base::Error::New("no sender connected");
  return d.Bot->Notify(c, o);
}

// The order of that id; nullopt when there is none or it cannot be read.
std::optional<Order> loadOrder(const OrdersDeps& d, int64_t id) {
  base::Result<std::optional<Order>> o = d.Frame.S->Order(id);
  // A read error and an absent order look the same to the callers, so a store failure shows up as
  // their "not found" or "nothing to send" answer and its own text is lost.
  if (!o.ok()) return std::nullopt;
  return *o;
}

void ordersPage(const OrdersDeps& d, Request& r, Response& w) {
  base::Result<std::vector<Order>> orders = d.Frame.S->Orders();
  // A failed read answers 500, so that it cannot be mistaken for a shop without orders.
  if (!orders.ok()) {
    w.Error(500, orders.error().message());
    return;
  }
  TemplateList list;
  list.reserve(orders->size());
  for (const Order& o : *orders) list.push_back(OrderValue(o));
  d.Frame.page(w, "orders",
               TemplateMap{{"Orders", std::move(list)}, {"OrdersCSV", ordersCSV(d)}, {"Msg", r.Query("msg")}});
}

void setStatus(const OrdersDeps& d, Request& r, Response& w) {
  const int64_t id = pathID(r);
  // The order that comes back carries the new status; the feedback and the customer's message are
  // both built from it, without a second read.
  base::Result<Order> o = d.Frame.S->Advance(id, r.FormValue("to"));
  if (!o.ok()) {
    back(w, r, kOrdersPath, o.error().message());
    return;
  }
  std::string feedback = fmt::format("Order {} is now {}.", id, o->StatusLabel());
  // The update needs the bot's templates; the receipt of a paid order is
  // drawn while building it.
  base::Error sent = d.Bot ? d.Bot->Notify(o->Customer, d.Bot->StatusMessage(*o, d.Dir))
                           : base::Error::New("no sender connected");
  // An Error tests true when it holds a failure. Either way the feedback starts with the status
  // line, because the new status is already stored by now.
  if (sent) {
    feedback += kNotNotified + sent.message();
  } else {
    feedback += kCustomerNotified;
  }
  back(w, r, kOrdersPath, feedback);
}

void reply(const OrdersDeps& d, Request& r, Response& w) {
  std::optional<Order> o = loadOrder(d, pathID(r));
  const std::string text(base::TrimSpace(r.FormValue("text")));
  // The text is trimmed first, so a message of blanks counts as empty. This test also guards the
  // use of o->Customer below.
  if (!o || text.empty()) {
    back(w, r, kOrdersPath, kNothingToSend);
    return;
  }
  Out msg;
  msg.Text = text;
  if (base::Error e = notify(d, o->Customer, msg)) {
    back(w, r, kOrdersPath, kNotSent + e.message());
    return;
  }
  back(w, r, kOrdersPath, kReplySent);
}

void setDeliverTo(const OrdersDeps& d, Request& r, Response& w) {
  const int64_t id = pathID(r);
  // Unlike in reply, an empty text is let through: it clears the address.
  const std::string address(base::TrimSpace(r.FormValue("deliver_to")));
  // The store's update matches no row for an unknown order and still
  // succeeds; that must not read as saved.
  if (!loadOrder(d, id)) {
    back(w, r, kOrdersPath, fmt::format("order {} not found", id));
    return;
  }
  if (base::Error e = d.Frame.S->SetDeliverTo(id, address)) {
    back(w, r, kOrdersPath, e.message());
    return;
  }
  back(w, r, kOrdersPath, fmt::format("Delivery address of order {} saved.", id));
}

void setBooking(const OrdersDeps& d, Request& r, Response& w) {
  const int64_t id = pathID(r);
  std::string at(base::TrimSpace(r.FormValue("at")));
  // A browser's date-time field posts "2026-11-21T10:30"; swapping the T gives "2026-11-21 10:30",
  // the form handed to both MoveBooking and bookLabel. A value that already has a blank passes
  // unchanged.
  if (size_t t = at.find('T'); t != std::string::npos) at[t] = ' ';
  if (base::Error e = d.Frame.S->MoveBooking(id, at)) {
    back(w, r, kOrdersPath, e.message());
    return;
  }
  // This must follow MoveBooking, since notifyMoved loads the order again and takes the time from
  // what is stored.
  notifyMoved(d, id);
  back(w, r, kOrdersPath, fmt::format("Order {} is now booked for {}.", id, bookLabel(at)));
}

void receipt(const OrdersDeps& d, Request& r, Response& w) {
  const int64_t id = pathID(r);
  std::optional<Order> o = loadOrder(d, id);
  if (!o || o->Receipt.empty()) {
    w.Error(404, "404 page not found");
    return;
  }
  w.File(r, o->Receipt);
  // The status is known only after File has run. Testing it keeps a missing image from being
  // offered as a download of the error page.
  if (w.Status() != 404 && !r.Query("download").empty()) {
    w.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"receipt-{}.png\"", id));
  }
}

void ordersDownload(const OrdersDeps& d, Request& r, Response& w) {
  const std::string path = ordersCSV(d);
  // A failed rewrite (the file open in a spreadsheet program) still serves
  // the last complete export.
  (void)WriteOrdersCSV(*d.Frame.S, path, d.Frame.S->Env());
  w.File(r, path);
  if (w.Status() != 404) w.SetHeader("Content-Disposition", "attachment; filename=\"orders.csv\"");
}

}  // namespace

void notifyMoved(const OrdersDeps& d, int64_t id) {
  if (!d.Bot) return;
  std::optional<Order> o = loadOrder(d, id);
  if (!o) return;
  // rfind with start 0 looks at the beginning only, so this is a prefix test: "walkin:7" gives 0
  // and is skipped, while "7walkin:" gives npos.
  if (o->Customer.Phone.rfind("walkin:", 0) == 0 || o->Customer.JID.empty()) return;
  TemplateMap data;
  data["Order"] = OrderValue(*o);
  Out msg;
  msg.Text = d.Bot->renderW("status", std::move(data));
  // The owner sees the new time on the page; a failed message is in the log.
  (void)d.Bot->Notify(o->Customer, msg);
}

void OrdersRoutes(base::Router& r, const OrdersDeps& d) {
  struct Route {
    const char* pattern;                                      // method and path
    void (*fn)(const OrdersDeps&, Request&, Response&);       // what answers it
  };
  static const Route kRoutes[] = {
      {"GET /orders", ordersPage},
      {"GET /orders.csv", ordersDownload},
      {"POST /orders/{id}/status", setStatus},
      {"POST /orders/{id}/reply", reply},
      {"POST /orders/{id}/deliver", setDeliverTo},
      {"POST /orders/{id}/book", setBooking},
      {"GET /orders/{id}/receipt.png", receipt},
  };
  for (const Route& route : kRoutes) {
    auto fn = route.fn;
    // Each handler owns its copy of the deps, so the caller's struct may go away after
    // registration, and the shared pointer keeps the bot alive as long as the routes.
    base::Handler h = [d, fn](Request& q, Response& w) { fn(d, q, w); };
    handleConsoleRoute(r, route.pattern, std::move(h));
  }
}

}  // namespace shop::console
