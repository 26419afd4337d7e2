/*
 * Splits text into lower-case words and keeps the shop's message history in SQLite. A customer
 * message enters through Arrive, which updates the sender and logs the text in one transaction,
 * while Log adds single rows through the same appendLog. A hand-off is inserted with resolved at
 * its default 0, leaves the Handoffs listing once ClaimHandoff sets 1, and returns to it through
 * ReopenHandoff.
 */
#include "shop/store/chatlog.h"

#include "base/unicase.h"
#include "shop/store/db.h"
#include "shop/store/store_internal.h"

namespace shop {

std::vector<std::string> words(std::string_view text) {
  std::string low = base::ToLowerUnicode(text);
  std::vector<std::string> out;
  std::string cur;
  for (char ch : low) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters, so they never split a word:
    // "Café-2" gives "café" and "2".
    bool sep = c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (sep) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be emptied before the next word
      // starts.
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

// Taking a Querier lets the insert run on the plain connection or inside a caller's open
// transaction, as Arrive needs.
base::Error appendLog(Querier& q, const std::string& stamp, std::string_view phone, std::string_view direction,
                      std::string_view text, std::string_view tool, std::string_view raw) {
  return q
      .Exec("INSERT INTO chat_log(ts, phone, direction, text, tool, raw) VALUES (?,?,?,?,?,?)", stamp, phone,
            direction, text, tool, raw)
      .error();
}

void Store::Log(std::string_view phone, std::string_view direction, std::string_view text, std::string_view tool,
                std::string_view raw, Durability d) {
  // A lost row is not an error for the conversation that caused it.
  (void)writeAs(d, [&](Querier& q) { return appendLog(q, stamp(), phone, direction, text, tool, raw); });
}

base::Result<Arrival> Store::Arrive(const Arriving& m) {
  // Nothing of this leaves the process before the message's first reply,
  // which waits for a sync that takes it along.
  auto tx = db_.Begin(Durability::kLater);
  if (!tx.ok()) return tx.error();
  Arrival a;
  auto c = upsertCustomer(*tx, m.Key, m.Name, m.SenderID, stamp());
  if (!c.ok()) return c.error();
  a.Customer = std::move(*c);
  // Most repeat messages match the stored channel and account, which spares them the update and
  // the second read.
  if (!m.Channel.empty() && (m.Channel != a.Customer.Channel || m.Account != a.Customer.Account)) {
    setCustomerChannel(*tx, a.Customer.ID, m.Channel, m.Account);
    auto again = customerByID(*tx, a.Customer.ID);
    if (!again.ok()) return again.error();
    a.Customer = std::move(*again);
  }
  // A blocked sender's customer row and channel are still committed; only the log row is left out.
  a.Blocked = shop::isBlocked(*tx, m.Key);
  if (!a.Blocked) (void)appendLog(*tx, stamp(), m.Key, "in", m.Text, "", "");
  if (auto err = tx->Commit()) return err;
  return a;
}

base::Result<std::vector<LogRow>> Store::ChatLog(int64_t n) {
  return readAll<LogRow>(
      db_.Query("SELECT ts, phone, direction, text, tool, raw FROM chat_log ORDER BY id DESC LIMIT ?", n),
      [](Stmt& st, LogRow& r) { r = {st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5)}; });
}

base::Result<std::vector<LogLine>> Store::LogLines(int64_t n) {
  return readAll<LogLine>(db_.Query("SELECT ts, phone, direction, text FROM chat_log ORDER BY id DESC LIMIT ?", n),
                          [](Stmt& st, LogLine& l) { l = {st.Text(0), st.Text(1), st.Text(2), st.Text(3)}; });
}

void Store::Handoff(std::string_view phone, std::string_view text, std::string_view reason, Durability d) {
  (void)writeAs(d, [&](Querier& q) {
    return q.Exec("INSERT INTO handoffs(ts, phone, text, reason) VALUES (?,?,?,?)", stamp(), phone, text, reason)
        .error();
  });
}

void Store::HandoffFrom(const shop::Customer& who, std::string_view text, std::string_view reason) {
  // The hand-off below is written even when this upsert fails, so the owner still sees the
  // message.
  if (auto c = Customer(who.Phone, who.Name, who.JID); c.ok()) SetCustomerChannel(c->ID, who.Channel, who.Account);
  Handoff(who.Phone, text, reason);
}

base::Result<std::vector<HandoffRow>> Store::Handoffs() {
  return readAll<HandoffRow>(
      db_.Query("SELECT id, ts, phone, text, reason FROM handoffs WHERE resolved=0 ORDER BY id DESC"),
      [](Stmt& st, HandoffRow& h) { h = {st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4)}; });
}

std::optional<std::string> Store::ClaimHandoff(int64_t id) {
  // The resolved=0 condition makes a second claim match no row; the query then yields an error,
  // which becomes nullopt.
  auto phone = db_.QueryText("UPDATE handoffs SET resolved=1 WHERE id=? AND resolved=0 RETURNING phone", id);
  if (!phone.ok()) return std::nullopt;
  return *phone;
}

base::Error Store::ReopenHandoff(int64_t id) {
  return db_.Exec("UPDATE handoffs SET resolved=0 WHERE id=?", id).error();
}

base::Error Store::SaveReceipt(int64_t orderID, std::string_view path) {
  // A second receipt for an order replaces only the path; the created stamp stays that of the
  // first.
  auto r = db_.Exec(
      "INSERT INTO receipts(order_id, path, created) VALUES (?,?,?)\n"
      "ON CONFLICT(order_id) DO UPDATE SET path=excluded.path",
      orderID, path, stamp());
  return r.error();
}

}  // namespace shop
