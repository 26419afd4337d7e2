#include "shop/store/chatlog.h"

#include "base/unicase.h"
#include "shop/store/db.h"

namespace shop {

std::vector<std::string> words(std::string_view text) {
  std::string low = base::ToLowerUnicode(text);
  std::vector<std::string> out;
  std::string cur;
  for (char ch : low) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool sep = c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (sep) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace shop

// ---- Store: chat log, hand-offs, receipts ----

namespace shop {

void Store::Log(std::string_view phone, std::string_view direction, std::string_view text, std::string_view tool,
                std::string_view raw) {
  // A lost row is not an error for the conversation that caused it.
  (void)DB.Exec("INSERT INTO chat_log(ts, phone, direction, text, tool, raw) VALUES (?,?,?,?,?,?)", now(), phone,
                direction, text, tool, raw);
}

base::Result<std::vector<LogRow>> Store::ChatLog(int64_t n) {
  auto st = DB.Query("SELECT ts, phone, direction, text, tool, raw FROM chat_log ORDER BY id DESC LIMIT ?", n);
  if (!st.ok()) return st.error();
  std::vector<LogRow> rows;
  for (;;) {
    auto more = st->Step();
    if (!more.ok()) return more.error();
    if (!*more) break;
    rows.push_back({st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), st->Text(5)});
  }
  return rows;
}

void Store::Handoff(std::string_view phone, std::string_view text, std::string_view reason) {
  (void)DB.Exec("INSERT INTO handoffs(ts, phone, text, reason) VALUES (?,?,?,?)", now(), phone, text, reason);
}

void Store::HandoffFrom(const shop::Customer& who, std::string_view text, std::string_view reason) {
  if (auto c = Customer(who.Phone, who.Name, who.JID); c.ok()) SetCustomerChannel(c->ID, who.Channel, who.Account);
  Handoff(who.Phone, text, reason);
}

base::Result<std::vector<HandoffRow>> Store::Handoffs() {
  auto st = DB.Query("SELECT id, ts, phone, text, reason FROM handoffs WHERE resolved=0 ORDER BY id DESC");
  if (!st.ok()) return st.error();
  std::vector<HandoffRow> rows;
  for (;;) {
    auto more = st->Step();
    if (!more.ok()) return more.error();
    if (!*more) break;
    rows.push_back({st->Int(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4)});
  }
  return rows;
}

base::Error Store::SaveReceipt(int64_t orderID, std::string_view path) {
  auto r = DB.Exec(
      "INSERT INTO receipts(order_id, path, created) VALUES (?,?,?)\n"
      "ON CONFLICT(order_id) DO UPDATE SET path=excluded.path",
      orderID, path, now());
  return r.error();
}

}  // namespace shop
