#include "shop/channels/webchat_store.h"

#include <crypt.h>

#include <openssl/crypto.h>

#include <memory>

#include "base/strings.h"
#include "shop/store/db.h"

namespace shop::channels {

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
  return s.InsertWebUser(name, *hash, display);
}

base::Result<std::vector<WebUser>> WebUsers(Store& s) { return s.WebUsers(); }

base::Error DeleteWebUser(Store& s, std::string_view key) {
  auto n = s.DeleteWebUsers(key);
  if (!n.ok()) return n.error();
  if (*n == 0) return base::Error::New("no web user " + std::string(key));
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
  // The connection is free again before the slow hash.
  auto found = s.WebUserWithHash(base::TrimSpace(username));
  if (!found) return failLogin(password);
  if (!checkPassword(found->second, password)) return base::Error::New(kWrongLogin);
  return found->first;
}

std::pair<WebUser, bool> webUser(Store& s, std::string_view username) {
  auto found = s.WebUserWithHash(username);
  if (!found) return {WebUser{}, false};
  return {found->first, true};
}

int64_t addWebMsg(Store& s, std::string_view username, std::string_view direction, std::string_view text,
                  std::string_view imagePath) {
  return s.AddWebMsg(username, direction, text, imagePath);
}

std::pair<std::vector<WebMsg>, base::Error> webMsgs(Store& s, std::string_view username, int64_t after) {
  return s.WebMsgs(username, after, kPageSize);
}

}  // namespace shop::channels
