#include "shop/console/chats.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A row of one of the page's lists as a template record: the template reads
// its fields straight from the row, so a row costs no map of its own.
class HandoffRecord final : public base::TemplateRecord {
 public:
  explicit HandoffRecord(HandoffRow h) : h_(std::move(h)) {}
  std::string TypeName() const override { return "HandoffRow"; }
  std::optional<base::Result<base::TemplateValue>> Field(std::string_view n) const override {
    if (n == "ID") return base::TemplateValue(h_.ID);
    if (n == "TS") return base::TemplateValue(h_.TS);
    if (n == "Phone") return base::TemplateValue(h_.Phone);
    if (n == "Text") return base::TemplateValue(h_.Text);
    if (n == "Reason") return base::TemplateValue(h_.Reason);
    return std::nullopt;
  }

 private:
  HandoffRow h_;
};

class LogLineRecord final : public base::TemplateRecord {
 public:
  explicit LogLineRecord(LogLine l) : l_(std::move(l)) {}
  std::string TypeName() const override { return "LogRow"; }
  std::optional<base::Result<base::TemplateValue>> Field(std::string_view n) const override {
    if (n == "TS") return base::TemplateValue(l_.TS);
    if (n == "Phone") return base::TemplateValue(l_.Phone);
    if (n == "Direction") return base::TemplateValue(l_.Direction);
    if (n == "Text") return base::TemplateValue(l_.Text);
    return std::nullopt;
  }

 private:
  LogLine l_;
};

// The rows as a list of records kept in one block: each element shares the
// block's ownership instead of holding an allocation of its own.
template <typename Record, typename Row>
base::TemplateValue recordList(std::vector<Row> rows) {
  auto block = std::make_shared<std::vector<Record>>();
  block->reserve(rows.size());
  for (Row& row : rows) block->emplace_back(std::move(row));
  TemplateList list;
  list.reserve(block->size());
  for (const Record& rec : *block) list.emplace_back(std::shared_ptr<const base::TemplateRecord>(block, &rec));
  return base::TemplateValue(std::move(list));
}

constexpr std::string_view kChatsPath = "/chats";

void chatsPage(const ChatsDeps& d, Request& r, Response& w) {
  // A list that cannot be read shows as empty.
  base::Result<std::vector<HandoffRow>> hs = d.Frame.S->Handoffs();
  base::Result<std::vector<LogLine>> ls = d.Frame.S->LogLines(kChatLogLines);
  TemplateMap data = ChatsData(hs.ok() ? std::move(*hs) : std::vector<HandoffRow>(),
                               ls.ok() ? std::move(*ls) : std::vector<LogLine>());
  data["Msg"] = r.Query("msg");
  d.Frame.page(w, "chats", std::move(data));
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

TemplateMap ChatsData(std::vector<HandoffRow> handoffs, std::vector<LogLine> log) {
  TemplateMap data;
  data["Handoffs"] = recordList<HandoffRecord>(std::move(handoffs));
  data["Log"] = recordList<LogLineRecord>(std::move(log));
  return data;
}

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
