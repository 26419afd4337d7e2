#include "shop/channels/webchat_store.h"

#include <crypt.h>

#include <openssl/crypto.h>

#include <memory>

#include "base/strings.h"
#include "shop/store/db.h"

namespace shop::app {

namespace {

constexpr int kBcryptCost = 10;
constexpr int64_t kPageSize = 500;

const char kBadUsername[] = "username: letters, digits, dot, dash or underscore, up to 40";
const char kWrongLogin[] = "wrong username or password";

// A cost-10 bcrypt hash of a random password nobody kept. A log-in of an
// unknown user name is checked against it, so it takes as long as a wrong
// password and the time of an answer does not tell which names exist.
const char kDummyHash[] = "$2b$10$w9X1/FdRcGMaR3P7MEPPBer.UdF8nM0da/yw0vJg9ANdDDnb6jD0q";

bool validUsername(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// crypt_rn of `password` with `setting` (a salt or a whole stored hash);
// empty when the library refuses. The password must hold no NUL byte: the
// C interface would silently cut it there.
std::string cryptWith(std::string_view password, const std::string& setting) {
  if (password.find('\0') != std::string_view::npos) return "";
  auto data = std::make_unique<crypt_data>();  // ~32 KiB: off the stack, zeroed
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') {
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return "";
  }
  std::string hash = out;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

WebUser readUser(const Stmt& st) {
  WebUser u;
  u.ID = st.Int(0);
  u.Username = st.Text(1);
  u.DisplayName = st.Text(2);
  u.Created = st.Text(3);
  return u;
}

}  // namespace

base::OrderedJson ToJson(const WebMsg& m) {
  base::OrderedJson j;
  j["id"] = m.ID;
  j["ts"] = m.TS;
  j["direction"] = m.Direction;
  j["text"] = m.Text;
  if (!m.Image.empty()) j["image"] = m.Image;
  return j;
}

base::Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return base::Error::New("bcrypt: password length exceeds 72 bytes");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return base::Error::New("bcrypt: cannot make a salt");
  }
  std::string hash = cryptWith(password, salt);
  if (hash.empty()) return base::Error::New("bcrypt: cannot hash this password");
  return hash;
}

bool checkPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kMaxPasswordBytes || hash.empty()) return false;
  std::string got = cryptWith(password, std::string(hash));
  if (got.size() != hash.size()) return false;
  return CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

base::Error AddWebUser(Store& s, std::string_view username, std::string_view password,
                       std::string_view displayName) {
  std::string name(base::TrimSpace(username));
  if (!validUsername(name)) return base::Error::New(kBadUsername);
  if (password.empty()) return base::Error::New("password is empty");
  auto hash = hashPassword(password);
  if (!hash.ok()) return hash.error();
  std::string display(base::TrimSpace(displayName));
  if (display.empty()) display = name;
  auto r = s.DB.Exec("INSERT INTO web_users(username, password_hash, display_name, created_at) VALUES(?,?,?,?)",
                     name, *hash, display, now());
  if (!r.ok()) {
    if (r.error().message().find("UNIQUE") != std::string::npos) {
      return base::Error::New("username " + name + " already exists");
    }
    return r.error();
  }
  return {};
}

base::Result<std::vector<WebUser>> WebUsers(Store& s) {
  auto st = s.DB.Query("SELECT id, username, display_name, created_at FROM web_users ORDER BY username");
  if (!st.ok()) return st.error();
  std::vector<WebUser> users;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    users.push_back(readUser(*st));
  }
  return users;
}

base::Error DeleteWebUser(Store& s, std::string_view key) {
  std::string k(key);
  auto n = s.DB.Exec("DELETE FROM web_users WHERE username=? OR CAST(id AS TEXT)=?", k, k);
  if (!n.ok()) return n.error();
  if (*n == 0) return base::Error::New("no web user " + k);
  // Also sweeps messages left behind by any earlier deletion.
  (void)s.DB.Exec("DELETE FROM web_messages WHERE username NOT IN (SELECT username FROM web_users)");
  return {};
}

namespace {

// The answer to a log-in without a user to check, after the same bcrypt
// work a wrong password costs.
base::Error failLogin(std::string_view password) {
  (void)checkPassword(kDummyHash, password);
  return base::Error::New(kWrongLogin);
}

}  // namespace

base::Result<WebUser> WebLogin(Store& s, std::string_view username, std::string_view password) {
  std::string name(base::TrimSpace(username));
  WebUser u;
  std::string hash;
  {
    auto st = s.DB.Query("SELECT id, username, display_name, created_at, password_hash FROM web_users WHERE username=?",
                         name);
    if (!st.ok()) return failLogin(password);
    auto row = st->Step();
    if (!row.ok() || !*row) return failLogin(password);
    u = readUser(*st);
    hash = st->Text(4);
  }  // the connection is free again before the slow hash
  if (!checkPassword(hash, password)) return base::Error::New(kWrongLogin);
  return u;
}

std::pair<WebUser, bool> webUser(Store& s, std::string_view username) {
  auto st = s.DB.Query("SELECT id, username, display_name, created_at FROM web_users WHERE username=?",
                       std::string(username));
  if (!st.ok()) return {WebUser{}, false};
  auto row = st->Step();
  if (!row.ok() || !*row) return {WebUser{}, false};
  return {readUser(*st), true};
}

int64_t addWebMsg(Store& s, std::string_view username, std::string_view direction, std::string_view text,
                  std::string_view imagePath) {
  auto st = s.DB.Query("INSERT INTO web_messages(username, ts, direction, text, image) VALUES(?,?,?,?,?)",
                       std::string(username), now(), std::string(direction), std::string(text),
                       std::string(imagePath));
  if (!st.ok()) return 0;
  if (!st->Exec().ok()) return 0;
  return st->LastInsertRowid();
}

std::pair<std::vector<WebMsg>, base::Error> webMsgs(Store& s, std::string_view username, int64_t after) {
  std::vector<WebMsg> msgs;
  auto st = s.DB.Query(
      "SELECT id, ts, direction, text, image FROM web_messages WHERE username=? AND id>? ORDER BY id LIMIT ?",
      std::string(username), after, kPageSize);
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

}  // namespace shop::app
