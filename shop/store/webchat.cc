/*
 * Stores and reads the web chat's users and messages through the store's connection. Messages
 * belong to a user by username, not by id, so deleting users also clears messages whose name no
 * longer exists. Adding, listing and deleting report their errors, while the single lookups turn a
 * failure into an empty result.
 */
#include "shop/store/webchat.h"

#include "shop/store/db.h"
#include "shop/store/store_internal.h"

namespace shop {

namespace {

// Expects id, username, display_name and created_at as columns 0 to 3; a query that needs more
// must add it after them.
WebUser readUser(const Stmt& st) {
  WebUser u;
  u.ID = st.Int(0);
  u.Username = st.Text(1);
  u.DisplayName = st.Text(2);
  u.Created = st.Text(3);
  return u;
}

}  // namespace

base::Error Store::InsertWebUser(std::string_view username, std::string_view hash, std::string_view displayName) {
  auto r = db_.Exec("INSERT INTO web_users(username, password_hash, display_name, created_at) VALUES(?,?,?,?)",
                    username, hash, displayName, stamp());
  if (r.ok()) return {};
  // The unique violation becomes a message that can be shown; other errors pass through unchanged.
  if (base::sqlite::IsUniqueViolation(r.error())) {
    return base::Error::New("username " + std::string(username) + " already exists");
  }
  return r.error();
}

base::Result<std::vector<WebUser>> Store::WebUsers() {
  return readAll<WebUser>(db_.Query("SELECT id, username, display_name, created_at FROM web_users ORDER BY username"),
                          [](Stmt& st, WebUser& u) { u = readUser(st); });
}

// The key may be a username or an id in text form, so "7" removes both user 7 and a user named
// "7", and the count can exceed one.
base::Result<int64_t> Store::DeleteWebUsers(std::string_view key) {
  auto n = db_.Exec("DELETE FROM web_users WHERE username=? OR CAST(id AS TEXT)=?", key, key);
  if (!n.ok()) return n.error();
  // Also sweeps messages left behind by any earlier deletion.
  if (*n > 0) (void)db_.Exec("DELETE FROM web_messages WHERE username NOT IN (SELECT username FROM web_users)");
  return *n;
}

std::optional<std::pair<WebUser, std::string>> Store::WebUserWithHash(std::string_view username) {
  auto st = db_.Query("SELECT id, username, display_name, created_at, password_hash FROM web_users WHERE username=?",
                      username);
  if (!st.ok()) return std::nullopt;
  auto row = st->Step();
  if (!row.ok() || !*row) return std::nullopt;
  return std::make_pair(readUser(*st), st->Text(4));
}

// Returns the new message number, or 0 when the row could not be written.
int64_t Store::AddWebMsg(std::string_view username, std::string_view direction, std::string_view text,
                         std::string_view imagePath) {
  auto st = db_.Query("INSERT INTO web_messages(username, ts, direction, text, image) VALUES(?,?,?,?,?)", username,
                      stamp(), direction, text, imagePath);
  if (!st.ok()) return 0;
  if (!st->Exec().ok()) return 0;
  return st->LastInsertRowid();
}

// Passing the last ID received as `after` continues the list: 12 yields messages from 13 on. On a
// step error the rows read so far come back with it.
std::pair<std::vector<WebMsg>, base::Error> Store::WebMsgs(std::string_view username, int64_t after, int64_t limit) {
  std::vector<WebMsg> msgs;
  auto st = db_.Query(
      "SELECT id, ts, direction, text, image FROM web_messages WHERE username=? AND id>? ORDER BY id LIMIT ?",
      username, after, limit);
  if (!st.ok()) return {std::move(msgs), st.error()};
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return {std::move(msgs), row.error()};
    if (!*row) break;
    WebMsg m;
    m.ID = st->Int(0);
    m.TS = st->Text(1);
    m.Direction = st->Text(2);
    m.Text = st->Text(3);
    m.Path = st->Text(4);
    if (!m.Path.empty()) m.Image = kWebImagePrefix + std::to_string(m.ID);
    msgs.push_back(std::move(m));
  }
  return {std::move(msgs), base::Error()};
}

// The username must match too, so a message number belonging to another user gives the empty path.
std::string Store::WebMsgImage(int64_t id, std::string_view username) {
  return db_.QueryText("SELECT image FROM web_messages WHERE id=? AND username=?", id, username).value_or("");
}

}  // namespace shop
