#include "shop/console/chats.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/template/template.h"
#include "shop/bot/bot.h"
#include "shop/console/orders.h"
#include "shop/store/db.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateList;
using base::TemplateMap;

namespace {

constexpr std::string_view kChatsPath = "/chats";

void chatsPage(const ChatsDeps& d, Request& r, Response& w) {
  // A list that cannot be read shows as empty.
  TemplateList handoffs;
  if (base::Result<std::vector<HandoffRow>> hs = d.Frame.S->Handoffs(); hs.ok()) {
    handoffs.reserve(hs->size());
    for (HandoffRow& h : *hs) {
      handoffs.emplace_back(TemplateMap{{"ID", h.ID},
                                        {"TS", std::move(h.TS)},
                                        {"Phone", std::move(h.Phone)},
                                        {"Text", std::move(h.Text)},
                                        {"Reason", std::move(h.Reason)}});
    }
  }
  TemplateList log;
  if (base::Result<std::vector<LogRow>> ls = d.Frame.S->ChatLog(kChatLogLines); ls.ok()) {
    log.reserve(ls->size());
    for (LogRow& l : *ls) {
      log.emplace_back(TemplateMap{{"TS", std::move(l.TS)},
                                   {"Phone", std::move(l.Phone)},
                                   {"Direction", std::move(l.Direction)},
                                   {"Text", std::move(l.Text)}});
    }
  }
  d.Frame.page(w, "chats",
               TemplateMap{{"Handoffs", std::move(handoffs)}, {"Log", std::move(log)}, {"Msg", r.Query("msg")}});
}

void resolveHandoff(const ChatsDeps& d, Request& r, Response& w) {
  if (base::Error e = r.ParseForm()) {
    // Nothing was read, so nothing is closed.
    back(w, r, kChatsPath, kHandoffNotSent + e.message());
    return;
  }
  const int64_t id = pathID(r);
  Store& s = *d.Frame.S;
  // The card's "Close" button carries an empty text after the reply field,
  // and the browser sends the pressed button's value last: the last value
  // is what the owner meant.
  std::vector<std::string> texts = r.PostForm().All("text");
  if (texts.empty()) texts = r.QueryValues().All("text");
  const std::string text = texts.empty() ? std::string() : std::string(base::TrimSpace(texts.back()));

  // Resolved before anything is sent, in one statement: of two answers to
  // one hand-off (a double click, two tabs) only the first gets its phone
  // and sends; the other finds it done. Closing never fails from the
  // owner's view; an unknown id changes nothing.
  const std::optional<std::string> phone = s.ClaimHandoff(id);
  if (text.empty() || !phone || phone->empty()) {
    back(w, r, kChatsPath, kHandoffDone);
    return;
  }
  base::Result<Customer> c = s.Customer(*phone, "", "");
  base::Error sent;
  if (!c.ok()) {
    sent = c.error();
  } else if (!d.Bot) {
    sent = base::Error::New("no sender connected");
  } else {
    Out msg;
    msg.Text = text;
    sent = d.Bot->Notify(*c, msg);
  }
  if (sent) {
    // Not answered, so still waiting for the owner.
    (void)s.ReopenHandoff(id);  // a failed reopen shows as done; the log holds the reply that failed
    back(w, r, kChatsPath, kHandoffNotSent + sent.message());
    return;
  }
  back(w, r, kChatsPath, kHandoffReplied);
}

}  // namespace

void ChatsRoutes(base::Router& r, const ChatsDeps& d) {
  struct Route {
    const char* pattern;                                  // method and path
    void (*fn)(const ChatsDeps&, Request&, Response&);    // what answers it
  };
  static const Route kRoutes[] = {
      {"GET /chats", chatsPage},
      {"POST /handoffs/{id}", resolveHandoff},
  };
  for (const Route& route : kRoutes) {
    auto fn = route.fn;
    base::Handler h = [d, fn](Request& q, Response& w) { fn(d, q, w); };
    handleConsoleRoute(r, route.pattern, std::move(h));
  }
}

}  // namespace shop::console
